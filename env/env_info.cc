#include "env/env_info.h"

#include <nlohmann/json.hpp>

void to_json(nlohmann::json& j, const EnvInfo& e) {
  j = nlohmann::json::object();
  // Each int32_t field is widened to int64_t so its sign survives, and the defaults go out as
  // negative numbers: client_type as -1, and vt_state and hyperv_state as -2.
  j["client_type"] = static_cast<int64_t>(e.client_type);
  j["oem_type"] = static_cast<int64_t>(e.oem_type);
  j["cpu_core_number"] = static_cast<int64_t>(e.cpu_core_number);
  j["physical_memory"] = static_cast<int64_t>(e.physical_memory);
  j["is_auto_pre_download"] = static_cast<int64_t>(e.is_auto_pre_download);
  j["is_open_market"] = static_cast<int64_t>(e.is_open_market);
  j["vt_state"] = static_cast<int64_t>(e.vt_state);
  j["hyperv_state"] = static_cast<int64_t>(e.hyperv_state);
  j["korrin_version"] = e.korrin_version;
  j["velmoro_version"] = e.velmoro_version;
  j["architecture"] = e.architecture;
  j["cpu_vendor"] = e.cpu_vendor;
  j["cpu_model"] = e.cpu_model;
  j["graphics_model"] = e.graphics_model;
  j["graphics_vendor"] = e.graphics_vendor;
  j["guid"] = e.guid;
  j["image_version"] = e.image_version;
  j["locale"] = e.locale;
  j["login_openid"] = e.login_openid;
  j["login_type"] = e.login_type;
  j["main_version"] = e.main_version;
  j["media_channel"] = e.media_channel;
  j["tamsil"] = e.tamsil;
  j["region"] = e.region;
  j["system_version"] = e.system_version;
  // The three 64-bit counters are stored as unsigned, so values above INT64_MAX do not turn
  // negative.
  j["max_disk_size"] = static_cast<uint64_t>(e.max_disk_size);
  j["lumo_install_time"] = static_cast<uint64_t>(e.lumo_install_time);
  j["lumo_open_time"] = static_cast<uint64_t>(e.lumo_open_time);
}
