/*
 * Holds default values for store settings and auto-start switches. Reads or writes single registry
 * values under the product's keys, and writes the uninstall entry's display values.
 */
#include "config/install_settings.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "common/product_paths.h"
#include "common/registry_util.h"

const std::unordered_map<std::string, int64_t> SettingOptionDefaults = {
    {"VelmoroUpgradeOption", 1},   {"NotificationOption", 1},     {"AppStoreCloseOption", 0},
    {"BossKey", 0},                {"AiHotKeyOption", 1},         {"BossKeyHideTaskbarTray", 0},
    {"CreateAppShortcut", 1},      {"AutoSilentUpdate", 1},       {"AppNotification", 1},
    {"DefaultReplaceLocalApk", 1}, {"PreDownloadSwitch", 1},      {"PermanentlyQuitAiAssistant", 0},
    {"EnableAiAssistant", 0},
};

const std::unordered_map<std::wstring, std::wstring> SettingListDefaults = {
    {L"DisableAppNotificationList", L"[]"},
};

const std::unordered_map<std::string, int64_t> AutoStartSwitchDefaults = {
    {"AppStoreAutoStartSwitch", 1},
    {"VelmoroAutoStartSwitch", 1},
};

void SetAppStoreAutoStartSwitch(int32_t value) {
  WriteRegistryQword(Hive::kLocalMachine, ProductPaths::GetInstance().GetStoreSettingsKey(), L"AppStoreAutoStartSwitch",
                     static_cast<uint64_t>(static_cast<int64_t>(value)));
}

int32_t GetPreDownloadSwitch() {
  // The default table's 1 is passed to the read as its fallback value.
  const int64_t fallback = SettingOptionDefaults.at("PreDownloadSwitch");
  const uint64_t v = ReadRegistryQword(Hive::kCurrentUser, ProductPaths::GetInstance().GetStoreSettingsKey(),
                                       L"PreDownloadSwitch", static_cast<uint64_t>(fallback));
  // Only the low 32 bits are kept: a stored 0x100000001 reads as 1, and 0xFFFFFFFF reads as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

bool WriteUninstallRegistry(const std::wstring& key_name, const std::wstring& uninstall_command,
                            const std::wstring& icon_path, const std::wstring& display_name,
                            const std::wstring& display_version, const std::wstring& publisher) {
  const std::wstring key = UninstallRegistryKey(key_name);
  // The icon path is cut at its first NUL; a path without one is kept whole.
  const std::wstring icon = icon_path.substr(0, icon_path.find(L'\0'));
  const std::pair<const wchar_t*, const std::wstring*> values[] = {
      {L"DisplayIcon", &icon},         {L"DisplayName", &display_name}, {L"DisplayVersion", &display_version},
      {L"Publisher", &publisher},      {L"UninstallString", &uninstall_command},
  };
  bool all = true;
  // The write comes before && all, so every value is still attempted after a failure; the result
  // is true only when all five writes succeeded.
  for (const auto& [name, value] : values) all = WriteRegistryString(Hive::kLocalMachine, key, name, *value) && all;
  return all;
}
