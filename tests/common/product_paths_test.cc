/*
 * Tests ProductPaths against an isolated machine: the registry keys and folders it derives from
 * the product name, the defaults it falls back on with an empty registry, which hive wins for each
 * value, the order of its two-hive ClientType write, the folders its getters create, and the
 * registry and file marks CheckInstalled requires. The fixture calls Init before each test body
 * runs. Windows paths are mapped to this machine's host files, so the folder and file checks see
 * exactly what the getters made.
 */
#include "common/product_paths.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/registry_util.h"
#include "tests/support/isolated_machine.h"

namespace fs = std::filesystem;
namespace reg = platform::reg;

namespace {

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Obrisk\\Velmoro";
constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmoro";

// m_ is declared before paths_ and user_, so it is built first and user_ can read its machine. The
// constructor body runs Init after all three members exist.
class ProductPathsTest : public ::testing::Test {
 protected:
  ProductPathsTest() { paths_.Init(L"Velmoro"); }

  bool Exists(const std::wstring& win) { return fs::exists(platform::ToHostPath(m_.machine(), win)); }
  bool IsDir(const std::wstring& win) { return fs::is_directory(platform::ToHostPath(m_.machine(), win)); }
  void Touch(const std::wstring& win) { std::ofstream(platform::ToHostPath(m_.machine(), win)) << "x"; }

