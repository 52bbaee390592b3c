#include "common/registry_util.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/isolated_machine.h"

namespace reg = platform::reg;

namespace {

constexpr wchar_t kKey[] = L"SOFTWARE\\Obrisk\\Test";

class RegistryUtil : public ::testing::Test {
 protected:
  void Raw(const wchar_t* name, uint32_t type, std::vector<uint8_t> data, Hive hive = Hive::kLocalMachine) {
    ASSERT_EQ(m_.registry().CreateKey(hive, kKey), reg::kSuccess);
    ASSERT_EQ(m_.registry().SetValue(hive, kKey, name, type, data), reg::kSuccess);
  }
  std::vector<std::wstring> SubKeys(const std::wstring& key) {
    std::vector<std::wstring> out;
    m_.registry().EnumSubKeys(Hive::kCurrentUser, key, &out);
    return out;
  }
  testing_support::IsolatedMachine m_;
};

std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

TEST_F(RegistryUtil, ReadStringAcceptsOnlyWellFormedText) {
  struct Case {
    const wchar_t* name;
    uint32_t type;
    std::vector<uint8_t> data;
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {L"sz", reg::kRegSz, reg::SzData(L"C:\\Program Files"), L"C:\\Program Files"},
      {L"expand", reg::kRegExpandSz, reg::SzData(L"%TEMP%\\x"), L"%TEMP%\\x"},  // never expanded
      {L"only_nul", reg::kRegSz, Bytes({0, 0}), L""},
      {L"inner_nul", reg::kRegSz, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0}), L"a"},
      {L"non_bmp", reg::kRegSz, Bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0}), L"\U0001F600"},
      {L"zero_bytes", reg::kRegSz, {}, L"dflt"},
      {L"one_byte", reg::kRegSz, Bytes({0}), L"dflt"},
      {L"odd_size", reg::kRegSz, Bytes({'a', 0, 0}), L"dflt"},
      {L"no_nul", reg::kRegSz, Bytes({'a', 0, 'b', 0}), L"dflt"},
      {L"dword", reg::kRegDword, reg::DwordData(7), L"dflt"},
      {L"binary", reg::kRegBinary, reg::SzData(L"x"), L"dflt"},
      {L"multi", reg::kRegMultiSz, Bytes({'a', 0, 0, 0, 0, 0}), L"dflt"},
  };
  for (const auto& c : cases) {
    Raw(c.name, c.type, c.data);
    EXPECT_EQ(ReadRegistryString(Hive::kLocalMachine, kKey, c.name, L"dflt"), c.expected) << c.name;
  }
  EXPECT_EQ(ReadRegistryString(Hive::kLocalMachine, kKey, L"missing", L"dflt"), L"dflt");
  EXPECT_EQ(ReadRegistryString(Hive::kLocalMachine, L"SOFTWARE\\Nowhere", L"sz", L"dflt"), L"dflt");
  // Other hive, same path: nothing there.
  EXPECT_EQ(ReadRegistryString(Hive::kCurrentUser, kKey, L"sz", L"dflt"), L"dflt");
}

TEST_F(RegistryUtil, ReadQwordAcceptsOnlyEightByteQwords) {
  struct Case {
    const wchar_t* name;
    uint32_t type;
    std::vector<uint8_t> data;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {L"qword", reg::kRegQword, reg::QwordData(0x1122334455667788ull), 0x1122334455667788ull},
      {L"max", reg::kRegQword, reg::QwordData(UINT64_MAX), UINT64_MAX},
      {L"dword_same_number", reg::kRegDword, reg::DwordData(2100), 99},
      {L"short_qword", reg::kRegQword, Bytes({1, 0, 0, 0}), 99},
      {L"long_qword", reg::kRegQword, Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0}), 99},
      {L"string", reg::kRegSz, reg::SzData(L"5"), 99},
  };
  for (const auto& c : cases) {
    Raw(c.name, c.type, c.data);
    EXPECT_EQ(ReadRegistryQword(Hive::kLocalMachine, kKey, c.name, 99), c.expected) << c.name;
    EXPECT_EQ(RegistryQwordExists(kKey, c.name), c.expected != 99) << c.name;
  }
  EXPECT_EQ(ReadRegistryQword(Hive::kLocalMachine, kKey, L"missing", 99), 99u);
  EXPECT_FALSE(RegistryQwordExists(kKey, L"missing"));
  // RegistryQwordExists looks in HKLM only.
  Raw(L"user_only", reg::kRegQword, reg::QwordData(1), Hive::kCurrentUser);
  EXPECT_FALSE(RegistryQwordExists(kKey, L"user_only"));
}

