// Folder choice, install-time settings, the URL protocol and .apk association, URL
// parsing and the shortcuts, each in a machine root of its own.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/process_util.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/shell_link.h"
#include "platform/shell_notify.h"
#include "platform/text.h"
#include "config/global_config.h"
#include "src/impl/shortcuts.h"
#include "src/impl/url_protocol.h"
#include "config/install_settings.h"
#include "config/parse_url.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/lnk_report.h"
#include "platform/host_path.h"

namespace {

namespace fs = std::filesystem;
using platform::reg::Value;
// Drive sizes in the table below are given in GiB and turned into bytes here. For example, 15 GiB
// is 15 × 1073741824 bytes.
constexpr uint64_t kGiB = 1ull << 30;
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Obrisk\\Velmoro";
// The install-time settings live under this key. GetPreDownloadSwitch reads it from HKCU, while
// SetAppStoreAutoStartSwitch writes it into HKLM.
constexpr wchar_t kSettingsKey[] = L"SOFTWARE\\Obrisk\\Velmoro\\Settings\\VelmoroStore";

class Registration : public ::testing::Test {
 protected:
  // gtest builds a fresh fixture for each test, so the ProductPaths singleton is given the product
  // name before any test body asks it for a path.
  Registration() { ProductPaths::GetInstance().Init(L"Velmoro"); }

  // Returns the value with its type and raw bytes. Any result other than kSuccess, such as a
  // missing key or name, reads as nullopt.
  std::optional<Value> Raw(Hive hive, const std::wstring& key, const std::wstring& name) {
    Value v;
    if (m_.registry().QueryValue(hive, key, name, &v) != platform::reg::kSuccess) return std::nullopt;
    return v;
  }
  // Only REG_SZ values count here; they are decoded from their UTF-16LE bytes. A value of any
  // other type reads as nullopt, so a DWORD stored where a string is expected fails the comparison
  // instead of matching.
  std::optional<std::wstring> Sz(Hive hive, const std::wstring& key, const std::wstring& name) {
    auto v = Raw(hive, key, name);
    if (!v || v->type != platform::reg::kRegSz) return std::nullopt;
    return platform::Utf16LeToWide(v->data.data(), v->data.size());
  }
  // Makes the real registry file refuse writes matching `condition` (an SQL expression
  // over the new row), as a failing disk or a denied key would.
  void FailWrites(const std::string& condition) {
    // Opens the registry's backing SQLite file directly, beneath the registry API. The triggers
    // then act on every write made through that API.
    SQLite::Database db(m_.registry().file(), SQLite::OPEN_READWRITE);
    // Both insert and update are guarded, so a value that already exists cannot get through by
    // being overwritten. RAISE(ABORT) cancels the statement, and the registry write reports a
    // failure.
    db.exec("CREATE TRIGGER fail_ins BEFORE INSERT ON vals WHEN " + condition + " BEGIN SELECT RAISE(ABORT, 'x'); END");
    db.exec("CREATE TRIGGER fail_upd BEFORE UPDATE ON vals WHEN " + condition + " BEGIN SELECT RAISE(ABORT, 'x'); END");
  }

