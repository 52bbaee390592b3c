/*
 * Builds the product's registry keys and folder paths through the ProductPaths singleton, from the
 * name given to Init and from values stored under HKLM and HKCU. Init fixes the key roots and
 * default folders once; after that each getter reads the registry again, so a value changed by
 * another process shows up on the next call. Getters that hand out folders pass them through
 * CreatedDir, which tries to create them and returns the path either way, while the create=false
 * path builds the same string without touching the disk.
 */
#include "common/product_paths.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "common/registry_util.h"
#include "common/text_encoding.h"
#include "platform/files.h"
#include "platform/machine.h"

namespace files = platform::files;

namespace {

// kMaker is the first level under SOFTWARE, Program Files, application data and the temporary
// folder; kDefaultVersion is also the "not installed" answer of GetComponentVersion and
// CheckInstalled.
constexpr wchar_t kMaker[] = L"Obrisk";
constexpr wchar_t kDefaultVersion[] = L"1.0.0.0";
constexpr wchar_t kDefaultDataPath[] = L"C:\\VelmoroData";
constexpr wchar_t kFallbackProgramFiles[] = L"C:\\Program Files";

// Registry sub-key and folder of each component type; nullptr: no sub-key of its own.
constexpr const wchar_t* kComponentKeys[kComponentTypeCount] = {nullptr,         L"Velmoro",      nullptr,
                                                                L"Image",        L"TrovaRuntime", L"Halvo",
                                                                L"KiwaApplet"};
// Both tables are indexed by component type and must hold kComponentTypeCount entries in that
// enum's order; GetRegistryKey indexes kComponentKeys only for types other than Engine and Other.
constexpr const wchar_t* kComponentFolders[kComponentTypeCount] = {L"Data",         L"Application", L"VelmoroBox",
                                                                   L"Image",        L"TrovaRuntime", L"Halvo",
                                                                   L"KiwaApplet"};
// Indexed by AppDataDirKind and TempDirKind; the bounds checks use std::size of these arrays, so a
// new kind needs both an enum entry and a name here.
constexpr const wchar_t* kAppDataNames[] = {L"..",   L".",     L"apps",      L"config",       L"db", L"offline-page",
                                            L"web-engine-cache", L"trova", L"resources", L"context_menu", L"cef"};
constexpr const wchar_t* kTempNames[] = {L"", L"resources\\tips", L"install-resources", L"mode-maps",
                                         L"cache", L"boot-animation", L"caton"};

bool ValidComponent(int type) { return type >= 0 && type < kComponentTypeCount; }

// Joins as std::filesystem would on Windows: one backslash between, none doubled.
std::wstring JoinPath(std::wstring base, std::wstring_view name) {
  // Example: "C:\T" or "C:\T\" joined with "x" both give "C:\T\x", and an empty base gives "x". An
  // empty name leaves a trailing backslash, which is how temp kind 0 gets its trailing separator.
  if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base += L'\\';
  base += name;
  return base;
}

std::wstring CreatedDir(std::wstring path) {
  CreateDirectoryIfMissing(path);
  return path;
}

// The version names a folder the elevated installer writes to, and HKCU is the
// user's to change: only digits and dots, with at least one digit.
bool PlainVersion(std::wstring_view v) {
  bool digit = false;
  for (wchar_t c : v) {
    if (c >= L'0' && c <= L'9') digit = true;
    else if (c != L'.') return false;
  }
  return digit;
}

// Keeps the low 32 bits as a signed value: UINT64_MAX becomes -1 and 2000 stays 2000.
int32_t Low32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v & 0xFFFFFFFFu)); }

}  // namespace

std::optional<std::wstring> GetShellFolderPath(int csidl) {
  using platform::KnownFolder;
  std::optional<KnownFolder> folder;
  // Only these ids map to a known folder; any other id gives nullopt, and callers fall back with
  // value_or.
  switch (csidl) {
    case kCsidlDesktopDirectory: folder = KnownFolder::kDesktop; break;
    case kCsidlCommonPrograms: folder = KnownFolder::kStartMenuPrograms; break;
    case kCsidlAppData: folder = KnownFolder::kRoamingAppData; break;
    case kCsidlLocalAppData: folder = KnownFolder::kLocalAppData; break;
    case kCsidlCommonAppData: folder = KnownFolder::kProgramData; break;
    case kCsidlWindows: folder = KnownFolder::kWindows; break;
    case kCsidlSystem: folder = KnownFolder::kSystem32; break;
    case kCsidlProgramFiles: folder = KnownFolder::kProgramFiles; break;
    case kCsidlProfile: folder = KnownFolder::kUserProfile; break;
    default: return std::nullopt;
  }
  return platform::Machine::Current().KnownFolderPath(*folder);
}

