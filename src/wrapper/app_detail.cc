#include "src/wrapper/app_detail.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/http_request.h"
#include "common/json_input.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "common/service_hosts.h"
#include "env/env_detect.h"
#include "config/config_table.h"

namespace {

constexpr char kAppDetailPath[] = "/pc_lumo_client/zozode_get_app_detail";

std::mutex g_cache_mu;
std::map<std::string, AppDetail>& MemoryCache() {
  static auto* cache = new std::map<std::string, AppDetail>;
  return *cache;
}

std::string CacheKey(const std::string& package) { return fmt::format("velmoro.{}.fetcher.cache.app_detail", package); }

const std::string& RequiredString(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) throw nlohmann::json::out_of_range::create(403, fmt::format("key '{}' not found", key), &j);
  return it->get_ref<const std::string&>();  // throws type_error for any other type
}

// data -> apps -> package of a service answer; throws for any other shape. A missing
// "data" or "apps" reads as an empty object.
AppDetail ReadAnswer(const nlohmann::json& answer, const std::string& package) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (!answer.is_object() && !answer.is_null())
    throw nlohmann::json::type_error::create(305, "answer is not an object", &answer);
  auto member = [](const nlohmann::json& j, const char* key) -> const nlohmann::json& {
    if (j.is_null()) return kEmpty;
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return kEmpty;
    if (!it->is_object()) throw nlohmann::json::type_error::create(305, fmt::format("\"{}\" is not an object", key), &j);
    return *it;
  };
  const nlohmann::json& apps = member(member(answer, "data"), "apps");
  const auto it = apps.find(package);
  if (it == apps.end()) throw nlohmann::json::out_of_range::create(403, "package not in the answer", &apps);
  return it->get<AppDetail>();
}

std::optional<AppDetail> ReadTableRow(config_table::ConfigTable& table, const std::string& package) {
  const auto row = table.Get(CacheKey(package));
  if (!row) return std::nullopt;
  try {
    return ParseJsonInput(row->value).get<AppDetail>();
  } catch (const std::exception& e) {
    LOG_WRITE("stored app detail of {} is unusable: {}", package, e.what());
    return std::nullopt;
  }
}

}  // namespace

void from_json(const nlohmann::json& j, AppDetail& d) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "app detail is not an object", &j);
  d.pkg_name = RequiredString(j, "pkg_name");
  d.app_name = RequiredString(j, "app_name");
  d.icon = RequiredString(j, "icon");
  d.downloader_icon = RequiredString(j, "downloader_icon");
  const auto type = j.find("game_type");
  if (type == j.end()) throw nlohmann::json::out_of_range::create(403, "key 'game_type' not found", &j);
  if (!type->is_number()) throw nlohmann::json::type_error::create(302, "\"game_type\" is not a number", &j);
  d.game_type = JsonInteger<int32_t>(*type, "game_type");
  d.developer.reset();
  if (j.contains("developer")) d.developer = RequiredString(j, "developer");
}

void to_json(nlohmann::json& j, const AppDetail& d) {
  j = nlohmann::json{{"pkg_name", d.pkg_name},
                     {"app_name", d.app_name},
                     {"icon", d.icon},
                     {"downloader_icon", d.downloader_icon},
                     {"game_type", d.game_type}};
  if (d.developer) j["developer"] = *d.developer;
}

std::string BuildAppDetailRequestBody(const std::string& package) {
  nlohmann::json body;
  body["env_info"] = GetEnvInfo();
  body["pkg_name"] = package;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<AppDetail> ParseAppDetailAnswer(std::string_view body, const std::string& package) {
  try {
    return ReadAnswer(ParseJsonInput(body), package);
  } catch (const std::exception& e) {
    LOG_WRITE("app detail of {} not in the answer: {}", package, e.what());
    return std::nullopt;
  }
}

std::optional<AppDetail> GetAppDetail(const std::string& package) {
  config_table::ConfigTable table(ProductPaths::GetInstance().GetAppDataDir(kAppDataDb) + L"\\Configs.db");
  {
    std::lock_guard lock(g_cache_mu);
    const auto& cache = MemoryCache();
    if (auto it = cache.find(package); it != cache.end()) return it->second;
  }
  const HttpResponse response = CurlPost(ServiceUrl(WebService::kAppDetail, kAppDetailPath), BuildAppDetailRequestBody(package));
  if (response.error_code != 0 || response.http_code > 399 || response.body.empty()) {
    LOG_WRITE("app detail of {} failed: http {} error {}", package, response.http_code, response.error_code);
    return std::nullopt;
  }
  const auto found = ParseAppDetailAnswer(response.body, package);
  if (!found) return ReadTableRow(table, package);
  const AppDetail& detail = *found;
  config_table::ConfigRecord record;
  record.key = CacheKey(package);
  record.value = nlohmann::json(detail).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  record.encrypt = false;
  table.Set(record);
  {
    std::lock_guard lock(g_cache_mu);
    MemoryCache()[package] = detail;
  }
  return detail;
}

void ResetAppDetailCacheForTesting() {
  std::lock_guard lock(g_cache_mu);
  MemoryCache().clear();
}