  testing_support::IsolatedMachine m_;
  ProductPaths paths_;
  const std::wstring user_ = m_.machine().user_name();
};

TEST_F(ProductPathsTest, KeysAndMembers) {
  EXPECT_EQ(paths_.product_name, L"Velmoro");
  EXPECT_EQ(paths_.product_key, kProductKey);
  EXPECT_EQ(paths_.engine_key, L"SOFTWARE\\VelmoroBox");
  EXPECT_EQ(paths_.program_files_dir, L"C:\\Program Files\\Obrisk\\Velmoro");
  EXPECT_EQ(paths_.app_data_dir, L"C:\\Users\\" + user_ + L"\\AppData\\Roaming\\Obrisk\\Velmoro");

  const std::wstring keys[] = {kProductKey,
                               L"SOFTWARE\\Obrisk\\Velmoro\\Velmoro",
                               L"SOFTWARE\\VelmoroBox",
                               L"SOFTWARE\\Obrisk\\Velmoro\\Image",
                               L"SOFTWARE\\Obrisk\\Velmoro\\TrovaRuntime",
                               L"SOFTWARE\\Obrisk\\Velmoro\\Halvo",
                               L"SOFTWARE\\Obrisk\\Velmoro\\KiwaApplet"};
  // Types 0 to 6 map to the keys in order, and anything outside that range yields an empty key.
  for (int type = 0; type < 7; ++type) EXPECT_EQ(paths_.GetRegistryKey(type), keys[type]) << type;
  EXPECT_EQ(paths_.GetRegistryKey(7), L"");
  EXPECT_EQ(paths_.GetRegistryKey(-1), L"");
  EXPECT_EQ(paths_.GetEnvKey(), L"SOFTWARE\\Obrisk\\Velmoro\\Env");
  EXPECT_EQ(paths_.GetStoreSettingsKey(), L"SOFTWARE\\Obrisk\\Velmoro\\Settings\\VelmoroStore");
  EXPECT_EQ(paths_.GetUninstallKey(), kUninstallKey);

  // Before Init everything is empty.
  ProductPaths blank;
  EXPECT_EQ(blank.product_key, L"");
  // GetEnvKey only appends \Env to product_key, which is empty before Init.
  EXPECT_EQ(blank.GetEnvKey(), L"\\Env");
}

TEST_F(ProductPathsTest, DefaultsOnAnEmptyRegistry) {
  EXPECT_EQ(paths_.GetInstallPath(), L"C:\\Program Files\\Obrisk\\Velmoro");
  EXPECT_EQ(paths_.GetDataPath(), L"C:\\VelmoroData");
  EXPECT_EQ(paths_.GetDataAppDir(), L"C:\\VelmoroData\\app");
  EXPECT_EQ(paths_.GetVersion(), L"1.0.0.0");
  EXPECT_EQ(paths_.GetComponentVersion(kComponentMain), L"1.0.0.0");
  EXPECT_EQ(paths_.GetChannelId(), 2000);
  EXPECT_EQ(paths_.GetClientType(), -1);
  EXPECT_FALSE(paths_.IsApiDebugMode());
  EXPECT_EQ(paths_.GetAppStoreLaunchTime(), 0u);
  EXPECT_FALSE(paths_.CheckInstalled());
  // Nothing was written, yet both folders exist. The getters create them as a side effect.
  for (const wchar_t* dir : {L"C:\\Program Files\\Obrisk\\Velmoro", L"C:\\VelmoroData\\app"})
    EXPECT_TRUE(IsDir(dir)) << dir;
}

TEST_F(ProductPathsTest, ValuesFollowTheirHivePrecedence) {
  // ASSERT inside these void lambdas returns only from the lambda, so a failed write does not stop
  // the test.
  auto q = [](Hive h, const wchar_t* name, uint64_t v, const std::wstring& key = kProductKey) {
    ASSERT_TRUE(WriteRegistryQword(h, key, name, v));
  };
  auto s = [](Hive h, const wchar_t* name, const wchar_t* v, const std::wstring& key = kProductKey) {
    ASSERT_TRUE(WriteRegistryString(h, key, name, v));
  };
  const Hive lm = Hive::kLocalMachine, cu = Hive::kCurrentUser;

  // The test-service switch: either hive at exactly 1; HKCU 0 does not veto.
  q(lm, L"api_debug_mode", 1);
  q(cu, L"api_debug_mode", 0);
  EXPECT_TRUE(paths_.IsApiDebugMode());
  // Only exactly 1 counts. With HKLM at 2 and HKCU at 0, neither hive qualifies.
  q(lm, L"api_debug_mode", 2);
  EXPECT_FALSE(paths_.IsApiDebugMode());
  q(cu, L"api_debug_mode", 1);
  EXPECT_TRUE(paths_.IsApiDebugMode());

  // Client type: HKCU unless its low 32 bits are all ones.
  q(cu, L"ClientType", 5);
  q(lm, L"ClientType", 7);
  EXPECT_EQ(paths_.GetClientType(), 5);
  // UINT64_MAX and 0x1FFFFFFFF both have all ones in their low 32 bits, so HKLM's 7 is used. The
  // second value shows the high bits are ignored.
  q(cu, L"ClientType", UINT64_MAX);
  EXPECT_EQ(paths_.GetClientType(), 7);
  q(cu, L"ClientType", 0x1FFFFFFFFull);
  EXPECT_EQ(paths_.GetClientType(), 7);
  // SetClientType writes both hives as a QWORD of the sign-extended value, so -3 reads back as
  // static_cast<uint64_t>(-3).
  EXPECT_TRUE(paths_.SetClientType(-3));
  EXPECT_EQ(ReadRegistryQword(lm, kProductKey, L"ClientType", 0), static_cast<uint64_t>(-3));
  EXPECT_EQ(ReadRegistryQword(cu, kProductKey, L"ClientType", 0), static_cast<uint64_t>(-3));
  EXPECT_EQ(paths_.GetClientType(), -3);

  // Channel id: low 32 bits of a REG_QWORD; a REG_DWORD is ignored.
  q(lm, L"ChannelId", 0x100000834ull);
  EXPECT_EQ(paths_.GetChannelId(), 2100);
  // The same name rewritten as REG_DWORD 2100 is skipped, and the default 2000 returns.
  m_.registry().SetValue(lm, kProductKey, L"ChannelId", reg::kRegDword, reg::DwordData(2100));
  EXPECT_EQ(paths_.GetChannelId(), 2000);

  // Component version: HKCU wins unless it is the default or not a plain version.
  const std::wstring main_key = paths_.GetRegistryKey(kComponentMain);
  s(lm, L"Version", L"2.3.0.1", main_key);
  EXPECT_EQ(paths_.GetComponentVersion(kComponentMain), L"2.3.0.1");
  s(cu, L"Version", L"1.0.0.0", main_key);
  EXPECT_EQ(paths_.GetComponentVersion(kComponentMain), L"2.3.0.1");
  s(cu, L"Version", L"3.1.0.7", main_key);
  EXPECT_EQ(paths_.GetComponentVersion(kComponentMain), L"3.1.0.7");
  // Path-like, empty and trailing-space values in HKCU are each refused, and HKLM's value is used
  // instead.
  for (const wchar_t* bad : {L"..\\..\\Windows", L"..", L"3.1\\x", L"", L"3.1 "}) {
    s(cu, L"Version", bad, main_key);
    EXPECT_EQ(paths_.GetComponentVersion(kComponentMain), L"2.3.0.1") << bad;
  }

  s(lm, L"Version", L"5.0.0.0");
  EXPECT_EQ(paths_.GetVersion(), L"5.0.0.0");
  EXPECT_TRUE(paths_.SetExperimentId("exp-中"));
  // The UTF-8 input reads back as the same wide string, so SetExperimentId converts it before
  // writing.
  EXPECT_EQ(ReadRegistryString(lm, kProductKey, L"ExperimentId", L""), L"exp-中");
  q(cu, L"AppStoreLaunchTime", 1700000000000ull, main_key);
  // A launch time above 32 bits survives whole through the HKCU QWORD under the main component
  // key.
  EXPECT_EQ(paths_.GetAppStoreLaunchTime(), 1700000000000ull);
}

TEST_F(ProductPathsTest, ClientTypeReachesTheUserOnlyAfterTheMachine) {
  struct Case {
    const char* name;
    Hive failing;  // the hive whose write is refused
    bool result;
    uint64_t machine, user;  // stored afterwards (0: absent)
  };
  const Case cases[] = {
      {"machine write refused", Hive::kLocalMachine, false, 0, 0},
      {"user write refused", Hive::kCurrentUser, false, static_cast<uint64_t>(-4), 0},
      {"classes root only", Hive::kClassesRoot, true, static_cast<uint64_t>(-4), static_cast<uint64_t>(-4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are deleted in each case, so a read of 0 means the value is absent.
    DeleteRegistryTree(Hive::kLocalMachine, kProductKey);
    DeleteRegistryTree(Hive::kCurrentUser, kProductKey);
    std::vector<std::pair<Hive, std::wstring>> writes;  // every write asked for, in order
    // The hook records every write and refuses only those aimed at the case's failing hive.
    // Classes root is never a target, so in that case both writes succeed.
    m_.registry().SetWriteFaultForTesting([&](Hive hive, std::wstring_view, std::wstring_view name) {
      writes.emplace_back(hive, std::wstring(name));
      return hive == c.failing ? reg::kAccessDenied : reg::kSuccess;
    });
    EXPECT_EQ(paths_.SetClientType(-4), c.result);
    // The hook is cleared before the checks so the reads and later cases run unfaulted.
    m_.registry().SetWriteFaultForTesting(nullptr);
    EXPECT_EQ(ReadRegistryQword(Hive::kLocalMachine, kProductKey, L"ClientType", 0), c.machine);
    EXPECT_EQ(ReadRegistryQword(Hive::kCurrentUser, kProductKey, L"ClientType", 0), c.user);
    // HKLM first; after it failed HKCU is not touched at all.
    const auto first_user = std::find_if(writes.begin(), writes.end(),
                                         [](const auto& w) { return w.first == Hive::kCurrentUser; });
    const auto machine_value = std::find(writes.begin(), writes.end(),
                                         std::pair<Hive, std::wstring>(Hive::kLocalMachine, L"ClientType"));
    if (c.failing == Hive::kLocalMachine) {
      EXPECT_EQ(first_user, writes.end());
    } else {
      ASSERT_NE(first_user, writes.end());
      // The HKLM ClientType write must come before any HKCU write.
      EXPECT_LT(machine_value, first_user);
    }
  }
}

TEST_F(ProductPathsTest, FoldersByKindExistAfterTheGetters) {
  ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, kProductKey, L"InstallPath", L"D:\\Apps\\Velmoro"));
  ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, kProductKey, L"VelmoroData", L"D:\\VData"));
  ASSERT_TRUE(WriteRegistryString(Hive::kCurrentUser, paths_.GetRegistryKey(kComponentMain), L"Version", L"2.3.0.1"));

  EXPECT_EQ(paths_.GetInstallPath(), L"D:\\Apps\\Velmoro");
  EXPECT_EQ(paths_.GetDataAppDir(), L"D:\\VData\\app");
  EXPECT_EQ(paths_.GetComponentInstallDir(kComponentOther), L"");
  EXPECT_EQ(paths_.GetComponentInstallDir(9), L"");
  // The "other" kind has no install folder, but it does have a root folder: Data under
  // InstallPath.
  EXPECT_EQ(paths_.GetComponentRootDir(kComponentOther), L"D:\\Apps\\Velmoro\\Data");
  EXPECT_EQ(paths_.GetComponentInstallDir(kComponentMain), L"D:\\Apps\\Velmoro\\Application\\2.3.0.1");
  // No TrovaRuntime version was written, so its folder uses the default 1.0.0.0.
  EXPECT_EQ(paths_.GetComponentInstallDir(kComponentTrova), L"D:\\Apps\\Velmoro\\TrovaRuntime\\1.0.0.0");
  EXPECT_EQ(paths_.GetComponentInstallDir(kComponentImage), L"D:\\Apps\\Velmoro\\Image");
  // The engine sits directly under Program Files, whatever InstallPath says.
  EXPECT_EQ(paths_.GetComponentInstallDir(kComponentEngine), L"C:\\Program Files\\VelmoroBox");

  const std::wstring roaming = L"C:\\Users\\" + user_ + L"\\AppData\\Roaming\\Obrisk\\Velmoro";
  // The product folder keeps a trailing backslash. The maker folder is that folder plus "\.." left
  // unnormalised.
  EXPECT_EQ(paths_.GetAppDataDir(kAppDataProduct), roaming + L"\\");
  EXPECT_EQ(paths_.GetAppDataDir(kAppDataMaker), roaming + L"\\..");
  EXPECT_EQ(paths_.GetAppDataDir(kAppDataDb), roaming + L"\\db");
  EXPECT_EQ(paths_.GetAppDataDir(kAppDataWebEngineCache), roaming + L"\\web-engine-cache");
  EXPECT_EQ(paths_.GetAppDataDir(11), L"");

  const std::wstring temp = L"C:\\Users\\" + user_ + L"\\AppData\\Local\\Temp\\Obrisk\\Velmoro\\";
  // The free function and the member give the same temp folders. Kinds out of range, 11 here and 7
  // below, give an empty string.
  EXPECT_EQ(GetProductTempDir(kTempDirProduct), temp);
  EXPECT_EQ(GetProductTempDir(kTempDirTips), temp + L"resources\\tips");
  EXPECT_EQ(paths_.GetProductTempDir(kTempDirInstallResources), temp + L"install-resources");
  EXPECT_EQ(GetProductTempDir(7), L"");

  // Each folder returned above exists afterwards, including the engine folder on C.
  for (const std::wstring& dir :
       {std::wstring(L"D:\\Apps\\Velmoro\\Application\\2.3.0.1"), std::wstring(L"D:\\Apps\\Velmoro\\Data"),
        std::wstring(L"D:\\Apps\\Velmoro\\Image"), std::wstring(L"C:\\Program Files\\VelmoroBox"),
        std::wstring(L"D:\\VData\\app"), roaming + L"\\db", roaming + L"\\web-engine-cache", temp + L"resources\\tips",
        temp + L"install-resources"}) {
    EXPECT_TRUE(IsDir(dir)) << testing::PrintToString(dir);
  }
}