bool CreateDirectoryIfMissing(std::wstring_view path) {
  // Anything already at the path counts (a file, a link): the caller only needs the name
  // taken. Z: refuses, as a folder the installer may not write.
  const uint32_t e = files::CreateDirectories(path);
  if (e == 0 || e == files::kErrorAlreadyExists) return true;
  // Any other failure still counts when something now stands at the path, for example one made by
  // another process meanwhile; access denied fails even then.
  return e != files::kErrorAccessDenied && files::KindOf(path) != files::Kind::kMissing;
}

std::wstring GetProductTempDir(int kind) {
  if (kind < 0 || kind >= static_cast<int>(std::size(kTempNames))) return {};
  std::wstring dir = JoinPath(platform::Machine::Current().TempPath(), kMaker);
  CreateDirectoryIfMissing(dir);
  dir = JoinPath(JoinPath(dir, L"Velmoro"), kTempNames[kind]);
  return CreatedDir(dir);
}

ProductPaths& ProductPaths::GetInstance() {
  static ProductPaths paths;
  return paths;
}

// Must run before the getters, since until then product_key and the folder defaults are empty.
// Example: name "N" gives product_key "SOFTWARE\<maker>\N" and program_files_dir "<Program
// Files>\<maker>\N"; the engine key does not depend on the name.
void ProductPaths::Init(const std::wstring& name) {
  product_name = name;
  engine_key = fmt::format(L"{}\\{}", L"SOFTWARE", L"VelmoroBox");
  const std::wstring maker_relative = fmt::format(L"{}\\{}", kMaker, name);
  product_key = fmt::format(L"{}\\{}", L"SOFTWARE", maker_relative);
  program_files_dir = fmt::format(L"{}\\{}", GetShellFolderPath(kCsidlProgramFiles).value_or(kFallbackProgramFiles),
                                  maker_relative);
  app_data_dir = fmt::format(L"{}\\{}", GetShellFolderPath(kCsidlAppData).value_or(L"C:\\Program Files\\Appdata"),
                             maker_relative);
}

std::wstring ProductPaths::GetRegistryKey(int component_type) const {
  if (!ValidComponent(component_type)) return {};
  // Engine and Other have no sub-key of their own and map to the engine key and the product key
  // itself; other valid types append their sub-key to the product key.
  if (component_type == kComponentEngine) return engine_key;
  if (component_type == kComponentOther) return product_key;
  return product_key + L"\\" + kComponentKeys[component_type];
}

std::wstring ProductPaths::GetEnvKey() const { return product_key + L"\\Env"; }

std::wstring ProductPaths::GetStoreSettingsKey() const { return product_key + L"\\Settings\\VelmoroStore"; }

std::wstring ProductPaths::GetInstallPath() const {
  // HKLM's InstallPath wins over the Program Files default from Init, and the folder is created as
  // a side effect.
  return CreatedDir(ReadRegistryString(Hive::kLocalMachine, product_key, L"InstallPath", program_files_dir));
}

std::wstring ProductPaths::GetDataPath() const {
  return CreatedDir(ReadRegistryString(Hive::kLocalMachine, product_key, L"VelmoroData", kDefaultDataPath));
}

std::wstring ProductPaths::GetDataAppDir() const {
  return CreatedDir(ReadRegistryString(Hive::kLocalMachine, product_key, L"VelmoroData", kDefaultDataPath) +
                    L"\\app");
}

std::wstring ProductPaths::ComponentRootDir(int component_type, bool create) const {
  if (!ValidComponent(component_type)) return {};
  // With create false no folder is made and the install path comes straight from the registry, so
  // PeekComponentInstallDir leaves the disk untouched.
  const auto made = [create](std::wstring path) { return create ? CreatedDir(std::move(path)) : path; };
  if (component_type == kComponentEngine) {
    return made(GetShellFolderPath(kCsidlProgramFiles).value_or(kFallbackProgramFiles) + L"\\" +
                kComponentFolders[kComponentEngine]);
  }
  const std::wstring install =
      create ? GetInstallPath() : ReadRegistryString(Hive::kLocalMachine, product_key, L"InstallPath", program_files_dir);
  return made(install + L"\\" + kComponentFolders[component_type]);
}

std::wstring ProductPaths::ComponentInstallDir(int component_type, bool create) const {
  // The first three cases live directly in their root folder; the last three get a per-version
  // sub-folder, e.g. "<install>\<folder>\2.3.1". Any other type yields empty.
  switch (component_type) {
    case kComponentEngine:
    case kComponentImage:
    case kComponentHalvo:
      return ComponentRootDir(component_type, create);
    case kComponentMain:
    case kComponentTrova:
    case kComponentKiwa: {
      std::wstring dir = ComponentRootDir(component_type, create) + L"\\" + GetComponentVersion(component_type);
      return create ? CreatedDir(std::move(dir)) : dir;
    }
    default:
      return {};
  }
}

