// The process-wide configuration and run state.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "config/install_config.h"

struct CarouselImage {
  bool downloaded = false;
  std::string url;
  std::wstring local_path;
};

// An int32 that one thread may read while another writes it. Copies take its value, so the
// configuration stays copyable.
class SharedInt32 : public std::atomic<int32_t> {
 public:
  using std::atomic<int32_t>::operator=;
  SharedInt32(int32_t value = 0) : std::atomic<int32_t>(value) {}  // NOLINT: reads as an int
  SharedInt32(const SharedInt32& other) : std::atomic<int32_t>(other.load()) {}
  SharedInt32& operator=(const SharedInt32& other) {
    store(other.load());
    return *this;
  }
};

class GlobalConfig {
 public:
  static GlobalConfig* GetInstance();

  // Registers the options and parses the process's command line.
  GlobalConfig();
  // Same with an explicit argument vector (argv[0] the program path).
  explicit GlobalConfig(const std::vector<std::wstring>& argv);

  void Init();
  // For a product not yet installed: the HKLM "ChannelId" and "InstallSource" of this run.
  // Start-up calls it only once the single-instance check let the run go on, so a refused
  // installer leaves the running one's channel alone.
  void WriteChannelValues();
  void ParseCmd();
  void ParseRid();
  void InitInstallConfig();
  // Takes the configuration block from the end of the running executable into
  // install_json and report_data; leaves both empty when it is missing or damaged.
  void ReadInstallConfig();
  void InitInstallDir();

  // Guards the error fields (the detail codes, messages, current component, start time
  // and duration; error_code is atomic but written under it too when it goes with them).
  // The install thread writes them while a front-end records its exit code and reports
  // read them; every writer and every cross-thread reader holds this lock.
  static std::mutex& ErrorFieldsMutex();

  InstallConfig install_config;
  platform::OptionParser cmd_parser;
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;
  SharedInt32 error_code = 0;
  int32_t detail_code_0 = 0;
  int32_t detail_code_1 = 0;
  int32_t detail_code_2 = 0;
  int32_t detail_code_3 = 0;
  std::string error_message;
  std::string error_message_1;
  std::string error_message_2;
  std::string current_component;
  wchar_t ssd_drive = 0;
  std::vector<wchar_t> ssd_drives;
  std::wstring component_dir;
  std::wstring install_dir;
  std::wstring data_dir;
  bool authorize_checked = false;
  std::vector<CarouselImage> carousel_images;
  bool desktop_link_changed = false;
  std::string sdk_product;
  int32_t install_ui = 0;
  int32_t engine_type = 0;
  int32_t install_action = 0;
  std::string exp_id;
  std::string install_json;
  std::string report_data;
  std::string rid;
  int64_t duration = 0;
  int64_t start_time = 0;

 private:
  void RegisterOptions();
};
