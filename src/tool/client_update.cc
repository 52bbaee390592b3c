#include "src/tool/client_update.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/http_request.h"
#include "common/http_transport.h"
#include "common/json_input.h"
#include "common/logger.h"
#include "common/process_util.h"
#include "common/service_hosts.h"
#include "env/env_detect.h"
#include "report/report.h"
#include "config/global_config.h"
#include "config/install_error.h"

namespace data {
namespace {

// The name becomes a file name in the download folder: nothing that could leave it.
void CheckPlainFileName(const std::string& name) {
  const bool bad = name.empty() || name == "." || name == ".." ||
                   name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos ||
                   std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (bad) throw InvalidComponent("component name is not a plain file name: " + name);
}

// A type this build does not know is still a component: the filter decides whether the
// run takes it. Any number is read; one beyond the int range is held at its edge, so it
// stays unknown rather than wrapping onto a known type.
ComponentType ReadComponentType(const nlohmann::json& value) {
  constexpr int32_t kLow = std::numeric_limits<int32_t>::min();
  constexpr int32_t kHigh = std::numeric_limits<int32_t>::max();
  if (value.is_number_unsigned()) return static_cast<ComponentType>(std::min<uint64_t>(value.get<uint64_t>(), kHigh));
  if (value.is_number_integer()) return static_cast<ComponentType>(std::clamp<int64_t>(value.get<int64_t>(), kLow, kHigh));
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    return static_cast<ComponentType>(d <= kLow ? kLow : d >= kHigh ? kHigh : static_cast<int32_t>(d));
  }
  return static_cast<ComponentType>(JsonInteger<int32_t>(value, "type"));  // throws: not a number
}

}  // namespace

void from_json(const nlohmann::json& j, Component& c) {
  c.size = JsonInteger<uint64_t>(j.at("size"), "size");
  c.type = ReadComponentType(j.at("type"));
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

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const std::function<void(int)>& sleep,
                                                              const std::function<bool()>& stopped) {
  auto* config = GlobalConfig::GetInstance();
  // Every write of the error fields holds their lock: a front-end may read them meanwhile.
  // A null field stands for the (atomic) error code.
  constexpr int32_t GlobalConfig::*kCode = nullptr;
  auto set_errors = [config](std::initializer_list<std::pair<int32_t GlobalConfig::*, int32_t>> fields) {
    std::lock_guard lock(ErrorFieldsMutex());
    if (ErrorFieldsFrozen()) return;
    for (const auto& [field, value] : fields) {
      if (field) {
        config->*field = value;
      } else {
        config->error_code = value;
      }
    }
  };
  auto is_stopped = [&stopped] { return stopped && stopped(); };
  HttpStopScope stop_scope(is_stopped);
  ClientUpdateRequest request;
  request.guid = MarletClient::MarletDeviceId();
  request.supply_channel = static_cast<uint32_t>(config->install_config.channel_id.value_or(0));
  request.env_info = GetEnvInfo();

  std::string body;
  try {
    body = nlohmann::json(request).dump();
  } catch (const std::exception& e) {
    LOG_WRITE("post data json dump fail, message: {}", e.what());
    set_errors({{kCode, kRequestBodyFailed}});
    return std::nullopt;
  }

  const std::string url = ServiceUrl(WebService::kClientUpdate, "/v3/zozode_client_update");
  auto answered = [](const HttpResponse& r) { return r.http_code < 400 && r.error_code == 0 && !r.body.empty(); };
  HttpResponse response;
  // A stop ends the running request and the retries; the caller records the outcome.
  const bool curl_ok = RetryUntilSuccess(
      [&] {
        if (is_stopped()) return true;
        response = CurlPost(url, body);
        LOG_WRITE("retry update api, http code: {} error code: {}", response.http_code, response.error_code);
        return answered(response) || is_stopped();
      },
      15, 2000, sleep);
  if (is_stopped()) {
    LOG_WRITE("client update request stopped");
    return std::nullopt;
  }
  if (!curl_ok) {
    set_errors({{kCode, kClientUpdateRequestFailed},
                {&GlobalConfig::detail_code_0, response.http_code},
                {&GlobalConfig::detail_code_1, response.error_code}});
    LOG_WRITE("curl post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
    response = WinHttpPost(url, body, "");
    if (is_stopped()) {
      LOG_WRITE("client update request stopped");
      return std::nullopt;
    }
    if (!answered(response)) {
      set_errors({{&GlobalConfig::detail_code_2, response.http_code}, {&GlobalConfig::detail_code_3, response.error_code}});
      LOG_WRITE("winhttp post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      return std::nullopt;
    }
    set_errors({{kCode, 0}, {&GlobalConfig::detail_code_0, 0}, {&GlobalConfig::detail_code_1, 0}});
  }

  try {
    const nlohmann::json answer = ParseJsonInput(response.body);
    if (!answer.is_object()) (void)answer.at("code");  // the library's own error for a non-object
    const auto code = answer.find("code");
    if (code == answer.end() || !code->is_number() || *code != 0) {
      set_errors({{kCode, kClientUpdateUnusable}});
      return std::nullopt;
    }
    auto info = answer.at("data").get<data::ClientUpdateInfo>();
    if (info.components.empty()) {
      set_errors({{kCode, kClientUpdateUnusable}});
      return std::nullopt;
    }
    return info;
  } catch (const std::exception& e) {
    // The JSON library's errors and values no component may have.
    LOG_WRITE("json parse fail, {}", e.what());
    set_errors({{kCode, kClientUpdateUnusable}});
    return std::nullopt;
  }
}
