// Where the product lives: its registry keys, its folders by kind, and the product-wide
// registry values that several parts of the installer share.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/component_type.h"

// Sub-folders of the product's roaming application-data folder.
enum AppDataDirKind : int32_t {
  kAppDataMaker = 0,          // "..": the maker folder, given un-normalised
  kAppDataProduct = 1,        // ".": the product folder itself, with a trailing backslash
  kAppDataApps = 2,
  kAppDataConfig = 3,
  kAppDataDb = 4,             // the local SQLite stores
  kAppDataOfflinePage = 5,
  kAppDataWebEngineCache = 6,
  kAppDataTrova = 7,
  kAppDataResources = 8,
  kAppDataContextMenu = 9,
  kAppDataCef = 10,
};

// Sub-folders of the product's temporary folder.
enum TempDirKind : int32_t {
  kTempDirProduct = 0,           // the folder itself, with a trailing backslash
  kTempDirTips = 1,
  kTempDirInstallResources = 2,  // the installer's working folder
  kTempDirModeMaps = 3,
  kTempDirCache = 4,
  kTempDirBootAnimation = 5,
  kTempDirCaton = 6,
};

// Shell folder ids (CSIDL) the installer asks for.
inline constexpr int kCsidlDesktopDirectory = 0x10;
inline constexpr int kCsidlCommonPrograms = 0x17;
inline constexpr int kCsidlAppData = 0x1a;
inline constexpr int kCsidlLocalAppData = 0x1c;
inline constexpr int kCsidlCommonAppData = 0x23;
inline constexpr int kCsidlWindows = 0x24;
inline constexpr int kCsidlSystem = 0x25;
inline constexpr int kCsidlProgramFiles = 0x26;
inline constexpr int kCsidlProfile = 0x28;

// SHGetFolderPathW: the folder's path, empty when the query fails.
std::optional<std::wstring> GetShellFolderPath(int csidl);
// True when something (a file counts) already exists at the path or the directories
// were created.
bool CreateDirectoryIfMissing(std::wstring_view path);

// The product temporary folder (%TEMP%\Obrisk\Velmoro) joined with the kind's name,
// created when missing. Does not depend on ProductPaths::Init. Empty for an unknown kind.
std::wstring GetProductTempDir(int kind);

// The process-wide product paths. Init runs once at start-up, before other threads;
// afterwards every member function may run on any thread. Registry values are read
// afresh on each call; folders handed out are created when missing (and returned even
// when that fails).
// HKLM's key of an uninstall entry with the given key name.
std::wstring UninstallRegistryKey(const std::wstring& key_name);

class ProductPaths {
 public:
  static ProductPaths& GetInstance();

  void Init(const std::wstring& name);
  // Tests only: forgets what Init set, as in a new process (a process serves one product).
  void ResetForTesting() { *this = ProductPaths(); }

  // Relative to HKLM or HKCU. Empty for an unknown component type.
  std::wstring GetRegistryKey(int component_type) const;
  std::wstring GetEnvKey() const;
  std::wstring GetStoreSettingsKey() const;
  // HKLM's uninstall entry of the product: the install registers it under the product's name.
  std::wstring GetUninstallKey() const;

  std::wstring GetInstallPath() const;
  std::wstring GetDataPath() const;
  std::wstring GetDataAppDir() const;
  // Empty for an unknown component type.
  std::wstring GetComponentRootDir(int component_type) const;
  // Empty for type 0 and unknown types.
  std::wstring GetComponentInstallDir(int component_type) const;
  // The same path, without creating any folder: for probes, which must not make the
  // install folder appear (its creation time tells when the product was installed).
  std::wstring PeekComponentInstallDir(int component_type) const;
  // Empty for an unknown kind.
  std::wstring GetAppDataDir(int kind) const;
  std::wstring GetProductTempDir(int kind) const { return ::GetProductTempDir(kind); }

  std::wstring GetVersion() const;
  // HKCU first, HKLM when HKCU holds the default; only digits and dots count.
  std::wstring GetComponentVersion(int component_type) const;
  int32_t GetChannelId() const;
  bool IsApiDebugMode() const;
  bool SetExperimentId(std::string_view utf8) const;
  int32_t GetClientType() const;
  bool SetClientType(int32_t client_type) const;
  uint64_t GetAppStoreLaunchTime() const;
  // A finished install: the main package's version, the store and the runtime in its
  // versioned folder, and the marks the install writes last (the product's "Version" and
  // the uninstall entry), so a run that ended half-way is not taken for an installation.
  bool CheckInstalled() const;

  std::wstring product_key;
  std::wstring product_name;

 private:
  std::wstring ComponentRootDir(int component_type, bool create) const;
  std::wstring ComponentInstallDir(int component_type, bool create) const;

 public:
  std::wstring engine_key;
  std::wstring program_files_dir;
  std::wstring app_data_dir;
};