TEST_F(ProductPathsTest, InstalledNeedsBothExecutablesInTheVersionFolder) {
  // The marks of the installer's own registration, written last by a finished install.
  ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, kProductKey, L"Version", L"2.3.0.1"));
  ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, kUninstallKey, L"UninstallString", L"\"u.exe\""));
  ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, paths_.GetRegistryKey(kComponentMain), L"Version", L"2.3.0.1"));
  const std::wstring dir = paths_.GetComponentInstallDir(kComponentMain);
  EXPECT_FALSE(paths_.CheckInstalled());
  Touch(dir + L"\\VelmoroStore.exe");
  EXPECT_FALSE(paths_.CheckInstalled());
  Touch(dir + L"\\Velmoro.exe");
  EXPECT_TRUE(paths_.CheckInstalled());
  // With the default version nothing counts as installed.
  ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, paths_.GetRegistryKey(kComponentMain), L"Version", L"1.0.0.0"));
  EXPECT_FALSE(paths_.CheckInstalled());
}

// Each mark a finished install leaves, missing on its own: not installed. The main
// package's setup writes its version and programs before the installer registers the
// product, so a run killed in between leaves exactly the "no product version" and "no
// uninstall entry" rows.
TEST_F(ProductPathsTest, EveryMarkOfAFinishedInstallIsNeeded) {
  enum Mark { kMainVersion, kStore, kRuntime, kProductVersion, kUninstall, kNone };
  const struct {
    const char* what;
    Mark missing;
    bool installed;
  } cases[] = {
      {"all marks", kNone, true},
      {"no main package version", kMainVersion, false},
      {"no store program", kStore, false},
      {"no runtime program", kRuntime, false},
      {"no product version (killed before the post-install registry)", kProductVersion, false},
      {"no uninstall entry (killed before the registration)", kUninstall, false},
  };
  ProductPaths& paths = paths_;
  const fs::path dir = platform::ToHostPathForWrite(m_.machine(), L"C:\\Program Files\\Obrisk\\Velmoro\\Application\\5.2.0.1");
  for (const auto& c : cases) {
    // Each case starts from both hives, the uninstall key and the folder all cleared, so no mark
    // carries over from the previous row.
    for (Hive hive : {Hive::kLocalMachine, Hive::kCurrentUser}) ASSERT_TRUE(DeleteRegistryTree(hive, kProductKey));
    ASSERT_TRUE(DeleteRegistryTree(Hive::kLocalMachine, kUninstallKey));
    fs::remove_all(dir);
    if (c.missing != kMainVersion)
      ASSERT_TRUE(WriteRegistryString(Hive::kCurrentUser, paths.GetRegistryKey(kComponentMain), L"Version", L"5.2.0.1"));
    if (c.missing != kProductVersion)
      ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, kProductKey, L"Version", L"5.2.0.1"));
    if (c.missing != kUninstall) {
      // What a registration writes, the uninstall command last.
      for (const wchar_t* name : {L"DisplayIcon", L"DisplayName", L"DisplayVersion", L"Publisher", L"UninstallString"})
        ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, kUninstallKey, name, L"x"));
    } else {
      // A registration cut short before its uninstall command does not count either.
      ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, kUninstallKey, L"DisplayVersion", L"5.2.0.1"));
    }
    fs::create_directories(dir);
    // Both files are written with a short "MZ" body, so no case relies on a zero-length file.
    if (c.missing != kStore) std::ofstream(dir / "VelmoroStore.exe") << "MZ";
    if (c.missing != kRuntime) std::ofstream(dir / "Velmoro.exe") << "MZ";
    EXPECT_EQ(paths.CheckInstalled(), c.installed) << c.what;
  }
}

