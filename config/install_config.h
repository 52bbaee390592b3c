// The install configuration record: what differs between distribution channels and
// apps. Filled from the JSON configuration block (or the from-source option), then
// overridden field by field by command-line options.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

struct InstallConfig {
  std::optional<uint64_t> channel_id = 2000;
  std::optional<uint64_t> build_id = 0;
  std::optional<std::string> source_trace = std::string();
  std::optional<std::string> version = std::string("1.0.0.0");
  std::optional<int32_t> client_type = -1;
  std::optional<std::string> velmoro_main_version = std::string("1.0.0.0");
  std::optional<int32_t> app_type = 0;
  std::optional<std::string> app_id = std::string();
  std::optional<std::string> display_name = std::string();
  std::optional<int32_t> auto_start_market = 1;
  std::optional<int32_t> create_desktop_link = 1;
  std::optional<int32_t> create_start_menu_link = 1;
  std::optional<int32_t> show_tray_icon = 1;
  std::optional<int32_t> auto_authorize = 0;  // only ever set by its option
  std::optional<std::string> client_pseudo_protocol = std::string();
  std::optional<std::vector<std::string>> carousel_image_url = std::vector<std::string>();
  std::optional<int32_t> install_mode = 0;
  std::optional<int32_t> pullup_type = 1;
  std::optional<int32_t> app_pullup_type = 0;
  std::optional<int32_t> install_priority = 0;
  std::optional<nlohmann::json> report_info;  // passed on to the store as it came
};

// Fills `config` from a JSON object, key by key in field order; absent and unknown keys
// are left alone, and a root that is not an object gives nothing. Strict on types: a
// number field takes any JSON number (a fraction is truncated toward zero), the four
// choice fields (auto start, desktop link, start-menu link, tray icon) also take
// booleans. Anything else, or a number the field cannot hold, throws a
// nlohmann::json::type_error (fields already converted stay converted: callers parse
// into a fresh record and drop it whole).
void from_json(const nlohmann::json& j, InstallConfig& config);
