// The product's two registrations with the shell: the URL protocol class that hands
// product links to the launcher, and the .apk association that opens packages with it.
// Run on the install thread; every write goes through the registry helpers.
#pragma once
#include <string>

#include "common/registry_util.h"

// HKCR\<class_name> with its icon and open command; true when all six writes succeeded
// (a failed write does not stop the later ones).
bool RegisterUrlProtocol(const std::wstring& class_name, const std::wstring& description,
                         const std::wstring& program_path);

// Only for client types 0 and 2 (false at once for others): maps ".apk" to the ProgID in
// HKCU and then HKLM, writes the icon and both open verbs in both hives, and tells the
// shell once when a mapping changed. True when every step succeeded.
bool RegisterApkAssociation();
// Writes the ".apk" ProgID under `hive` unless it already holds it, then sets *changed.
bool SetApkExtensionProgId(Hive hive, const std::wstring& prog_id, bool* changed);
std::wstring GetApkIconPath();
std::wstring BuildApkOpenCommand();
// The launcher in the main package's root folder.
std::wstring GetLauncherPath();
