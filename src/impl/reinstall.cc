/*
 * Switches an installed store back to normal mode. It restores the store UI DLL from its backup
 * and creates the links the install configuration asks for. It then re-registers the APK
 * association, context menus, uninstall entry and URL protocol, and tells the store which windows
 * to show. Reinstall::Run drives it with the installed version and fails with kRepairFailed only
 * when the DLL restore fails.
 */
#include "src/impl/reinstall.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/component_type.h"
#include "common/logger.h"
#include "common/process_util.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "ipc/ipc.h"
#include "ipc/ipc_query.h"
#include "platform/files.h"
#include "platform/private_files.h"
#include "config/global_config.h"
#include "src/impl/install_impl.h"
#include "src/impl/install_stage.h"
#include "src/impl/shortcuts.h"
#include "src/impl/url_protocol.h"
#include "config/install_state.h"

namespace {

// regsvr32 by its full path: a bare name would be searched for, and the search order can
// be planted.
constexpr wchar_t kRegsvr32[] = L"C:\\Windows\\System32\\regsvr32.exe";
constexpr uint8_t kHidden = 0;

std::wstring MainVersionedDir() { return ProductPaths::GetInstance().GetComponentInstallDir(kComponentMain); }

std::wstring Join(const std::wstring& dir, const wchar_t* name) {
  // A backslash is added only when dir lacks one: "C:\\a" and "C:\\a\\" with "x" both give
  // "C:\\a\\x", and an empty dir gives "x".
  return dir + (dir.empty() || dir.back() == L'\\' ? L"" : L"\\") + name;
}

// Only a file the file system reports as present counts; an error reads as absent.
bool FileFound(const std::wstring& path) { return platform::files::FileExists(path); }

void RunHidden(const std::wstring& program, const std::wstring& parameters) {
  // The result is not checked; callers go on whether or not the program ran.
  ShellExecuteOpen(program, parameters, true, L"", kHidden);
}

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

}  // namespace

void to_json(nlohmann::json& j, const ShowStoreCommand& c) {
  j = nlohmann::json::object();
  // Only present fields are written: show_tray true with no main-window value gives
  // {"show_tray":true}.
  if (c.show_tray) j["show_tray"] = *c.show_tray;
  if (c.show_main_window) j["show_main_window"] = *c.show_main_window;
}

std::wstring GetStoreUiDllBackupPath() {
  return Join(ProductPaths::GetInstance().GetAppDataDir(kAppDataProduct), L"velmoro.bak");
}
std::wstring GetWin11ContextMenuAppPath() {
  return Join(MainVersionedDir(), L"win11_context_menu\\ZUruzoRurizedUvirIzo.exe");
}
std::wstring GetContextMenuExtDllPath() { return Join(MainVersionedDir(), L"context_menu_ext.dll"); }
std::wstring GetAiAssistantContextMenuDllPath() {
  return Join(MainVersionedDir(), L"VelmoroAiAssistantContextMenu.dll");
}

namespace store_ui::support {

bool RestoreStoreUiDll(const std::function<void(int)>& sleep_ms) {
  const std::wstring backup = GetStoreUiDllBackupPath();
  const std::wstring target = GetStoreUiDllPath();
  // RetryUntilSuccess repeats the replacement from the backup, with 10, 1000 and the caller's
  // sleep_ms; each failed try logs its error code.
  return RetryUntilSuccess(
      [&] {
        const uint32_t error = platform::ReplaceFileFromRegularFile(backup, target);
        if (error != 0) LOG_WRITE("restore store ui dll fail, error_code: {}", error);
        return error == 0;
      },
      10, 1000, sleep_ms);
}

}  // namespace store_ui::support

bool UnregisterContextMenus() {
  if (IsWindows11()) RunHidden(GetWin11ContextMenuAppPath(), L"/u");
  if (IsWindows10OrLater()) RunHidden(kRegsvr32, L"/s /u " + Quoted(GetContextMenuExtDllPath()));
  const std::wstring ai = GetAiAssistantContextMenuDllPath();
  // The assistant DLL is touched only when it is found; the same RegisterComDll call takes true
  // here and false when registering.
  if (FileFound(ai)) RegisterComDll(ai, true);
  return true;
}

bool RegisterContextMenus() {
  // Unregistering first makes registration start from no existing entry. Windows 11 uses the
  // helper app, other Windows 10 or later systems use regsvr32, and older ones get neither.
  UnregisterContextMenus();
  if (IsWindows11()) {
    RunHidden(GetWin11ContextMenuAppPath(), L"/i");
  } else if (IsWindows10OrLater()) {
    RunHidden(kRegsvr32, L"/s " + Quoted(GetContextMenuExtDllPath()));
  }
  const std::wstring ai = GetAiAssistantContextMenuDllPath();
  if (FileFound(ai)) RegisterComDll(ai, false);
  return true;
}

SwitchOptions BuildSwitchOptions() {
  const auto& c = GlobalConfig::GetInstance()->install_config;
  SwitchOptions o;
  o.create_desktop_link = c.create_desktop_link.value_or(1) == 1;
  o.create_start_menu_link = c.create_start_menu_link.value_or(1) == 1;
  // An absent pullup_type reads as 1. A value of 1 shows window and tray, 3 shows neither, and any
  // other value shows the tray only; absent link options mean create.
  const int32_t pullup = c.pullup_type.value_or(1);
  o.show_main_window = pullup == 1;
  o.show_tray = pullup != 3;
  return o;
}

bool SwitchToNormalMode(const std::wstring& version, const SwitchOptions& options,
                        const std::function<void(int)>& sleep_ms) {
  // Only a failed DLL restore fails the switch; the later steps always run and their outcomes are
  // not checked.
  if (!store_ui::support::RestoreStoreUiDll(sleep_ms)) return false;
  if (options.create_desktop_link) CreateSdkDesktopLink();
  if (options.create_start_menu_link) CreateStoreLink(CreateStartMenuLink, kLinkSourceStartMenu);
  RegisterApkAssociation();
  RegisterContextMenus();
  RegisterUninstallAndProtocol(version);

  // The show command is posted to the app store, then the run blocks on the assistant query before
  // returning.
  const ShowStoreCommand show{options.show_tray, options.show_main_window};
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::GetIpcContext().client_type, ipc::kAppStore, ipc::kMsgShowStore,
                                                 nlohmann::json(show), true);
  ipc::Post(packet, true);
  // The answer is not used; the run only waits until the query has ended.
  ipc::IpcQuerier::Query<nlohmann::json>(ipc::kAiAssistant, ipc::kQueryAiAssistant, nlohmann::json(), 2000).wait();
  return true;
}

int Reinstall::Run() {
  NotifyStart();
  NotifyInstallStart();
  // The uninstall entry names the version that is installed, not the configuration's.
  const std::wstring version = ProductPaths::GetInstance().GetVersion();
  if (!SwitchToNormalMode(version, BuildSwitchOptions(), services_.sleep_ms)) {
    // A failed switch records kRepairFailed as the error code and passes it to the bad exit as
    // well.
    SetErrorCode(kRepairFailed);
    return BadExit("switch to normal mode fail", kRepairFailed);
  }
  NotifyInstallEnd();
  NotifyComplete();
  return kInstallSuccess;
}
