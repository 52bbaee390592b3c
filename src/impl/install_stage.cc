/*
 * Runs the install stage. It checks the component list and, for install action 2, the archives. It
 * then writes the product's registry values, writes the unzip tool out of the module's resources,
 * and for each component unpacks it into its folder under the data dir and runs its Setup.exe. It
 * ends with the version, uninstall entry, URL protocol and auto-start registrations. The first
 * failing step ends the stage through BadExit. Failures go to GlobalConfig's error fields under
 * ErrorFieldsMutex and are not written once those fields are frozen; a stop set in pause_state_
 * ends an unpack between two items.
 */
#include "src/impl/install_stage.h"

#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "common/logger.h"
#include "common/process_util.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/archive.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/win.h"
#include "report/report.h"
#include "config/global_config.h"
#include "src/impl/install_impl.h"
#include "src/impl/url_protocol.h"
#include "config/install_settings.h"

namespace {

using platform::WideToUtf8;

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Obrisk\\Velmoro";
constexpr wchar_t kUninstallKeyName[] = L"Velmoro";
constexpr wchar_t kDisplayName[] = L"ObriskLumo";
constexpr wchar_t kPublisher[] = L"Obrisk Technology Co., Ltd.";
constexpr wchar_t kProtocolClass[] = L"Velmoro";
constexpr wchar_t kProtocolDescription[] = L"Velmoro class";
constexpr char kOemName[] = "lumo";
// Each component gets three unpack attempts; a landing check looks five times, 1 s apart.
constexpr int kUnzipAttempts = 3;
constexpr int kLandedChecks = 5;
constexpr int kLandedIntervalMs = 1000;
constexpr uint8_t kShowNormal = 1;
// Files of the main package that must be in its unpack folder before its setup runs.
constexpr const wchar_t* kMainPackageFiles[] = {L"VelmoroLauncher.exe", L"Uninstall.exe", L"resources/icon/apk.ico"};

// Records a failure in GlobalConfig's error fields; a detail or message only when given.
void RecordError(int32_t code, std::optional<int32_t> detail_0 = std::nullopt,
                 std::optional<std::string> message = std::nullopt) {
  // The lock keeps the code, detail and message of one failure together; once ErrorFieldsFrozen
  // reports true nothing is written, so the failure already recorded stays.
  std::lock_guard lock(ErrorFieldsMutex());
  if (ErrorFieldsFrozen()) return;
  auto* g = GlobalConfig::GetInstance();
  g->error_code = code;
  if (detail_0) g->detail_code_0 = *detail_0;
  if (message) g->error_message = *message;
}

bool PathExists(const std::wstring& path) {
  return platform::files::KindOf(path) != platform::files::Kind::kMissing;
}

// A component name names folders that are removed and recreated: only a plain file
// name may do that.
bool IsPlainName(const std::string& name) {
  // Rejects any name that could leave the Component folder: empty, "." or "..", a slash, backslash
  // or drive colon, or a control character; "..\\x" fails on its backslash.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

}  // namespace

bool WaitForFileLanded(const std::vector<std::wstring>& paths, const std::function<void(int)>& sleep_ms) {
  auto all_there = [&] {
    for (const auto& p : paths) {
      if (!PathExists(p)) return false;
    }
    return true;
  };
  // Five rounds, each a full check followed by a 1 s sleep when any path is missing; the injected
  // sleep_ms replaces the real sleep when given.
  for (int i = 0; i < kLandedChecks; ++i) {
    if (all_there()) return true;
    if (sleep_ms) {
      sleep_ms(kLandedIntervalMs);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kLandedIntervalMs));
    }
  }
  // The last check. Only the first path still missing is recorded, with the file name alone after
  // the last slash or backslash, and its full path is logged. If every path appeared during the
  // last sleep the result is still true.
  for (const auto& p : paths) {
    if (PathExists(p)) continue;
    const size_t sep = p.find_last_of(L"\\/");
    RecordError(kFileNotLanded, std::nullopt, WideToUtf8(sep == std::wstring::npos ? p : p.substr(sep + 1)));
    LOG_WRITE("file not found, {}", WideToUtf8(p));
    return false;
  }
  return true;
}

