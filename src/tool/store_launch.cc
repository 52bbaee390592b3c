/*
 * Builds the store's pseudo-protocol addresses from the install configuration and hands them to
 * the store program. The three Build functions take their query values from InstallConfig, with
 * defaults for absent fields, and from members of the install JSON read as compact JSON text; text
 * values are percent-encoded. LaunchMarketEx sends an address over IPC when the store process is
 * already running. When no store is running, or the IPC send fails, it starts the program with the
 * address on its command line.
 */
#include "src/tool/store_launch.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/component_type.h"
#include "common/json_input.h"
#include "common/logger.h"
#include "common/process_util.h"
#include "common/product_paths.h"
#include "common/win_util.h"
#include "ipc/ipc.h"
#include "platform/text.h"
#include "config/global_config.h"

namespace {

constexpr wchar_t kStoreProgram[] = L"VelmoroStore.exe";
constexpr std::chrono::milliseconds kStoreSendWait{1000};

// The member `key` of the JSON object `text`, as compact text; empty otherwise.
std::string MemberText(const std::string& text, const char* key) {
  if (text.empty()) return {};
  try {
    const nlohmann::json j = ParseJsonInput(text);
    if (!j.is_object()) return {};
    const auto it = j.find(key);
    if (it == j.end()) return {};
    // Returns the member as JSON text, not as its value: an extra_info of {"apk_channel":"a"}
    // gives the text {"apk_channel":"a"}, and a string member keeps its quotes.
    return it->dump();
  } catch (const std::exception& e) {
    LOG_WRITE("json parse fail, message: {}", e.what());
    return {};
  }
}

const InstallConfig& Config() { return GlobalConfig::GetInstance()->install_config; }

std::string AppId() { return UrlEncode(Config().app_id.value_or("")); }

}  // namespace

std::string GetExtraInfo() { return MemberText(GlobalConfig::GetInstance()->install_json, "extra_info"); }

std::string GetReportInfo() { return MemberText(GlobalConfig::GetInstance()->install_json, "report_info"); }

std::string GetApkChannel() {
  const std::string extra = GetExtraInfo();
  if (extra.empty()) return {};
  try {
    // The extra_info text is parsed again. Only an object with an apk_channel member yields a
    // value, and an apk_channel that is not a string throws into the catch.
    const nlohmann::json j = ParseJsonInput(extra);
    if (!j.is_object() || !j.contains("apk_channel")) return {};
    return j.at("apk_channel").get<std::string>();
  } catch (const std::exception& e) {
    LOG_WRITE("json parse fail, message: {}", e.what());
    return {};
  }
}

std::string BuildInstallAndNoticeDownloaderUrl() {
  const auto& c = Config();
  // Absent values become channel 0, game_type 0 and client_type -1; apk_channel is empty unless
  // extra_info carries one.
  return fmt::format(
      "velmoro://app/installAndNoticeDownloader?lumo_downloader_channel_id={}&pkgname={}&game_type={}&apk_channel={}"
      "&silent=1&client_type={}",
      c.channel_id.value_or(0), AppId(), c.app_type.value_or(0), UrlEncode(GetApkChannel()), c.client_type.value_or(-1));
}

std::string BuildCallAppAutoAdaptiveEnvUrl() {
  const auto& c = Config();
  // With the defaults, pullup_type 1 and install_priority 0, silent is 0; pullup_type 2 or
  // install_priority 1 makes it 1. app_pullup_type becomes 1 only when the configured value is 2.
  const bool silent = c.pullup_type.value_or(1) == 2 || c.install_priority.value_or(0) == 1;
  const bool app_pullup = c.app_pullup_type.value_or(0) == 2;
  return fmt::format(
      "velmoro://app/callAppAutoAdaptiveEnv?lumo_downloader_channel_id={}&pkgname={}&game_type={}&extra_info={}"
      "&report_info={}&silent={}&app_pullup_type={}&client_type={}",
      c.channel_id.value_or(0), AppId(), c.app_type.value_or(0), UrlEncode(GetExtraInfo()), UrlEncode(GetReportInfo()),
      silent ? 1 : 0, app_pullup ? 1 : 0, c.client_type.value_or(-1));
}

std::string BuildWindowActiveUrl() {
  const auto& c = Config();
  return fmt::format("velmoro://client/windowActive?lumo_downloader_channel_id={}&report_info={}&silent={}&client_type={}",
                     c.channel_id.value_or(0), UrlEncode(GetReportInfo()), c.pullup_type.value_or(1) == 2 ? 1 : 0,
                     c.client_type.value_or(-1));
}

std::wstring GetStoreProgramPath() {
  return ProductPaths::GetInstance().GetComponentInstallDir(kComponentMain) + L"\\" + kStoreProgram;
}

std::wstring BuildStoreCommandLine(const std::string& url) {
  // std::map orders the switches by key: from, pseudo-protocol, then silent. The silent switch is
  // added for any pullup_type other than 1, so an absent pullup_type leaves it out.
  std::map<std::string, std::string> options{{"from", "1002"}, {"pseudo-protocol", url}};
  if (Config().pullup_type.value_or(1) != 1) options.emplace("silent", "");
  return BuildCommandLine(options);
}

bool LaunchMarketEx(const std::string& url) {
  // A running store gets the address as a store command over IPC. A send that fails or exceeds
  // kStoreSendWait falls through to starting the program, the same as when no process is found.
  if (FindProcessIdByName(kStoreProgram) != 0) {
    auto packet = std::make_shared<ipc::IpcPacket>(ipc::GetIpcContext().client_type, ipc::kAppStore,
                                                   ipc::kMsgStoreCommand, nlohmann::json{{"content", url}}, true);
    // A store that takes nothing must not hold the run's last step: past the bound it is
    // started as if it were not running.
    if (ipc::Send(packet, true, kStoreSendWait)) return true;
    LOG_WRITE("ipc pseudo protocol fail, protocol_string: {}", url);
  }
  // The program is not waited for; any non-zero return from ShellExecuteOpen counts as failure.
  const uint32_t error = ShellExecuteOpen(GetStoreProgramPath(), BuildStoreCommandLine(url), false, L"", 1);
  if (error != 0) {
    LOG_WRITE("execute store fail, error_code: {}, protocol_string: {}", error, url);
    return false;
  }
  return true;
}

bool LaunchMarketInstallAndNoticeDownloader() { return LaunchMarketEx(BuildInstallAndNoticeDownloaderUrl()); }

bool LaunchMarketCallAppAutoAdaptiveEnv(std::string& url) {
  // The address is written to the caller's string before the launch, so the caller has it even
  // when the launch fails.
  url = BuildCallAppAutoAdaptiveEnvUrl();
  return LaunchMarketEx(url);
}

bool LaunchMarketWindowActive(std::string& url) {
  url = BuildWindowActiveUrl();
  return LaunchMarketEx(url);
}
