// The process-wide configuration and run state.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "src/install_config.h"

struct CarouselImage {
  bool downloaded = false;
  std::string url;
  std::wstring local_path;
};

class GlobalConfig {
 public:
  static GlobalConfig* GetInstance();

  // Registers the options and parses the process's command line.
  GlobalConfig();
  // Same with an explicit argument vector (argv[0] the program path).
  explicit GlobalConfig(const std::vector<std::wstring>& argv);

  void Init();
  void ParseCmd();
  void ParseRid();
  void InitInstallConfig();
  // Takes the configuration block from the end of the running executable into
  // install_json and report_data; leaves both empty when it is missing or damaged.
  void ReadInstallConfig();
  void InitInstallDir();

  InstallConfig install_config;
  platform::OptionParser cmd_parser;
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;
  int32_t error_code = 0;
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