std::wstring BuildSetupParameters(bool auto_start_market) {
  std::map<std::string, std::string> options = {
      {"install", "1"}, {"no-create-desktop-link", "1"}, {"no-create-start-menu-link", "1"}};
  // no-create-service is added, with an empty value, only when the market is not to start
  // automatically; the other three options are always "1".
  if (!auto_start_market) options["no-create-service"] = "";
  return BuildCommandLine(options);
}

void RegisterUninstallAndProtocol(const std::wstring& version) {
  const std::wstring root = ProductPaths::GetInstance().GetComponentRootDir(kComponentMain);
  const std::wstring uninstaller = root + L"\\Uninstall.exe";
  // The uninstall command runs the main package root's Uninstall.exe with --oem-uninstall=0, e.g.
  // "\"<root>\\Uninstall.exe\" --oem-uninstall=0".
  const bool uninstall = WriteUninstallRegistry(kUninstallKeyName, fmt::format(L"\"{}\" --{}={}", uninstaller,
                                                                                 L"oem-uninstall", 0),
                                                uninstaller, kDisplayName, version, kPublisher);
  LOG_WRITE("write uninstall registry: {}", uninstall);
  const bool protocol = RegisterUrlProtocol(kProtocolClass, kProtocolDescription, root + L"\\VelmoroLauncher.exe");
  LOG_WRITE("register url protocol: {}", protocol);
}

int Install::InstallStage() {
  NotifyInstallStart();
  if (!PrepareComponents()) return BadExit("request compinfo fail");
  // Before anything is written or unpacked: the archives must be the ones this run registers.
  if (GlobalConfig::GetInstance()->install_action == 2 && !VerifyArchivesForInstall())
    return BadExit("install comps fail");
  if (!SetPreRegistry()) return BadExit("set pre registery fail");
  LOG_WRITE("set pre registery success");
  if (!ReleaseUnzipTool()) return BadExit("release 7za fail");
  if (!InstallComps()) return BadExit("install comps fail");
  LOG_WRITE("install comps success");
  if (!SetPostRegistry()) return BadExit("set post registery fail");
  LOG_WRITE("set post registery success");
  // The uninstall entry, URL protocol and auto-start switch cannot fail the stage; their outcomes
  // are only logged.
  SetUninstallInfo();
  SetAutoStartSwitch();
  const auto* g = GlobalConfig::GetInstance();
  // The channel's cached OEM component list (channel 0 when no id is set) is dropped only when
  // this run's list came from that cache; both hooks are optional services.
  if (from_oem_cache_ && services_.drop_oem_component_list) {
    services_.drop_oem_component_list(g->install_config.channel_id.value_or(0));
  }
  if (services_.add_oem_count) services_.add_oem_count(kOemName);
  NotifyInstallEnd();
  return 0;
}

bool Install::SetPreRegistry() {
  const auto* g = GlobalConfig::GetInstance();
  const bool ok = WriteRegistryString(Hive::kLocalMachine, kProductKey, L"InstallPath", g->install_dir) &&
                  WriteRegistryString(Hive::kLocalMachine, kProductKey, L"VelmoroData", g->data_dir) &&
                  WriteRegistryQword(Hive::kCurrentUser, ProductPaths::GetInstance().GetRegistryKey(kComponentMain),
                                     L"BrandCode", 0);
  if (!ok) RecordError(kRegistryWriteFailed);
  return ok;
}

bool Install::ReleaseUnzipTool() {
  // The tool is embedded as resource 103 of type CUSTOM. A nonzero native code is recorded as the
  // detail, with the target path as message, and a written file must still be seen on disk before
  // unpacking uses it.
  const uint32_t code = ExtractResourceToFile(CurrentModule(), 103, unzip_tool_path_, L"CUSTOM");
  if (code != 0) {
    LOG_WRITE("ReleaseRC false, file path: {}, native code: {}", WideToUtf8(unzip_tool_path_), code);
    RecordError(kReleaseUnzipToolFailed, static_cast<int32_t>(code), WideToUtf8(unzip_tool_path_));
    return false;
  }
  return WaitForFileLanded({unzip_tool_path_}, services_.sleep_ms);
}

