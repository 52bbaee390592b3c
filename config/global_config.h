// The process-wide configuration and run state.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "config/install_config.h"
#include "config/install_error.h"

struct CarouselImage {
  bool downloaded = false;
  std::string url;
  std::wstring local_path;
};

// The error fields (error_code, the detail codes and messages, current_component) come
// from ErrorFields, so the copy ReadErrorFields takes has the same fields by definition.
class GlobalConfig : public ErrorFields {
 public:
  // Built on first use, never during static initialisation of a program that merely links
  // it: parsing the command line names the executable on the machine, which opens (and, in
  // a new root, seeds) the machine, and a tool's --help makes none.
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
