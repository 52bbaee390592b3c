// The description of the machine and of the product's installed state that goes, as the
// JSON object "env_info", with every request to the product's web services.
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

struct EnvInfo {
  int32_t client_type = -1;
  int32_t oem_type = 0;
  int32_t cpu_core_number = 0;
  int32_t physical_memory = 0;  // GiB
  int32_t is_auto_pre_download = 0;
  int32_t is_open_market = 0;
  int32_t vt_state = -2;
  int32_t hyperv_state = -2;
  std::string korrin_version;
  std::string velmoro_version;
  std::string architecture;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string graphics_model;
  std::string graphics_vendor;
  std::string guid;
  std::string image_version;
  std::string locale;
  std::string login_openid;
  std::string login_type;
  std::string main_version;
  std::string media_channel;
  std::string tamsil;
  std::string region;
  std::string system_version;
  uint64_t max_disk_size = 0;
  uint64_t lumo_install_time = 0;
  uint64_t lumo_open_time = 0;
};

// All 28 keys, the integers signed and the three 64-bit values unsigned.
void to_json(nlohmann::json& j, const EnvInfo& info);
