// How the install of a package stands, as the product's SDK client hears it: the AppStatus
// record, its JSON form, the copy kept in the install-state store and the broadcast.
//
// Nothing here keeps state: every function may run on any thread (the install thread and
// the download engine's progress thread both send). Nothing throws or reports failure: a
// status that cannot be stored is still sent, one that cannot be sent is lost.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "src/impl/engine_services.h"

struct ProgressInfo {
  float percent = 0;
  uint64_t completed_length = 0;
  uint64_t total_length = 0;
  uint64_t download_speed = 0;
};

struct AppletReportInfo {
  std::optional<std::string> from_source;
  std::optional<std::string> tellusgamead_id;
  std::optional<std::string> tellusgamead_pos_id;
  std::optional<std::string> tellusgamead_scene_id;
  std::optional<std::string> tellusgamead_card_id;
  std::optional<int32_t> is_tellusgamead;
  std::optional<std::string> appname;
};

// Field names are the JSON keys; an optional field is written only when it holds a value.
// Texts are UTF-8.
struct AppStatus {
  std::string pkgname;
  std::string actualPkgname;
  std::string percent;
  std::string status;
  std::string completedLength;
  std::string totalLength;
  std::string downloadSpeed;
  bool engineProgress = false;
  std::optional<std::string> engine_name;
  std::optional<int32_t> gameType = 0;
  std::optional<bool> installing_market = false;
  std::optional<uint64_t> last_modify_utc_ms;
  std::optional<std::string> source;
  std::optional<int32_t> code;
  std::optional<int32_t> notify_source;
  std::optional<std::string> recommend_id;
  std::optional<ProgressInfo> progress_info;
  std::optional<bool> first_launch;
  std::optional<AppletReportInfo> applet_report_info;
};

void to_json(nlohmann::json& j, const ProgressInfo& info);
void to_json(nlohmann::json& j, const AppletReportInfo& info);
void to_json(nlohmann::json& j, const AppStatus& status);

// "%f" of the value (six decimals, a point whatever the process locale); empty for 0.
std::string FormatStatusPercent(double percent);

// The record the install-state store keeps for a sent status: unchanged, renamed to
// "Installed" or "paused", or nothing (exact, case-sensitive names).
std::optional<AppStatus> ToStoredAppStatus(const AppStatus& status);

// Builds the record of one status of this run and sends it. The package is
// "com.vizaravev.install.<sdk_product>" in a download-only run, else the app id.
void NotifyAppStatus(const std::string& status, bool download_only, const std::string& sdk_product,
                     const std::string& app_id, const std::string& rid, float percent,
                     const std::string& completed_length, const std::string& total_length);
// Stores the mapped record (one REPLACE in install_states.db), then posts the record as
// message 80001 to the SDK client, in the Global namespace and then in the Local one; never
// waits for the client.
void SendAppStatus(const AppStatus& status);

// The engine's sender over NotifyAppStatus.
class AppStatusBroadcast : public AppStatusSender {
 public:
  void NotifyAppStatus(const std::string& status, bool download_only, const std::string& sdk_product,
                       const std::string& app_id, const std::string& rid, float percent,
                       const std::string& completed_length, const std::string& total_length) override {
    ::NotifyAppStatus(status, download_only, sdk_product, app_id, rid, percent, completed_length, total_length);
  }
};
