// The store's description of an app (name, icons, kind), found by package name: from
// this process's memory, from the app-detail service, and from the copy of the last
// answer kept in the configs table when the service does not know the app.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;             // URL of the app's icon
  std::string downloader_icon;  // URL of the icon the installer shows
  int32_t game_type = 0;
  std::optional<std::string> developer;

  bool operator==(const AppDetail&) const = default;
};

// Every key but "developer" is required with its JSON type (game_type a number that fits
// int32); anything else throws nlohmann::json::exception.
void from_json(const nlohmann::json& j, AppDetail& detail);
// The six keys, "developer" only when present.
void to_json(nlohmann::json& j, const AppDetail& detail);

// {"env_info":{...},"pkg_name":...}, compact.
std::string BuildAppDetailRequestBody(const std::string& package);

// The record of `package` in a service answer (data -> apps -> package); empty for an
// answer without it or of any other shape.
std::optional<AppDetail> ParseAppDetailAnswer(std::string_view body, const std::string& package);

// Empty when nothing could be found. Blocking (at most one HTTP request, which the calling
// thread's HttpStopScope ends, as it ends the wait for the graphics facts its body
// carries); safe from any thread. The SDK window asks from a thread of its own.
std::optional<AppDetail> GetAppDetail(const std::string& package);

// Empties the process's memory of answers.
void ResetAppDetailCacheForTesting();
