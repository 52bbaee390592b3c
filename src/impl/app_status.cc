#include "src/impl/app_status.h"

#include <charconv>
#include <exception>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "ipc/ipc.h"
#include "src/impl/install_state_table.h"

namespace {

template <typename T>
void PutIfSet(nlohmann::json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

enum class Stored { kUnchanged, kInstalled, kPaused };
struct StoredMapping {
  std::string_view status;
  Stored stored;
};
constexpr StoredMapping kStoredMappings[] = {
    {"Installed", Stored::kUnchanged},      {"paused", Stored::kUnchanged},
    {"NeedUpdate", Stored::kInstalled},     {"BeginLaunch", Stored::kInstalled},
    {"CompleteLaunch", Stored::kInstalled}, {"LaunchError", Stored::kInstalled},
    {"BeginInstall", Stored::kPaused},      {"InstallError", Stored::kPaused},
    {"Installing", Stored::kPaused},        {"BeginUninstall", Stored::kPaused},
    {"UnInstalling", Stored::kPaused},      {"UnInstallError", Stored::kPaused},
    {"active", Stored::kPaused},            {"error", Stored::kPaused},
    {"complete", Stored::kPaused},
};

constexpr int32_t kSdkClient = 20001;

}  // namespace

void to_json(nlohmann::json& j, const ProgressInfo& info) {
  j = nlohmann::json::object();
  j["percent"] = info.percent;
  j["completed_length"] = info.completed_length;
  j["total_length"] = info.total_length;
  j["download_speed"] = info.download_speed;
}

void to_json(nlohmann::json& j, const AppletReportInfo& info) {
  j = nlohmann::json::object();
  PutIfSet(j, "from_source", info.from_source);
  PutIfSet(j, "tellusgamead_id", info.tellusgamead_id);
  PutIfSet(j, "tellusgamead_pos_id", info.tellusgamead_pos_id);
  PutIfSet(j, "tellusgamead_scene_id", info.tellusgamead_scene_id);
  PutIfSet(j, "tellusgamead_card_id", info.tellusgamead_card_id);
  PutIfSet(j, "is_tellusgamead", info.is_tellusgamead);
  PutIfSet(j, "appname", info.appname);
}

void to_json(nlohmann::json& j, const AppStatus& s) {
  j = nlohmann::json::object();
  j["pkgname"] = s.pkgname;
  j["actualPkgname"] = s.actualPkgname;
  j["percent"] = s.percent;
  j["status"] = s.status;
  j["completedLength"] = s.completedLength;
  j["totalLength"] = s.totalLength;
  j["downloadSpeed"] = s.downloadSpeed;
  j["engineProgress"] = s.engineProgress;
  PutIfSet(j, "engine_name", s.engine_name);
  PutIfSet(j, "gameType", s.gameType);
  PutIfSet(j, "installing_market", s.installing_market);
  PutIfSet(j, "last_modify_utc_ms", s.last_modify_utc_ms);
  PutIfSet(j, "source", s.source);
  PutIfSet(j, "code", s.code);
  PutIfSet(j, "notify_source", s.notify_source);
  PutIfSet(j, "recommend_id", s.recommend_id);
  PutIfSet(j, "progress_info", s.progress_info);
  PutIfSet(j, "first_launch", s.first_launch);
  PutIfSet(j, "applet_report_info", s.applet_report_info);
}

std::string FormatStatusPercent(double percent) {
  if (percent == 0) return {};
  // to_chars never consults the locale, so a comma-decimal process still writes a point.
  // Room for the largest double in fixed notation.
  char text[400];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, percent, std::chars_format::fixed, 6);
  if (ec != std::errc()) return {};
  return std::string(text, end);
}

std::optional<AppStatus> ToStoredAppStatus(const AppStatus& status) {
  for (const auto& m : kStoredMappings) {
    if (m.status != status.status) continue;
    AppStatus stored = status;
    if (m.stored == Stored::kInstalled) stored.status = "Installed";
    if (m.stored == Stored::kPaused) stored.status = "paused";
    return stored;
  }
  return std::nullopt;
}

void NotifyAppStatus(const std::string& status, bool download_only, const std::string& sdk_product,
                     const std::string& app_id, const std::string& rid, float percent,
                     const std::string& completed_length, const std::string& total_length) {
  AppStatus s;
  s.pkgname = download_only ? fmt::format("com.vizaravev.install.{}", sdk_product) : app_id;
  s.source = sdk_product;
  s.status = status;
  s.completedLength = completed_length;
  s.totalLength = total_length;
  s.percent = FormatStatusPercent(percent);
  s.installing_market = true;
  s.notify_source = 2;
  s.recommend_id = rid;
  SendAppStatus(s);
}

void SendAppStatus(const AppStatus& status) {
  if (auto stored = ToStoredAppStatus(status)) {
    InstallStateTable table;
    table.Set(*stored);
  }
  try {
    auto packet = std::make_shared<ipc::IpcPacket>(ipc::GetIpcContext().client_type, kSdkClient,
                                                   ipc::kMsgAppStatus, nlohmann::json(status), false);
    // Posted: a peer that takes its packets slowly, or never, must not hold the engine.
    ipc::Post(packet, true);
    ipc::Post(packet, false);
  } catch (const std::exception& e) {
    LOG_WRITE("app status {} not sent: {}", status.status, e.what());
  }
}
