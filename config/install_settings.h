// The store's settings with their defaults, the two auto-start switches, the
// pre-download switch and the product's entry in the Windows list of installed programs.
// Every value goes through the registry helpers; nothing here throws or logs, except
// that a missing default is a programming error and throws std::out_of_range.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

// Setting name -> default, for the store's integer settings.
extern const std::unordered_map<std::string, int64_t> SettingOptionDefaults;
// Setting name -> default, for the store's list settings (JSON text).
extern const std::unordered_map<std::wstring, std::wstring> SettingListDefaults;
extern const std::unordered_map<std::string, int64_t> AutoStartSwitchDefaults;

// HKLM <store settings key> "AppStoreAutoStartSwitch" as REG_QWORD, sign-extended. A
// failed write is not reported.
void SetAppStoreAutoStartSwitch(int32_t value);

// HKCU <store settings key> "PreDownloadSwitch", the default when it is absent or not a
// REG_QWORD; the low 32 bits.
int32_t GetPreDownloadSwitch();

// Writes the five REG_SZ values of the product's entry under HKLM's Uninstall key;
// attempts every one and is true only when all five succeeded.
bool WriteUninstallRegistry(const std::wstring& key_name, const std::wstring& uninstall_command,
                            const std::wstring& icon_path, const std::wstring& display_name,
                            const std::wstring& display_version, const std::wstring& publisher);
