// The repair of an installation whose store UI library is missing: the library comes back
// from its backup, and the shell registrations, links and the store's window are renewed.
// Nothing is downloaded or unpacked. Runs on the install thread.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

struct SwitchOptions {
  bool create_desktop_link = false;
  bool create_start_menu_link = false;
  std::optional<bool> show_main_window;
  std::optional<bool> show_tray;
};

// The data of the show message to the store; a key only for a set value.
struct ShowStoreCommand {
  std::optional<bool> show_tray;
  std::optional<bool> show_main_window;
};
void to_json(nlohmann::json& j, const ShowStoreCommand& command);

// From the install configuration.
SwitchOptions BuildSwitchOptions();

// Restores the library, then makes the links, the .apk association, the context-menu
// handlers, the uninstall entry and protocol, and tells the store and the AI assistant.
// False (and nothing else done) only when the library could not be restored.
// `sleep_ms` replaces the real sleep between restore attempts.
bool SwitchToNormalMode(const std::wstring& version, const SwitchOptions& options,
                        const std::function<void(int)>& sleep_ms = {});

bool RegisterContextMenus();
bool UnregisterContextMenus();

std::wstring GetStoreUiDllBackupPath();
std::wstring GetWin11ContextMenuAppPath();
std::wstring GetContextMenuExtDllPath();
std::wstring GetAiAssistantContextMenuDllPath();

namespace store_ui::support {
// Copies the backup over the store UI library, up to 10 attempts 1 s apart.
bool RestoreStoreUiDll(const std::function<void(int)>& sleep_ms = {});
}  // namespace store_ui::support