std::wstring ProductPaths::GetComponentRootDir(int component_type) const { return ComponentRootDir(component_type, true); }

std::wstring ProductPaths::GetComponentInstallDir(int component_type) const {
  return ComponentInstallDir(component_type, true);
}

std::wstring ProductPaths::PeekComponentInstallDir(int component_type) const {
  return ComponentInstallDir(component_type, false);
}

std::wstring ProductPaths::GetAppDataDir(int kind) const {
  if (kind < 0 || kind >= static_cast<int>(std::size(kAppDataNames))) return {};
  std::wstring dir = fmt::format(L"{}\\{}", app_data_dir, kAppDataNames[kind]);
  if (kind == kAppDataProduct) dir.pop_back();  // "...\Velmoro\." -> "...\Velmoro\"
  return CreatedDir(dir);
}

std::wstring ProductPaths::GetVersion() const {
  return ReadRegistryString(Hive::kLocalMachine, product_key, L"Version", kDefaultVersion);
}

std::wstring ProductPaths::GetComponentVersion(int component_type) const {
  const std::wstring key = GetRegistryKey(component_type);
  if (key.empty()) return kDefaultVersion;
  // Example: an HKCU value "3.1" is returned as is; an HKCU value "3.1;x", or none at all, becomes
  // the default, and then HKLM is read.
  std::wstring version = ReadRegistryString(Hive::kCurrentUser, key, L"Version", kDefaultVersion);
  if (!PlainVersion(version)) version = kDefaultVersion;
  if (version != kDefaultVersion) return version;
  return ReadRegistryString(Hive::kLocalMachine, key, L"Version", kDefaultVersion);
}

int32_t ProductPaths::GetChannelId() const {
  return Low32(ReadRegistryQword(Hive::kLocalMachine, product_key, L"ChannelId", 2000));
}

bool ProductPaths::IsApiDebugMode() const {
  // Only the exact value 1 enables it; HKCU is checked first, and either hive suffices.
  if (ReadRegistryQword(Hive::kCurrentUser, product_key, L"api_debug_mode", 0) == 1) return true;
  return ReadRegistryQword(Hive::kLocalMachine, product_key, L"api_debug_mode", 0) == 1;
}

bool ProductPaths::SetExperimentId(std::string_view utf8) const {
  return WriteRegistryString(Hive::kLocalMachine, product_key, L"ExperimentId", Utf8ToWide(utf8));
}

int32_t ProductPaths::GetClientType() const {
  const int32_t user = Low32(ReadRegistryQword(Hive::kCurrentUser, product_key, L"ClientType", UINT64_MAX));
  // -1 doubles as "absent", so an HKCU value whose low 32 bits are all set also falls through to
  // HKLM.
  if (user != -1) return user;
  return Low32(ReadRegistryQword(Hive::kLocalMachine, product_key, L"ClientType", UINT64_MAX));
}

bool ProductPaths::SetClientType(int32_t client_type) const {
  // Sign-extends, so -1 is stored with all 64 bits set and reads back as -1 through Low32.
  const auto value = static_cast<uint64_t>(static_cast<int64_t>(client_type));
  // HKLM is written first; when it fails HKCU is left as it was and false is returned. HKCU is
  // written too because GetClientType reads it first.
  if (!WriteRegistryQword(Hive::kLocalMachine, product_key, L"ClientType", value)) return false;
  return WriteRegistryQword(Hive::kCurrentUser, product_key, L"ClientType", value);
}

uint64_t ProductPaths::GetAppStoreLaunchTime() const {
  return ReadRegistryQword(Hive::kCurrentUser, GetRegistryKey(kComponentMain), L"AppStoreLaunchTime", 0);
}

std::wstring UninstallRegistryKey(const std::wstring& key_name) {
  return fmt::format(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{}", key_name);
}

std::wstring ProductPaths::GetUninstallKey() const { return UninstallRegistryKey(product_name); }

bool ProductPaths::CheckInstalled() const {
  // A main package whose stored version equals the default, or that has none, counts as not
  // installed.
  if (GetComponentVersion(kComponentMain) == kDefaultVersion) return false;
  // The main package's setup writes its version and programs before the installer's own
  // registration; a run killed in between must not count as installed. The product's
  // "Version" and then the uninstall command are the last marks the install writes.
  if (ReadRegistryString(Hive::kLocalMachine, product_key, L"Version", L"").empty()) return false;
  if (ReadRegistryString(Hive::kLocalMachine, GetUninstallKey(), L"UninstallString", L"").empty()) return false;
  const std::wstring dir = PeekComponentInstallDir(kComponentMain);
  for (const wchar_t* exe : {L"VelmoroStore.exe", L"Velmoro.exe"}) {
    if (files::KindOf(dir + L"\\" + exe) == files::Kind::kMissing) return false;
  }
  return true;
}