TEST_F(RegistryUtil, WritesCreateKeysWithParentsAndStoreWindowsLayouts) {
  const std::wstring deep = L"SOFTWARE\\A\\B\\C";
  ASSERT_TRUE(WriteRegistryQword(Hive::kCurrentUser, deep, L"Count", 0x0102030405060708ull));
  EXPECT_TRUE(m_.registry().KeyExists(Hive::kCurrentUser, L"SOFTWARE\\A\\B"));
  reg::Value v;
  ASSERT_EQ(m_.registry().QueryValue(Hive::kCurrentUser, deep, L"Count", &v), reg::kSuccess);
  EXPECT_EQ(v.type, reg::kRegQword);
  EXPECT_EQ(v.data, Bytes({8, 7, 6, 5, 4, 3, 2, 1}));

  ASSERT_TRUE(WriteRegistryString(Hive::kCurrentUser, L"software\\a\\b\\c", L"Name", L"中文 \U0001F600"));
  ASSERT_EQ(m_.registry().QueryValue(Hive::kCurrentUser, deep, L"Name", &v), reg::kSuccess);
  EXPECT_EQ(v.type, reg::kRegSz);
  EXPECT_EQ(v.data, reg::SzData(L"中文 \U0001F600"));  // UTF-16LE with its NUL
  EXPECT_EQ(ReadRegistryString(Hive::kCurrentUser, deep, L"name", L""), L"中文 \U0001F600");

  // Empty name and text: only makes sure the key exists.
  ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, L"SOFTWARE\\Only\\Key", L"", L""));
  std::vector<reg::Value> values;
  ASSERT_EQ(m_.registry().EnumValues(Hive::kLocalMachine, L"SOFTWARE\\Only\\Key", &values), reg::kSuccess);
  EXPECT_TRUE(values.empty());
  // Empty name with text sets the key's default value.
  ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, L"SOFTWARE\\Only\\Key", L"", L"dv"));
  EXPECT_EQ(ReadRegistryString(Hive::kLocalMachine, L"SOFTWARE\\Only\\Key", L"", L""), L"dv");

  // Overwriting changes the type, as RegSetValueExW does.
  ASSERT_TRUE(WriteRegistryString(Hive::kCurrentUser, deep, L"Count", L"x"));
  EXPECT_EQ(ReadRegistryQword(Hive::kCurrentUser, deep, L"Count", 5), 5u);

  EXPECT_FALSE(WriteRegistryQword(Hive::kCurrentUser, L"", L"AtRoot", 1));
  EXPECT_FALSE(WriteRegistryString(Hive::kCurrentUser, L"\\", L"AtRoot", L"x"));
}

TEST_F(RegistryUtil, DeleteTreeRemovesNestedKeysAndToleratesMissing) {
  for (const wchar_t* key : {L"S\\T\\a\\b\\c", L"S\\T\\a\\b2", L"S\\T\\a2", L"S\\T\\ab"}) {
    ASSERT_TRUE(WriteRegistryQword(Hive::kCurrentUser, key, L"v", 1));
  }
  ASSERT_TRUE(WriteRegistryQword(Hive::kCurrentUser, L"S\\T\\a", L"v", 1));

  EXPECT_TRUE(DeleteRegistryTree(Hive::kCurrentUser, L"S\\T\\A\\"));  // any case, trailing backslash
  EXPECT_EQ(SubKeys(L"S\\T"), (std::vector<std::wstring>{L"a2", L"ab"}));
  EXPECT_EQ(ReadRegistryQword(Hive::kCurrentUser, L"S\\T\\a\\b\\c", L"v", 0), 0u);
  EXPECT_EQ(ReadRegistryQword(Hive::kCurrentUser, L"S\\T\\ab", L"v", 0), 1u);

  EXPECT_TRUE(DeleteRegistryTree(Hive::kCurrentUser, L"S\\T\\a"));        // already gone
  EXPECT_TRUE(DeleteRegistryTree(Hive::kCurrentUser, L"Never\\There"));
  EXPECT_TRUE(DeleteRegistryTree(Hive::kLocalMachine, L"S\\T"));          // other hive untouched
  EXPECT_EQ(SubKeys(L"S\\T").size(), 2u);
  EXPECT_FALSE(DeleteRegistryTree(Hive::kCurrentUser, L""));               // never the hive itself
  EXPECT_TRUE(m_.registry().KeyExists(Hive::kCurrentUser, L"S"));
}