bool Install::InstallComps() {
  const auto* g = GlobalConfig::GetInstance();
  // Components install strictly in list order. The first failure ends the loop and leaves
  // current_component naming it; a full pass clears it.
  for (size_t i = 0; i < components_.size(); ++i) {
    const data::Component& c = components_[i];
    {
      std::lock_guard lock(ErrorFieldsMutex());
      if (!ErrorFieldsFrozen()) GlobalConfig::GetInstance()->current_component = c.name;
    }
    const std::wstring folder = g->data_dir + L"\\Component\\" + platform::Utf8ToWide(c.name);
    NotifyInstalling(i, c.type);
    LOG_WRITE("start install {}", c.name);
    if (!UnzipComponent(c, folder)) {
      // An engine failure is also reported with the step that failed; other types only record the
      // error.
      if (c.type == kComponentEngine) ReportEngineInstallFailed("extract error");
      return false;
    }
    LOG_WRITE("extract file success");
    if (!CheckComponentFiles(c, folder)) return false;
    if (!ExecuteSetup(folder)) {
      if (c.type == kComponentEngine) ReportEngineInstallFailed("execute setup error");
      return false;
    }
    LOG_WRITE("execute setup success");
    if (c.type == kComponentEngine) ReportWithCommonParams("engine_installed");
    // With install_ui 1 a component's archive is deleted once its setup succeeded; an earlier
    // failure keeps it.
    if (g->install_ui == 1) {
      platform::files::DeleteFile(g->component_dir + L"\\" + platform::Utf8ToWide(c.name) + L".7z");
    }
    LOG_WRITE("install success {}", c.name);
  }
  std::lock_guard lock(ErrorFieldsMutex());
  if (!ErrorFieldsFrozen()) GlobalConfig::GetInstance()->current_component.clear();
  return true;
}

bool Install::UnzipComponent(const data::Component& component, const std::wstring& folder) {
  const auto* g = GlobalConfig::GetInstance();
  // The name is checked before anything is removed, since remove_folder deletes the tree named
  // after it.
  if (!IsPlainName(component.name)) {
    RecordError(kUnzipFailed, platform::archive::kErrorBadEntryPath);
    LOG_WRITE("extract file fail, error code: {}, error message: {}", platform::archive::kErrorBadEntryPath,
              "invalid component name");
    return false;
  }
  const std::wstring archive = g->component_dir + L"\\" + platform::Utf8ToWide(component.name) + L".7z";
  // The embedded resource that ReleaseUnzipTool wrote out is handed to the library along with the
  // tool path.
  const auto expected = platform::FindResourceData(L"CUSTOM", 103);
  bool failed_before = false;
  // Removed before each attempt and after the last failed one: a half-written component
  // (a full disk) is not left behind.
  const auto remove_folder = [&folder] { platform::files::RemoveTree(folder); };
  // The run's stop ends the unpack between two items; the half-written folder goes.
  const auto stopped = [this] { return pause_state_.load() == kStopped; };
  const auto stop_unpack = [&] {
    RecordError(kInstallCancelled);
    LOG_WRITE("extract file stopped");
    remove_folder();
    return false;
  };
  // Worked case: attempt 0 throws and records kUnzipFailed. Attempt 1 succeeds, and because
  // failed_before is set the error code and detail are reset to 0, so the recovered failure is not
  // reported. Three failures leave the last one recorded and the folder removed.
  for (int attempt = 0; attempt < kUnzipAttempts; ++attempt) {
    remove_folder();
    if (stopped()) return stop_unpack();
    try {
      const platform::archive::SevenZipLibrary library(unzip_tool_path_, expected);
      // The progress callback returns false once a stop is requested, which ends the unpack
      // between items.
      library.Extract(archive, folder, [&stopped](uint64_t, uint64_t) { return !stopped(); });
      // A stop after the last check of the unpack still ends the run here, not in the setup.
      if (stopped()) return stop_unpack();
      if (failed_before) {
        std::lock_guard lock(ErrorFieldsMutex());
        if (ErrorFieldsFrozen()) return true;
        auto* gc = GlobalConfig::GetInstance();
        gc->error_code = 0;
        gc->detail_code_0 = 0;
      }
      return true;
    } catch (const platform::archive::ArchiveError& e) {
      // With a stop requested, an error thrown by the interrupted unpack is turned into a
      // cancellation, not recorded as an unpack failure.
      if (stopped()) return stop_unpack();
      failed_before = true;
      RecordError(kUnzipFailed, e.code());
      LOG_WRITE("extract file fail, error code: {}, error message: {}", e.code(), e.what());
    }
  }
  remove_folder();
  return false;
}

