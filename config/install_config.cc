/*
 * Converts a parsed JSON object into InstallConfig through small strict readers, one per field
 * type. Each reader touches its field only when its key is present. A wrong type throws a
 * type_error with code 302 whose message starts with the bracketed key, so the log shows which
 * field failed.
 */
#include "config/install_config.h"

#include "common/json_input.h"

#include <string>

namespace {

using json = nlohmann::json;

[[noreturn]] void Fail(const char* key, const std::string& what, const json& value) {
  throw json::type_error::create(302, std::string("[") + key + "] " + what, &value);
}

template <typename T>
T Number(const char* key, const json& v, bool accepts_boolean) {
  // Only the four choice fields pass true here: true gives 1, false gives 0.
  if (accepts_boolean && v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (!v.is_number()) Fail(key, std::string("type must be number, but is ") + v.type_name(), v);
  // A number the field cannot hold is refused, never wrapped: 4294967298 is not mode 2.
  return JsonInteger<T>(v, key);
}

template <typename T>
void ReadNumber(const json& j, const char* key, std::optional<T>& field, bool accepts_boolean = false) {
  // An absent key keeps the field's default; for example, channel_id stays 2000.
  if (auto it = j.find(key); it != j.end()) field = Number<T>(key, *it, accepts_boolean);
}

void ReadString(const json& j, const char* key, std::optional<std::string>& field) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (!it->is_string()) Fail(key, std::string("type must be string, but is ") + it->type_name(), *it);
  field = it->get<std::string>();
}

void ReadStrings(const json& j, const char* key, std::optional<std::vector<std::string>>& field) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (!it->is_array()) Fail(key, std::string("type must be array, but is ") + it->type_name(), *it);
  // Elements are collected into a local vector, so a non-string element throws before the field
  // changes.
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) Fail(key, std::string("type must be string, but is ") + e.type_name(), e);
    out.push_back(e.get<std::string>());
  }
  field = std::move(out);
}

}  // namespace

void from_json(const json& j, InstallConfig& c) {
  // An array, string or null root leaves every field at its default.
  if (!j.is_object()) return;
  ReadNumber(j, "channel_id", c.channel_id);
  ReadNumber(j, "build_id", c.build_id);
  ReadString(j, "source_trace", c.source_trace);
  ReadString(j, "version", c.version);
  ReadNumber(j, "client_type", c.client_type);
  ReadString(j, "velmoro_main_version", c.velmoro_main_version);
  ReadNumber(j, "app_type", c.app_type);
  ReadString(j, "app_id", c.app_id);
  ReadString(j, "display_name", c.display_name);
  ReadNumber(j, "auto_start_market", c.auto_start_market, true);
  ReadNumber(j, "create_desktop_link", c.create_desktop_link, true);
  ReadNumber(j, "create_start_menu_link", c.create_start_menu_link, true);
  ReadNumber(j, "show_tray_icon", c.show_tray_icon, true);
  ReadString(j, "client_pseudo_protocol", c.client_pseudo_protocol);
  ReadStrings(j, "carousel_image_url", c.carousel_image_url);
  ReadNumber(j, "install_mode", c.install_mode);
  ReadNumber(j, "pullup_type", c.pullup_type);
  ReadNumber(j, "app_pullup_type", c.app_pullup_type);
  ReadNumber(j, "install_priority", c.install_priority);
  // report_info takes a value of any JSON type without checks.
  if (auto it = j.find("report_info"); it != j.end()) c.report_info = *it;
}
