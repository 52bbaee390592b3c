#include "src/tool/client_update.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/http_request.h"
#include "common/logger.h"
#include "common/process_util.h"
#include "common/service_hosts.h"
#include "env/env_detect.h"
#include "report/report.h"
#include "src/global_config.h"

namespace data {
namespace {

// Any JSON number, a floating one truncated toward zero. Out-of-range floats are refused
// rather than converted (the conversion would be undefined).
int64_t Integer(const nlohmann::json& v, const char* key) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d <= -9.2e18 || d >= 1.8e19)
      throw InvalidComponent(std::string("component ") + key + " out of range");
    if (d >= 9.2e18) return INT64_MAX;  // only the size can be this big; it is checked below
    return static_cast<int64_t>(d);
  }
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  return v.get<int64_t>();  // throws type_error 302 for a non-number
}

uint64_t Size(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < 0 || d >= 1.8446744073709552e19) throw InvalidComponent("component size out of range");
    return static_cast<uint64_t>(d);
  }
  const int64_t s = v.get<int64_t>();
  if (s < 0) throw InvalidComponent("component size is negative");
  return static_cast<uint64_t>(s);
}

// The name becomes a file name in the download folder: nothing that could leave it.
void CheckPlainFileName(const std::string& name) {
  const bool bad = name.empty() || name == "." || name == ".." ||
                   name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos ||
                   std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (bad) throw InvalidComponent("component name is not a plain file name: " + name);
}

}  // namespace

void from_json(const nlohmann::json& j, Component& c) {
  c.size = Size(j.at("size"));
  const int64_t type = Integer(j.at("type"), "type");
  if (type < kComponentOther || type >= kComponentTypeCount)
    throw InvalidComponent("component type " + std::to_string(type) + " is unknown");
  c.type = static_cast<ComponentType>(type);
  c.name = j.at("name").get<std::string>();
  CheckPlainFileName(c.name);
  c.url = j.at("url").get<std::string>();
  c.md5 = j.at("md5").get<std::string>();
  c.version = j.at("version").get<std::string>();
}

void from_json(const nlohmann::json& j, ClientUpdateInfo& info) {
  info.version = j.at("version").get<std::string>();
  if (j.contains("exp_id")) {
    info.exp_id = j.at("exp_id").get<std::string>();
  } else {
    info.exp_id.reset();
  }
  info.components = j.at("components").get<std::vector<Component>>();
}

}  // namespace data

void to_json(nlohmann::json& j, const ClientUpdateRequest& r) {
  j = nlohmann::json::object();
  j["guid"] = r.guid;
  j["scene"] = static_cast<int64_t>(r.scene);
  j["supply_channel"] = static_cast<uint64_t>(r.supply_channel);
  j["oem_type"] = static_cast<int64_t>(r.oem_type);
  j["env_info"] = r.env_info;
}

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const std::function<void(int)>& sleep) {
  auto* config = GlobalConfig::GetInstance();
  ClientUpdateRequest request;
  request.guid = MarletClient::MarletDeviceId();
  request.supply_channel = static_cast<uint32_t>(config->install_config.channel_id.value_or(0));
  request.env_info = GetEnvInfo();

  std::string body;
  try {
    body = nlohmann::json(request).dump();
  } catch (const std::exception& e) {
    LOG_WRITE("post data json dump fail, message: {}", e.what());
    config->error_code = 104;
    return std::nullopt;
  }

  const std::string url = ServiceUrl(WebService::kClientUpdate, "/v3/zozode_client_update");
  auto answered = [](const HttpResponse& r) { return r.http_code < 400 && r.error_code == 0 && !r.body.empty(); };
  HttpResponse response;
  const bool curl_ok = RetryUntilSuccess(
      [&] {
        response = CurlPost(url, body);
        LOG_WRITE("retry update api, http code: {} error code: {}", response.http_code, response.error_code);
        return answered(response);
      },
      15, 2000, sleep);
  if (!curl_ok) {
    config->error_code = 1;
    config->detail_code_0 = response.http_code;
    config->detail_code_1 = response.error_code;
    LOG_WRITE("curl post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
    response = WinHttpPost(url, body, "");
    if (!answered(response)) {
      config->detail_code_2 = response.http_code;
      config->detail_code_3 = response.error_code;
      LOG_WRITE("winhttp post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      return std::nullopt;
    }
    config->error_code = 0;
    config->detail_code_0 = 0;
    config->detail_code_1 = 0;
  }

  try {
    const nlohmann::json answer = nlohmann::json::parse(response.body);
    if (!answer.is_object()) (void)answer.at("code");  // the library's own error for a non-object
    const auto code = answer.find("code");
    if (code == answer.end() || !code->is_number() || *code != 0) {
      config->error_code = 6;
      return std::nullopt;
    }
    auto info = answer.at("data").get<data::ClientUpdateInfo>();
    if (info.components.empty()) {
      config->error_code = 6;
      return std::nullopt;
    }
    return info;
  } catch (const std::exception& e) {
    // The JSON library's errors and values no component may have.
    LOG_WRITE("json parse fail, {}", e.what());
    config->error_code = 6;
    return std::nullopt;
  }
}