TEST_F(RegistryUtil, FailedDeleteIsReportedAndLeavesTheTree) {
  ASSERT_TRUE(WriteRegistryQword(Hive::kCurrentUser, L"S\\T\\a\\b", L"v", 1));
  ASSERT_TRUE(WriteRegistryQword(Hive::kCurrentUser, L"S\\T\\c", L"v", 2));
  struct Case {
    const char* name;
    reg::Status fault;
    bool reported;
    bool tree_left;
  };
  const Case cases[] = {
      {"access denied", reg::kAccessDenied, false, true},
      {"cannot write", reg::kCantWrite, false, true},
      // A key that vanished meanwhile counts as deleted.
      {"already gone", reg::kFileNotFound, true, true},
      {"no fault", reg::kSuccess, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_.registry().SetWriteFaultForTesting([&](Hive hive, std::wstring_view key, std::wstring_view) {
      return hive == Hive::kCurrentUser && key == L"S\\T" ? c.fault : reg::kSuccess;
    });
    EXPECT_EQ(DeleteRegistryTree(Hive::kCurrentUser, L"S\\T"), c.reported);
    m_.registry().SetWriteFaultForTesting(nullptr);
    EXPECT_EQ(m_.registry().KeyExists(Hive::kCurrentUser, L"S\\T\\a\\b"), c.tree_left);
    EXPECT_EQ(ReadRegistryQword(Hive::kCurrentUser, L"S\\T\\c", L"v", 0), c.tree_left ? 2u : 0u);
  }
}

// Every key and value under `key`, as "path|name|type|bytes" lines in order.
std::vector<std::wstring> Tree(reg::Registry& r, Hive hive, const std::wstring& key) {
  std::vector<std::wstring> out;
  std::vector<reg::Value> values;
  if (r.EnumValues(hive, key, &values) != reg::kSuccess) return out;
  out.push_back(key);
  for (const auto& v : values) {
    std::wstring line = key + L"|" + v.name + L"|" + std::to_wstring(v.type) + L"|";
    for (uint8_t b : v.data) line += std::to_wstring(b) + L",";
    out.push_back(line);
  }
  std::vector<std::wstring> subs;
  r.EnumSubKeys(hive, key, &subs);
  for (const auto& sub : subs) {
    const auto below = Tree(r, hive, key + L"\\" + sub);
    out.insert(out.end(), below.begin(), below.end());
  }
  return out;
}

TEST_F(RegistryUtil, RestoreUndoesEveryWriteSinceTheSnapshot) {
  auto& r = m_.registry();
  const std::wstring key = L"SOFTWARE\\Obrisk\\Velmoro";
  for (Hive hive : {Hive::kLocalMachine, Hive::kCurrentUser}) {
    SCOPED_TRACE(static_cast<int>(hive));
    ASSERT_TRUE(WriteRegistryString(hive, key, L"InstallPath", L"D:\\Apps"));
    ASSERT_TRUE(WriteRegistryQword(hive, key, L"Counter", 7));
    ASSERT_TRUE(WriteRegistryString(hive, key + L"\\Settings", L"Theme", L"dark"));
    ASSERT_TRUE(WriteRegistryString(hive, key + L"\\Settings\\Deep", L"", L"default value"));
    ASSERT_TRUE(WriteRegistryString(hive, key + L"\\Empty", L"", L""));
    const auto before = Tree(r, hive, key);
    const RegistryTreeSnapshot snapshot = SnapshotRegistryTree(hive, key);
    ASSERT_TRUE(snapshot.existed);
    ASSERT_TRUE(snapshot.complete);

    // A run's writes: changed, retyped, added and deleted values; added and deleted keys;
    // a name written back in another case.
    ASSERT_TRUE(WriteRegistryString(hive, key, L"installpath", L"C:\\Program Files"));
    ASSERT_TRUE(WriteRegistryString(hive, key, L"Counter", L"seven"));
    ASSERT_TRUE(WriteRegistryQword(hive, key, L"ChannelId", 2100));
    ASSERT_EQ(r.DeleteValue(hive, key + L"\\Settings", L"Theme"), reg::kSuccess);
    ASSERT_TRUE(WriteRegistryString(hive, key + L"\\Env", L"svid", L"abc"));
    ASSERT_TRUE(WriteRegistryString(hive, key + L"\\Settings\\New\\Deeper", L"x", L"y"));
    ASSERT_TRUE(DeleteRegistryTree(hive, key + L"\\Settings\\Deep"));
    ASSERT_TRUE(DeleteRegistryTree(hive, key + L"\\Empty"));

    EXPECT_TRUE(RestoreRegistryTree(snapshot));
    EXPECT_EQ(Tree(r, hive, key), before);
  }
}

TEST_F(RegistryUtil, RestoringATreeThatWasNotThereDeletesItWhole) {
  auto& r = m_.registry();
  const std::wstring key = L"SOFTWARE\\Obrisk\\Velmoro";
  ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Neighbour", L"Keep", L"1"));
  const RegistryTreeSnapshot snapshot = SnapshotRegistryTree(Hive::kLocalMachine, key);
  EXPECT_FALSE(snapshot.existed);
  ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, key + L"\\Velmoro", L"Version", L"5.2.0.1"));
  EXPECT_TRUE(RestoreRegistryTree(snapshot));
  EXPECT_FALSE(r.KeyExists(Hive::kLocalMachine, key));
  EXPECT_EQ(ReadRegistryString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Neighbour", L"Keep", L""), L"1");
  // The empty path (the hive itself) is never taken.
  EXPECT_FALSE(SnapshotRegistryTree(Hive::kLocalMachine, L"").complete);
  EXPECT_FALSE(RestoreRegistryTree(SnapshotRegistryTree(Hive::kLocalMachine, L"")));
  EXPECT_TRUE(r.KeyExists(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Neighbour"));
}

TEST_F(RegistryUtil, WindowsVersionPredicates) {
  struct Case {
    uint32_t major, minor;
    const wchar_t* build;
    bool win11, win10_or_later, win7;
  };
  const Case cases[] = {
      {10, 0, L"19045", false, true, false}, {10, 0, L"21999", false, true, false},
      {10, 0, L"22000", true, true, false},  {10, 0, L"26100", true, true, false},
      {6, 3, L"9600", false, false, false},  {6, 4, L"9841", false, true, false},
      {6, 1, L"7601", false, false, true},   {11, 0, L"30000", false, true, false},
  };
  const wchar_t* cv = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  // A fresh machine poses as Windows 10 22H2.
  EXPECT_FALSE(IsWindows11());
  EXPECT_TRUE(IsWindows10OrLater());
  for (const auto& c : cases) {
    auto& r = m_.registry();
    r.SetValue(Hive::kLocalMachine, cv, L"CurrentMajorVersionNumber", reg::kRegDword, reg::DwordData(c.major));
    r.SetValue(Hive::kLocalMachine, cv, L"CurrentMinorVersionNumber", reg::kRegDword, reg::DwordData(c.minor));
    r.SetValue(Hive::kLocalMachine, cv, L"CurrentBuildNumber", reg::kRegSz, reg::SzData(c.build));
    const std::string label = std::to_string(c.major) + "." + std::to_string(c.minor);
    EXPECT_EQ(IsWindows11(), c.win11) << label;
    EXPECT_EQ(IsWindows10OrLater(), c.win10_or_later) << label;
    EXPECT_EQ(IsWindows7(), c.win7) << label;
  }
  // A machine that does not tell its version is none of them.
  m_.registry().DeleteValue(Hive::kLocalMachine, cv, L"CurrentMajorVersionNumber");
  EXPECT_FALSE(IsWindows11());
  EXPECT_FALSE(IsWindows10OrLater());
  EXPECT_FALSE(IsWindows7());
}

}  // namespace