bool Install::CheckComponentFiles(const data::Component& component, const std::wstring& folder) {
  // Only the main package is checked, for its launcher, uninstaller and icon; other types pass at
  // once.
  if (component.type != kComponentMain) return true;
  std::vector<std::wstring> paths;
  for (const wchar_t* file : kMainPackageFiles) paths.push_back(folder + L"\\" + file);
  return WaitForFileLanded(paths, services_.sleep_ms);
}

bool Install::ExecuteSetup(const std::wstring& folder) {
  const auto* g = GlobalConfig::GetInstance();
  const std::wstring parameters = BuildSetupParameters(g->install_config.auto_start_market.value_or(1) != 0);
  // setup_running_ is set only around the Setup.exe call; a nonzero result becomes kSetupFailed
  // with the result as its detail.
  setup_running_ = true;
  const uint32_t result = ShellExecuteOpen(folder + L"\\Setup.exe", parameters, true, L"", kShowNormal);
  setup_running_ = false;
  if (result == 0) return true;
  RecordError(kSetupFailed, static_cast<int32_t>(result));
  LOG_WRITE("execute setup fail, code: {}", result);
  return false;
}

bool Install::SetPostRegistry() {
  const auto* g = GlobalConfig::GetInstance();
  const auto& paths = ProductPaths::GetInstance();
  // With no client_type configured, the type is derived from the list: engine and image both
  // present give 0, anything else gives 1 (an engine alone gives 1). A configured value is applied
  // only while ProductPaths still reports -1.
  const int32_t configured = g->install_config.client_type.value_or(-1);
  if (configured == -1) {
    bool engine = false, image = false;
    for (const auto& c : components_) {
      engine = engine || c.type == kComponentEngine;
      image = image || c.type == kComponentImage;
    }
    paths.SetClientType(engine && image ? 0 : 1);
  } else if (paths.GetClientType() == -1) {
    paths.SetClientType(configured);
  }
  paths.SetExperimentId(g->exp_id);
  const std::wstring version = platform::Utf8ToWide(g->install_config.velmoro_main_version.value_or(""));
  if (!WriteRegistryString(Hive::kLocalMachine, kProductKey, L"Version", version)) {
    RecordError(kRegistryWriteFailed);
    return false;
  }
  return true;
}

void Install::SetUninstallInfo() {
  RegisterUninstallAndProtocol(
      platform::Utf8ToWide(GlobalConfig::GetInstance()->install_config.velmoro_main_version.value_or("")));
}

void Install::SetAutoStartSwitch() {
  // An absent auto_start_market counts as 1. A nonzero value writes 1 and zero writes 0, both to
  // the store settings value and to the app store switch.
  const int32_t value = GlobalConfig::GetInstance()->install_config.auto_start_market.value_or(1) != 0 ? 1 : 0;
  const bool written = WriteRegistryQword(Hive::kLocalMachine, ProductPaths::GetInstance().GetStoreSettingsKey(),
                                          L"VelmoroAutoStartSwitch", static_cast<uint64_t>(value));
  LOG_WRITE("write auto start switch {}: {}", value, written);
  SetAppStoreAutoStartSwitch(value);
}