TEST_F(ProductPathsTest, CreateDirectoryIfMissing) {
  Touch(L"C:\\occupied");
  // A file already at the path counts as success and is left as a file.
  EXPECT_TRUE(CreateDirectoryIfMissing(L"C:\\occupied"));
  EXPECT_FALSE(IsDir(L"C:\\occupied"));  // the file is left alone
  EXPECT_TRUE(CreateDirectoryIfMissing(L"C:\\a\\b\\c"));
  EXPECT_TRUE(IsDir(L"C:\\a\\b\\c"));
  // Asking again for an existing folder also returns true.
  EXPECT_TRUE(CreateDirectoryIfMissing(L"C:\\a\\b\\c"));
  EXPECT_FALSE(CreateDirectoryIfMissing(L"C:\\occupied\\below"));  // a file is in the way
  // A path under a file, or a relative path, returns false.
  EXPECT_FALSE(CreateDirectoryIfMissing(L"not\\absolute"));

  EXPECT_EQ(GetShellFolderPath(kCsidlProgramFiles), L"C:\\Program Files");
  EXPECT_EQ(GetShellFolderPath(kCsidlAppData), L"C:\\Users\\" + user_ + L"\\AppData\\Roaming");
  // An unknown folder id yields a value that tests false.
  EXPECT_FALSE(GetShellFolderPath(0x7777));
}

}  // namespace