  testing_support::IsolatedMachine m_;
};

// --- folder choice ---

TEST_F(Registration, FolderChoiceFollowsTheDriveTable) {
  using platform::Drive;
  using platform::DriveKind;
  // Every drive gets the same 2000 GiB total, so only free space, SSD flag, file system and kind
  // set the cases apart.
  auto drive = [](wchar_t letter, bool ssd, uint64_t free_gib, const char* fs = "NTFS",
                  DriveKind kind = DriveKind::kFixed) {
    Drive d;
    d.letter = letter;
    d.ssd = ssd;
    d.file_system = fs;
    d.kind = kind;
    d.free_bytes = free_gib * kGiB;
    d.total_bytes = 2000 * kGiB;
    return d;
  };
  // ssd_drive is 0 when the install folder is not put on an SSD. ssd_drives lists the SSDs that
  // qualify, whatever their free space.
  struct Case {
    const char* name;
    std::vector<Drive> drives;
    std::wstring install, data;
    wchar_t ssd_drive;
    std::vector<wchar_t> ssd_drives;
  };
  // Tracing the cases: 20 GiB free on the SSD keeps the install off it, while 21 GiB puts it on C.
  // A 15 GiB SSD is still listed in ssd_drives. USB and FAT32 SSDs are not listed at all. With no
  // drives, both folders fall back to C.
  const std::vector<Case> cases = {
      {"small SSD, big HDD", {drive(L'C', true, 15), drive(L'D', false, 500)},
       L"D:\\Program Files\\Obrisk\\Velmoro", L"D:\\VelmoroData", 0, {L'C'}},
      {"SSD with 20 GiB", {drive(L'C', true, 20), drive(L'D', false, 30)},
       L"D:\\Program Files\\Obrisk\\Velmoro", L"D:\\VelmoroData", 0, {L'C'}},
      {"SSD with 21 GiB", {drive(L'C', true, 21), drive(L'D', false, 500)},
       L"C:\\Program Files\\Obrisk\\Velmoro", L"D:\\VelmoroData", L'C', {L'C'}},
      {"USB and FAT32 SSDs", {drive(L'C', false, 10), drive(L'E', true, 100, "NTFS", DriveKind::kUsb),
                              drive(L'F', true, 100, "FAT32")},
       L"C:\\Program Files\\Obrisk\\Velmoro", L"C:\\VelmoroData", 0, {}},
      {"no drives", {}, L"C:\\Program Files\\Obrisk\\Velmoro", L"C:\\VelmoroData", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each listed drive gets a folder in the isolated machine before the drive table is set, so
    // every drive the table names has a root behind it.
    for (const auto& d : c.drives) fs::create_directories(platform::DriveFolder(m_.machine(), d.letter));
    m_.machine().SetDrives(c.drives);
    GlobalConfig g(std::vector<std::wstring>{L"VelmoroInstaller.exe"});
    // The preset Q is in no case's expectations; "no drives" expects an empty list. So
    // InitInstallDir replaces the list rather than appending to it.
    g.ssd_drives = {L'Q'};
    g.InitInstallDir();
    EXPECT_EQ(g.install_dir, c.install);
    EXPECT_EQ(g.data_dir, c.data);
    EXPECT_EQ(g.component_dir, c.data + L"\\Component");
    EXPECT_EQ(g.ssd_drive, c.ssd_drive);
    EXPECT_EQ(g.ssd_drives, c.ssd_drives);
  }
}

// --- settings ---

TEST_F(Registration, PreDownloadSwitchReadsOnlyAQword) {
  // With nothing written yet, the switch reads as 1.
  EXPECT_EQ(GetPreDownloadSwitch(), 1);
  ASSERT_TRUE(WriteRegistryQword(Hive::kCurrentUser, kSettingsKey, L"PreDownloadSwitch", 0));
  EXPECT_EQ(GetPreDownloadSwitch(), 0);
  // A DWORD 0 under the same name is ignored and the switch reads as the default 1 again. Only a
  // QWORD is taken.
  ASSERT_EQ(m_.registry().SetValue(Hive::kCurrentUser, kSettingsKey, L"PreDownloadSwitch", platform::reg::kRegDword,
                                   platform::reg::DwordData(0)),
            platform::reg::kSuccess);
  EXPECT_EQ(GetPreDownloadSwitch(), 1);
  // HKLM is not where the store keeps it.
  m_.registry().DeleteValue(Hive::kCurrentUser, kSettingsKey, L"PreDownloadSwitch");
  WriteRegistryQword(Hive::kLocalMachine, kSettingsKey, L"PreDownloadSwitch", 0);
  EXPECT_EQ(GetPreDownloadSwitch(), 1);
  // The defaults tables are checked by count and by sample entries, so adding or removing an
  // option changes this test.
  EXPECT_EQ(SettingOptionDefaults.size(), 13u);
  EXPECT_EQ(SettingListDefaults.at(L"DisableAppNotificationList"), L"[]");
  EXPECT_EQ(AutoStartSwitchDefaults.at("VelmoroAutoStartSwitch"), 1);
}

TEST_F(Registration, AppStoreAutoStartSwitchIsASignExtendedQword) {
  // The int32 is stored as an 8-byte little-endian QWORD with its sign carried over. For example,
  // -1 becomes eight 0xFF bytes and 1 becomes 01 followed by seven zeros.
  const std::vector<std::pair<int32_t, std::vector<uint8_t>>> cases = {
      {0, std::vector<uint8_t>(8, 0)},
      {1, {1, 0, 0, 0, 0, 0, 0, 0}},
      {-1, std::vector<uint8_t>(8, 0xFF)},
  };
  for (const auto& [value, bytes] : cases) {
    // Each call overwrites the same HKLM value, so each check sees only that call's bytes.
    SetAppStoreAutoStartSwitch(value);
    auto v = Raw(Hive::kLocalMachine, kSettingsKey, L"AppStoreAutoStartSwitch");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, platform::reg::kRegQword);
    EXPECT_EQ(v->data, bytes) << value;
  }
}

TEST_F(Registration, UninstallEntryWritesAllFiveAndReportsAFailure) {
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmoro";
  std::wstring icon = L"C:\\u.exe";
  icon.push_back(L'\0');
  icon += L"tail";
  EXPECT_TRUE(WriteUninstallRegistry(L"Velmoro", L"\"C:\\u.exe\" --oem-uninstall=0", icon, L"ObriskLumo", L"1.2",
                                     L"Obrisk"));
  EXPECT_EQ(Sz(Hive::kLocalMachine, key, L"DisplayIcon"), L"C:\\u.exe");
  EXPECT_EQ(Sz(Hive::kLocalMachine, key, L"UninstallString"), L"\"C:\\u.exe\" --oem-uninstall=0");
  // The key is cleared so that the failing run below starts from an empty key.
  m_.registry().DeleteTree(Hive::kLocalMachine, key);

  // Only DisplayVersion writes fail. The call returns false, yet the other four values are still
  // written, so one failed value does not stop the rest.
  FailWrites("NEW.name_lc = 'displayversion'");
  EXPECT_FALSE(WriteUninstallRegistry(L"Velmoro", L"cmd", L"icon", L"name", L"9.9", L"maker"));
  EXPECT_EQ(Sz(Hive::kLocalMachine, key, L"DisplayIcon"), L"icon");
  EXPECT_EQ(Sz(Hive::kLocalMachine, key, L"DisplayName"), L"name");
  EXPECT_EQ(Sz(Hive::kLocalMachine, key, L"DisplayVersion"), std::nullopt);
  EXPECT_EQ(Sz(Hive::kLocalMachine, key, L"Publisher"), L"maker");
  EXPECT_EQ(Sz(Hive::kLocalMachine, key, L"UninstallString"), L"cmd");
}

// --- protocol and association ---

TEST_F(Registration, ProtocolClassRows) {
  const std::wstring p = L"C:\\Program Files\\Obrisk\\Velmoro\\Velmoro\\VelmoroLauncher.exe";
  // The path contains blanks; the rows below show it quoted only in the open command.
  EXPECT_TRUE(RegisterUrlProtocol(L"Velmoro", L"Velmoro class", p));
  struct Row {
    std::wstring key, name, data;
  };
  // URL Protocol holds the launcher path rather than an empty string. DefaultIcon appends ",1" as
  // the icon index. The command quotes both the path and %1.
  const std::vector<Row> rows = {
      {L"Velmoro", L"", L"Velmoro class"},
      {L"Velmoro", L"URL Protocol", p},
      {L"Velmoro\\DefaultIcon", L"", p + L",1"},
      {L"Velmoro\\shell\\open\\command", L"", L"\"" + p + L"\" \"%1\""},
  };
  for (const auto& r : rows) EXPECT_EQ(Sz(Hive::kClassesRoot, r.key, r.name), r.data) << platform::WideToUtf8(r.key);
  EXPECT_TRUE(m_.registry().KeyExists(Hive::kClassesRoot, L"Velmoro\\shell"));
  EXPECT_TRUE(m_.registry().KeyExists(Hive::kClassesRoot, L"Velmoro\\shell\\open"));
  // The intermediate shell key exists but has no default value of its own.
  EXPECT_FALSE(Raw(Hive::kClassesRoot, L"Velmoro\\shell", L""));

  // Failing the URL Protocol value for a new class makes the call return false. The open command
  // is still written, so registration goes on past the failure.
  FailWrites("NEW.name_lc = 'url protocol'");
  EXPECT_FALSE(RegisterUrlProtocol(L"Other", L"d", p));
  EXPECT_EQ(Sz(Hive::kClassesRoot, L"Other\\shell\\open\\command", L""), L"\"" + p + L"\" \"%1\"");
}

TEST_F(Registration, ApkAssociationByClientType) {
  const std::wstring ext = L"Software\\Classes\\.apk";
  const std::wstring open = L"Software\\Classes\\Velmoro.apk\\shell\\open\\command";
  const std::wstring brand = L"Software\\Classes\\Velmoro.apk\\shell\\使用ObriskLumo打开\\command";

  // Client types other than 0 and 2 (absent reads as -1) write nothing.
  for (int32_t type : {-1, 1, 4}) {
    // -1 comes first because it relies on no client type having been set yet. The later
    // SetClientType calls persist in the singleton.
    if (type != -1) ProductPaths::GetInstance().SetClientType(type);
    EXPECT_FALSE(RegisterApkAssociation()) << type;
    for (Hive h : {Hive::kCurrentUser, Hive::kLocalMachine}) EXPECT_FALSE(m_.registry().KeyExists(h, ext)) << type;
  }
  // No association was written, and no shell change notification was sent either.
  EXPECT_TRUE(platform::ShellChangeNotifications().empty());

  ProductPaths::GetInstance().SetClientType(2);
  // HKCU already maps .apk: only HKLM is written, and a write to HKCU's mapping would fail.
  ASSERT_TRUE(WriteRegistryString(Hive::kCurrentUser, ext, L"", L"Velmoro.apk"));
  // The LIKE pattern matches only keys whose lowercased path ends in classes\.apk, which is HKCU's
  // extension key. The Velmoro.apk class keys stay writable.
  FailWrites("NEW.hive = 1 AND NEW.key_lc LIKE '%classes\\.apk'");
  EXPECT_TRUE(RegisterApkAssociation());
  // Exactly one shell change notification follows a registration that changed something.
  EXPECT_EQ(platform::ShellChangeNotifications(), std::vector<std::string>{"event=0x08000000 flags=0x1003"});
  const std::wstring launcher = GetLauncherPath();
  // The command is the quoted launcher, --from "13", the store process name and --local-install
  // "%1", followed by a trailing blank.
  const std::wstring command =
      L"\"" + launcher + L"\" --from \"13\" --launch-proc-name \"VelmoroStore.exe\" --local-install \"%1\" ";
  // HKCU's extension mapping is the one written before the call, and its class keys are still
  // expected there alongside HKLM's.
  for (Hive h : {Hive::kCurrentUser, Hive::kLocalMachine}) {
    EXPECT_EQ(Sz(h, ext, L""), L"Velmoro.apk");
    EXPECT_EQ(Sz(h, open, L""), command);
    EXPECT_EQ(Sz(h, brand, L""), command);
    EXPECT_EQ(Sz(h, L"Software\\Classes\\Velmoro.apk\\DefaultIcon", L""),
              ProductPaths::GetInstance().GetComponentRootDir(1) + L"\\apk.ico");
  }
  // Nothing changed the second time: no notification.
  EXPECT_TRUE(RegisterApkAssociation());
  // ShellChangeNotifications accumulates across calls, so a count still at 1 shows that the
  // unchanged second run sent nothing.
  EXPECT_EQ(platform::ShellChangeNotifications().size(), 1u);
  // The launcher sits in a folder with a blank, and the open command still splits right.
  EXPECT_NE(launcher.find(L' '), std::wstring::npos);
  const auto args = platform::SplitCommandLine(command);
  // The seven parts are the launcher, --from, 13, --launch-proc-name, VelmoroStore.exe,
  // --local-install and %1. The trailing blank adds no empty argument.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], launcher);
  EXPECT_EQ(args[6], L"%1");
}

// --- URL parsing ---

TEST(ParseUrl, Cases) {
  using Q = std::unordered_map<std::string, std::string>;
  struct Case {
    std::string url, base;
    Q query;
  };
  // Traced from the cases: pairs split on '&' and '?', and the key takes as many '=' as it can
  // while leaving a non-empty value, so "a=b=c" gives key "a=b". A pair with an empty key or
  // value, or with no '=', is dropped. A repeated key keeps its last value.
  const std::vector<Case> cases = {
      {"velmoro://app/x?rid=7&a=1", "velmoro://app/x", {{"rid", "7"}, {"a", "1"}}},
      {"rid=7&a=1", "", {{"rid", "7"}, {"a", "1"}}},
      {"no query at all", "", {}},
      {"x?a=1&a=2", "x", {{"a", "2"}}},
      {"x?a=&b=2", "x", {{"b", "2"}}},
      {"x?a=1?b=2&c", "x?a=1", {{"a", "1"}, {"b", "2"}}},
      {"a=b=c", "", {{"a=b", "c"}}},
      {"x?a=b=", "x", {{"a", "b="}}},
      {"x?=v", "x", {}},
      {"velmoro://open=1?rid=3", "velmoro://open=1", {{"velmoro://open", "1"}, {"rid", "3"}}},
      {"?a=1", "", {{"a", "1"}}},
      {"??a=1", "?", {{"a", "1"}}},
      {"", "", {}},
      {"a?b\nc?d=e", "a", {{"d", "e"}}},
      {"\n?a\nx?y=z", "x", {{"y", "z"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const ParsedUrl p = ParseUrl(c.url);
    EXPECT_EQ(p.base, c.base);
    EXPECT_EQ(p.query, c.query);
  }
}

TEST(ParseUrl, LongInputIsLinear) {
  std::string url = "velmoro://x?";
  // Pairs are appended until the URL reaches 1 MiB, so rid, the final pair, is found only after
  // the whole string has been read.
  for (int i = 0; url.size() < (1u << 20); ++i) url += "k" + std::to_string(i) + "=" + std::string(40, 'v') + "&";
  url += "rid=9";
  const ParsedUrl p = ParseUrl(url);
  EXPECT_EQ(p.base, "velmoro://x");
  EXPECT_EQ(p.query.at("rid"), "9");
  // The greedy key takes all but the last two signs.
  const auto signs = ParseUrl(std::string(1 << 20, '=')).query;
  ASSERT_EQ(signs.size(), 1u);
  // With 2^20 '=' signs, the key takes 2^20−2 of them, one '=' separates, and the last '=' is the
  // non-empty value.
  EXPECT_EQ(signs.begin()->first.size(), (1u << 20) - 2);
  EXPECT_EQ(signs.begin()->second, "=");
  // Of 2^20 '?' signs, the base keeps everything but the last one.
  EXPECT_EQ(ParseUrl(std::string(1 << 20, '?')).base, std::string((1 << 20) - 1, '?'));
}

TEST(ParseUrl, GivesTheRidOfTheStoreCommand) {
  struct Case {
    std::string proto, rid;
  };
  for (const auto& c : std::vector<Case>{{"velmoro://app/x?rid=7&a=1", "7"}, {"velmoro://app/x?a=1", ""},
                                          {"velmoro://a?rid=1&rid=2", "2"}}) {
    GlobalConfig g(std::vector<std::wstring>{L"VelmoroInstaller.exe"});
    // "old" must be replaced even when the URL has no rid: the second case expects an empty rid.
    // With two rids, the later one wins.
    g.rid = "old";
    g.install_config.client_pseudo_protocol = c.proto;
    g.ParseRid();
    EXPECT_EQ(g.rid, c.rid) << c.proto;
  }
}

// --- shortcuts ---

TEST_F(Registration, DesktopLinkNameFollowsTheClientType) {
  const std::wstring values = L"SOFTWARE\\Obrisk\\Velmoro\\Env\\Values";
  struct Case {
    int32_t client_type;
    std::wstring name;
  };
  // Client type 4 names the link differently; 0 and an unset type share a name.
  for (const auto& c : std::vector<Case>{{4, L"Lumo：duriz"}, {0, L"ObriskLumo-zoradira"}, {-1, L"ObriskLumo-zoradira"}}) {
    SCOPED_TRACE(c.client_type);
    // Both hives' product keys are cleared each round, so LastLnk from the previous round cannot
    // satisfy this round's check.
    m_.registry().DeleteTree(Hive::kCurrentUser, kProductKey);
    m_.registry().DeleteTree(Hive::kLocalMachine, kProductKey);
    // For -1, SetClientType is skipped, so that round runs with whatever type the singleton
    // already holds from the round before.
    if (c.client_type != -1) ProductPaths::GetInstance().SetClientType(c.client_type);
    CreateSdkDesktopLink();
    const std::wstring link = *GetShellFolderPath(kCsidlDesktopDirectory) + L"\\" + c.name + L".lnk";
    const std::string report = testing_support::LnkInfo(platform::ToHostPath(m_.machine(), link));
    EXPECT_EQ(testing_support::LnkField(report, "Local path"), platform::WideToUtf8(GetLauncherPath())) << report;
    // The desktop link passes --from "2"; the start-menu link below passes "4".
    EXPECT_EQ(testing_support::LnkField(report, "Command line arguments"),
              "--from \"2\" --launch-proc-name \"VelmoroStore.exe\" ")
        << report;
    // LastLnk records the name the desktop link was given, without ".lnk".
    EXPECT_EQ(Sz(Hive::kCurrentUser, values, L"LastLnk"), c.name);
    EXPECT_TRUE(RegistryMark(L"zozode.sdk.desktop_link.mark").IsMarked());
  }
  // The launcher is the one in the main package's root folder, not the versioned one.
  EXPECT_EQ(GetLauncherPath(), ProductPaths::GetInstance().GetComponentRootDir(1) + L"\\VelmoroLauncher.exe");
}

TEST_F(Registration, StartMenuLinkReplacesAnOldOneAndKeepsLastLnk) {
  ProductPaths::GetInstance().SetClientType(4);
  // Under client type 4 the start-menu link still takes the name the desktop link uses for types 0
  // and unset.
  const std::wstring link = *GetShellFolderPath(kCsidlCommonPrograms) + L"\\ObriskLumo-zoradira.lnk";
  fs::create_directories(platform::ToHostPath(m_.machine(), *GetShellFolderPath(kCsidlCommonPrograms)));
  ASSERT_TRUE(platform::SaveShellLink({L"C:\\old.exe", L"--old-argument \"x\"", L"old", L"C:\\old.ico", 0, 1}, link));
  ASSERT_TRUE(CreateStoreLink(CreateStartMenuLink, kLinkSourceStartMenu));
  const std::string report = testing_support::LnkInfo(platform::ToHostPath(m_.machine(), link));
  EXPECT_EQ(testing_support::LnkField(report, "Command line arguments"),
            "--from \"4\" --launch-proc-name \"VelmoroStore.exe\" ")
      << report;
  // No field of the old link survives: target, arguments, description and icon are all replaced,
  // not merged.
  EXPECT_EQ(report.find("old"), std::string::npos) << report;
  // The start-menu path does not write LastLnk.
  EXPECT_FALSE(Sz(Hive::kCurrentUser, L"SOFTWARE\\Obrisk\\Velmoro\\Env\\Values", L"LastLnk"));
}

TEST_F(Registration, AFolderWithTheLinkNameSurvivesAndLeavesTheMarkUnset) {
  const std::wstring desktop = *GetShellFolderPath(kCsidlDesktopDirectory);
  const fs::path folder = platform::ToHostPath(m_.machine(), desktop + L"\\ObriskLumo-zoradira.lnk");
  fs::create_directories(folder);
  std::ofstream(folder / "keep.txt") << "keep";
  // A directory at the link's path is neither removed nor overwritten. The mark stays unset
  // because no link was made.
  CreateSdkDesktopLink();
  EXPECT_FALSE(RegistryMark(L"zozode.sdk.desktop_link.mark").IsMarked());
  EXPECT_TRUE(fs::is_regular_file(folder / "keep.txt"));
}

// A link planted at the link's name goes itself; the file it names is never written.
TEST_F(Registration, ALinkAtTheLinkNameIsReplacedNotFollowed) {
  const std::wstring desktop = *GetShellFolderPath(kCsidlDesktopDirectory);
  fs::create_directories(platform::ToHostPath(m_.machine(), desktop));
  const fs::path named = m_.root() / "named_file";
  std::ofstream(named) << "named";
  const fs::path link = platform::ToHostPath(m_.machine(), desktop) / "ObriskLumo-zoradira.lnk";
  // The link's path is a symlink pointing at a file outside the desktop.
  fs::create_symlink(named, link);
  CreateSdkDesktopLink();
  EXPECT_TRUE(RegistryMark(L"zozode.sdk.desktop_link.mark").IsMarked());
  // The symlink itself is replaced by a real link file, and the file it pointed to keeps its
  // contents.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testing_support::LnkField(testing_support::LnkInfo(link), "Local path"),
            platform::WideToUtf8(GetLauncherPath()));
  std::ifstream in(named);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "named");
}

// A shell folder or link path on Z: (the host's own files) is never written or cleared.
TEST_F(Registration, NoLinkWriterTouchesZ) {
  const fs::path host = m_.root() / "host_folder";
  fs::create_directories(host);
  std::ofstream(host / "ObriskLumo-zoradira.lnk") << "host file";
  // The host folder's path becomes a Z: path by prefixing "Z:" and turning '/' into '\'.
  std::wstring z_folder = L"Z:" + platform::Utf8ToWide(host.string());
  std::replace(z_folder.begin(), z_folder.end(), L'/', L'\\');
  ShortcutInfo info;
  info.target_path = GetLauncherPath();
  info.link_path = L"ObriskLumo-zoradira.lnk";
  // All three writers refuse: a folder plus a name, a full path to an existing file, and a full
  // path to a new name.
  EXPECT_FALSE(WriteLinkInto(z_folder, info));
  info.link_path = z_folder + L"\\ObriskLumo-zoradira.lnk";
  EXPECT_FALSE(WriteShellLink(info));
  info.link_path = z_folder + L"\\new.lnk";
  EXPECT_FALSE(WriteShellLink(info));
  std::ifstream in(host / "ObriskLumo-zoradira.lnk");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "host file");
  // The host folder still holds exactly its one original file, so no new link was created there.
  EXPECT_EQ(std::distance(fs::directory_iterator(host), fs::directory_iterator()), 1);
}

}  // namespace
