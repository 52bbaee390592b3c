/*
 * Tests a registry emulation kept in one SQLite file inside a temp directory. Values keep their
 * exact bytes, and names match regardless of case while keeping the spelling they were stored
 * with. The tests also cover Windows limits on keys and sharing one file across fork and several
 * Registry objects. Most of them cover the journal: StartJournal records prior states under its
 * roots and exports the run's name in kJournalEnv. RollBackJournal restores only what the run
 * changed, and EndJournal keeps every write. Journal tests unset that variable at their end so
 * later tests start with no run name.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tests/support/temp_dir.h"

using namespace platform::reg;

namespace {

// Every test gets a fresh temp directory and a Registry on a new file in it. dir_ is declared
// first, so it is constructed before reg_ reads its path.
class RegistryTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  Registry reg_{dir_.path() / "registry.db"};
};

// Writes one value of each kind, then reads all of them back and compares type and bytes exactly.
// The store must not trim, pad or reinterpret data, including an empty value and the default value
// with an empty name.
TEST_F(RegistryTest, TypedValuesRoundTripAsRawBytes) {
  const std::wstring key = L"SOFTWARE\\Obrisk\\Velmoro";
  ASSERT_EQ(reg_.CreateKey(Hive::kLocalMachine, key), kSuccess);
  struct Case {
    const wchar_t* name;
    uint32_t type;
    std::vector<uint8_t> data;
  } cases[] = {
      {L"Sz", kRegSz, SzData(L"C:\\Program Files\\x")},
      {L"Expand", kRegExpandSz, SzData(L"%TEMP%\\y")},
      {L"Dword", kRegDword, DwordData(0x01020304)},
      {L"Qword", kRegQword, QwordData(0x1122334455667788ull)},
      {L"OddSz", kRegSz, {0x41, 0x00, 0x42}},  // odd size, no NUL: kept exactly
      {L"Empty", kRegBinary, {}},
      {L"", kRegSz, SzData(L"default value")},
  };
  for (const auto& c : cases) ASSERT_EQ(reg_.SetValue(Hive::kLocalMachine, key, c.name, c.type, c.data), kSuccess);
  for (const auto& c : cases) {
    Value v;
    ASSERT_EQ(reg_.QueryValue(Hive::kLocalMachine, key, c.name, &v), kSuccess) << c.name;
    EXPECT_EQ(v.type, c.type) << c.name;
    EXPECT_EQ(v.data, c.data) << c.name;
  }
  // SzData is UTF-16LE with a two-byte terminator, so "AB" becomes six bytes. QwordData is eight
  // little-endian bytes.
  EXPECT_EQ(SzData(L"AB"), (std::vector<uint8_t>{0x41, 0, 0x42, 0, 0, 0}));
  EXPECT_EQ(QwordData(1), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
}

// Lookups ignore case, but the key and value keep the spelling they were first created with, as
// the read-back name and the subkey listing show.
TEST_F(RegistryTest, KeysAndValueNamesIgnoreCaseButKeepTheirSpelling) {
  ASSERT_EQ(reg_.CreateKey(Hive::kCurrentUser, L"Software\\Obrisk\\Velmoro"), kSuccess);
  ASSERT_EQ(reg_.SetValue(Hive::kCurrentUser, L"SOFTWARE\\OBRISK\\VELMORO", L"Version", kRegSz, SzData(L"1")), kSuccess);
  Value v;
  EXPECT_EQ(reg_.QueryValue(Hive::kCurrentUser, L"software\\obrisk\\velmoro", L"VERSION", &v), kSuccess);
  EXPECT_EQ(v.name, L"Version");
  // A second spelling updates the same value instead of adding one.
  ASSERT_EQ(reg_.SetValue(Hive::kCurrentUser, L"Software\\Obrisk\\Velmoro", L"version", kRegQword, QwordData(2)), kSuccess);
  // Only one value comes back, and its type is now QWORD, so the second spelling replaced the type
  // and data of the existing value.
  std::vector<Value> values;
  ASSERT_EQ(reg_.EnumValues(Hive::kCurrentUser, L"Software\\Obrisk\\Velmoro", &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].type, kRegQword);
  std::vector<std::wstring> subs;
  // Lists only direct children, so Velmoro does not appear under "software". The child comes back
  // in the spelling CreateKey used.
  ASSERT_EQ(reg_.EnumSubKeys(Hive::kCurrentUser, L"software", &subs), kSuccess);
  EXPECT_EQ(subs, std::vector<std::wstring>{L"Obrisk"});
  // Hives are separate.
  EXPECT_FALSE(reg_.KeyExists(Hive::kLocalMachine, L"Software\\Obrisk"));
}

// Every operation on an absent key reports kFileNotFound. SetValue does not create its key, so
// CreateKey must come first.
TEST_F(RegistryTest, MissingKeysAndValues) {
  Value v;
  EXPECT_EQ(reg_.QueryValue(Hive::kLocalMachine, L"SOFTWARE\\Nope", L"x", &v), kFileNotFound);
  EXPECT_EQ(reg_.SetValue(Hive::kLocalMachine, L"SOFTWARE\\Nope", L"x", kRegSz, SzData(L"")), kFileNotFound);
  EXPECT_EQ(reg_.DeleteValue(Hive::kLocalMachine, L"SOFTWARE\\Nope", L"x"), kFileNotFound);
  EXPECT_EQ(reg_.DeleteTree(Hive::kLocalMachine, L"SOFTWARE\\Nope"), kFileNotFound);
  std::vector<std::wstring> subs;
  EXPECT_EQ(reg_.EnumSubKeys(Hive::kLocalMachine, L"SOFTWARE\\Nope", &subs), kFileNotFound);
}

TEST_F(RegistryTest, DeleteTreeRemovesNestedKeysOnly) {
  const Hive h = Hive::kLocalMachine;
  // A\\B_, A\\Bx and A\\% share the leading characters of A\\B, including the LIKE wildcard
  // characters _ and %. Only whole path segments below A\\B may go.
  for (const wchar_t* k : {L"A\\B\\C\\D", L"A\\B\\E", L"A\\B_", L"A\\Bx", L"A\\%"}) ASSERT_EQ(reg_.CreateKey(h, k), kSuccess);
  ASSERT_EQ(reg_.SetValue(h, L"A\\B\\C", L"v", kRegDword, DwordData(1)), kSuccess);
  ASSERT_EQ(reg_.SetValue(h, L"A\\Bx", L"v", kRegDword, DwordData(1)), kSuccess);
  // Deleted through a lower-case spelling, so subtree matching ignores case too.
  ASSERT_EQ(reg_.DeleteTree(h, L"a\\b"), kSuccess);
  EXPECT_FALSE(reg_.KeyExists(h, L"A\\B"));
  EXPECT_FALSE(reg_.KeyExists(h, L"A\\B\\C\\D"));
  // A null out-pointer is accepted when only the result code matters.
  EXPECT_EQ(reg_.QueryValue(h, L"A\\B\\C", L"v", nullptr), kFileNotFound);
  // Siblings that share the prefix survive, whatever characters they hold.
  EXPECT_TRUE(reg_.KeyExists(h, L"A\\B_"));
  EXPECT_TRUE(reg_.KeyExists(h, L"A\\%"));
  EXPECT_EQ(reg_.QueryValue(h, L"A\\Bx", L"v", nullptr), kSuccess);
  // Re-creating the deleted key starts empty.
  ASSERT_EQ(reg_.CreateKey(h, L"A\\B"), kSuccess);
  std::vector<std::wstring> subs;
  ASSERT_EQ(reg_.EnumSubKeys(h, L"A\\B", &subs), kSuccess);
  EXPECT_TRUE(subs.empty());
}

TEST_F(RegistryTest, DeleteTreeRemovesSubKeysOfKeysWithNonAsciiNames) {
  const Hive h = Hive::kCurrentUser;
  // Names whose UTF-8 form is longer than their character count.
  for (const wchar_t* k : {L"Software\\\u5e94\u7528\\Sub\\Deep", L"Software\\\u5e94\u7528\\Other",
                           L"Software\\Caf\u00e9\\x", L"Software\\\u5e94\u7528x"}) {
    // The deleted keys and a sibling whose name only adds one character after theirs must be told
    // apart on the stored form.
    ASSERT_EQ(reg_.CreateKey(h, k), kSuccess);
  }
  ASSERT_EQ(reg_.SetValue(h, L"Software\\\u5e94\u7528\\Sub", L"v", kRegDword, DwordData(1)), kSuccess);
  ASSERT_EQ(reg_.DeleteTree(h, L"Software\\\u5e94\u7528"), kSuccess);
  ASSERT_EQ(reg_.DeleteTree(h, L"Software\\Caf\u00e9"), kSuccess);
  EXPECT_FALSE(reg_.KeyExists(h, L"Software\\\u5e94\u7528\\Sub"));
  EXPECT_FALSE(reg_.KeyExists(h, L"Software\\\u5e94\u7528\\Sub\\Deep"));
  EXPECT_FALSE(reg_.KeyExists(h, L"Software\\\u5e94\u7528\\Other"));
  EXPECT_FALSE(reg_.KeyExists(h, L"Software\\Caf\u00e9\\x"));
  EXPECT_EQ(reg_.QueryValue(h, L"Software\\\u5e94\u7528\\Sub", L"v", nullptr), kFileNotFound);
  EXPECT_TRUE(reg_.KeyExists(h, L"Software\\\u5e94\u7528x"));
  std::vector<std::wstring> subs;
  ASSERT_EQ(reg_.EnumSubKeys(h, L"Software", &subs), kSuccess);
  // Only the suffixed sibling remains, so both deleted keys went along with their descendants.
  EXPECT_EQ(subs, std::vector<std::wstring>{L"\u5e94\u7528x"});
}

TEST_F(RegistryTest, AHiveItselfIsNeverDeleted) {
  const Hive h = Hive::kLocalMachine;
  ASSERT_EQ(reg_.CreateKey(h, L"Software\\Keep"), kSuccess);
  ASSERT_EQ(reg_.SetValue(h, L"Software\\Keep", L"v", kRegDword, DwordData(1)), kSuccess);
  // An empty path, one separator and several separators all name the hive root. Each is refused
  // with kAccessDenied, and the value below survives every attempt.
  for (const wchar_t* root : {L"", L"\\", L"\\\\\\"}) {
    EXPECT_EQ(reg_.DeleteTree(h, root), kAccessDenied);
    EXPECT_EQ(reg_.QueryValue(h, L"Software\\Keep", L"v", nullptr), kSuccess);
  }
}

TEST_F(RegistryTest, KeysWindowsCannotHoldAreRefused) {
  using namespace std::string_literals;
  const Hive h = Hive::kCurrentUser;
  // A key segment may hold 255 characters but not 256, and a path may be 512 levels deep but not
  // 513.
  const std::wstring c255(255, L'k');
  std::wstring deep512, deep513;
  // Builds d\\d\\…\\d with 512 segments and a separator before every segment but the first, so
  // deep512 is 1023 characters long.
  for (int i = 0; i < 512; ++i) deep512 += (i ? L"\\" : L"") + std::wstring(L"d");
  deep513 = deep512 + L"\\d";
  struct Case {
    std::wstring key;
    bool valid;
  } cases[] = {
      {L"A\\" + c255, true},
      {L"A\\" + c255 + L"k", false},
      {deep512, true},
      {deep513, false},
      {L"A\0B"s, false},
      {L"A\\\0"s, false},
      {L"\0"s, false},
  };
  for (const auto& c : cases) {
    // Labels each case by its length, since the keys may hold NULs and are too long to print
    // usefully.
    const std::string label = std::to_string(c.key.size()) + " chars";
    EXPECT_EQ(reg_.CreateKey(h, c.key), c.valid ? kSuccess : kInvalidParameter) << label;
    // KeyExists agrees with CreateKey, so a refused key never appears to exist.
    EXPECT_EQ(reg_.KeyExists(h, c.key), c.valid) << label;
    if (!c.valid) {
      EXPECT_EQ(reg_.SetValue(h, c.key, L"v", kRegDword, DwordData(1)), kInvalidParameter) << label;
      EXPECT_EQ(reg_.DeleteTree(h, c.key), kInvalidParameter) << label;
      std::vector<std::wstring> subs;
      EXPECT_EQ(reg_.EnumSubKeys(h, c.key, &subs), kInvalidParameter) << label;
    }
  }
  // Nothing of the refused keys was stored, not even the part before a NUL.
  EXPECT_FALSE(reg_.KeyExists(h, L"A\\" + c255 + L"k"));
  std::vector<std::wstring> top;
  // Only A, from the 255-character case, and d, from deep512, exist at top level. "A\0B" stored
  // nothing, though "A" alone would be valid.
  ASSERT_EQ(reg_.EnumSubKeys(h, L"", &top), kSuccess);
  EXPECT_EQ(top, (std::vector<std::wstring>{L"A", L"d"}));
  // A value name with an embedded NUL is refused as well.
  EXPECT_EQ(reg_.SetValue(h, L"A", L"v\0w"s, kRegDword, DwordData(1)), kInvalidParameter);

  // The deepest tree Windows allows goes in one delete, values and all.
  ASSERT_EQ(reg_.SetValue(h, deep512, L"leaf", kRegDword, DwordData(7)), kSuccess);
  // Deleting at the second level removes 511 nested keys and the leaf value in one call. The
  // first-level d stays, now with no children.
  ASSERT_EQ(reg_.DeleteTree(h, L"d\\d"), kSuccess);
  EXPECT_TRUE(reg_.KeyExists(h, L"d"));
  EXPECT_FALSE(reg_.KeyExists(h, L"d\\d"));
  EXPECT_FALSE(reg_.KeyExists(h, deep512));
  EXPECT_EQ(reg_.QueryValue(h, deep512, L"leaf", nullptr), kFileNotFound);
  std::vector<std::wstring> subs;
  ASSERT_EQ(reg_.EnumSubKeys(h, L"d", &subs), kSuccess);
  EXPECT_TRUE(subs.empty());
}

TEST_F(RegistryTest, ForkedChildSeesParentWritesAndParentSeesChildWrites) {
  ASSERT_EQ(reg_.CreateKey(Hive::kLocalMachine, L"K"), kSuccess);
  ASSERT_EQ(reg_.SetValue(Hive::kLocalMachine, L"K", L"parent", kRegQword, QwordData(7)), kSuccess);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reuses the object it inherited: it must reopen its own connection.
    Value v;
    int rc = 0;
    if (reg_.QueryValue(Hive::kLocalMachine, L"K", L"parent", &v) != kSuccess || v.data != QwordData(7)) rc = 1;
    for (int i = 0; i < 50 && rc == 0; ++i)
      if (reg_.SetValue(Hive::kLocalMachine, L"K", L"child" + std::to_wstring(i), kRegDword, DwordData(i)) != kSuccess) rc = 2;
    // _exit skips atexit handlers and static destructors, so the child does not run the test
    // framework's shutdown.
    _exit(rc);
  }
  // Meanwhile the parent keeps writing to the same file.
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(reg_.SetValue(Hive::kLocalMachine, L"K", L"p" + std::to_wstring(i), kRegDword, DwordData(i)), kSuccess);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<Value> values;
  ASSERT_EQ(reg_.EnumValues(Hive::kLocalMachine, L"K", &values), kSuccess);
  // One parent value plus 50 from each process makes 101, so no write from either side was lost.
  EXPECT_EQ(values.size(), 101u);
}

TEST_F(RegistryTest, AJournalUndoesItsOwnWritesAndNoOneElses) {
  const Hive h = Hive::kLocalMachine;
  // Another writer on the same file, opened before the journal names itself to children.
  Registry other(dir_.path() / "registry.db");
  // ASSERT inside a void lambda only returns from the lambda, so a failure is recorded but the
  // test body continues.
  auto put = [](Registry& r, const std::wstring& key, const std::wstring& name, uint32_t v) {
    ASSERT_EQ(r.CreateKey(Hive::kLocalMachine, key), kSuccess);
    ASSERT_EQ(r.SetValue(Hive::kLocalMachine, key, name, kRegDword, DwordData(v)), kSuccess);
  };
  auto get = [&](const std::wstring& key, const std::wstring& name) -> std::optional<uint32_t> {
    Value v;
    if (other.QueryValue(h, key, name, &v) != kSuccess || v.data.size() != 4) return std::nullopt;
    // Reassembles a little-endian DWORD: bytes 0A 00 00 00 give 10.
    return v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (v.data[3] << 24);
  };
  put(reg_, L"P", L"overwritten", 1);
  put(reg_, L"P", L"deleted", 2);
  put(reg_, L"P", L"theirs", 3);
  put(reg_, L"P\\Tree\\Leaf", L"x", 4);
  put(reg_, L"Outside", L"y", 5);

  // The root is spelled "p" while the writes use "P", so roots also match regardless of case.
  ASSERT_EQ(reg_.StartJournal({{h, L"p"}}), kSuccess);
  // Programs started from now on record into the same journal.
  ASSERT_NE(std::getenv(Registry::kJournalEnv), nullptr);
  put(reg_, L"P", L"overwritten", 10);
  put(reg_, L"P", L"overwritten", 11);  // a second write keeps the first prior state
  ASSERT_EQ(reg_.DeleteValue(h, L"P", L"deleted"), kSuccess);
  put(reg_, L"P", L"added", 12);
  put(reg_, L"P\\Made\\Deeper", L"z", 13);
  // The deleted subtree is recorded, so rollback recreates P\\Tree\\Leaf with x back at 4.
  ASSERT_EQ(reg_.DeleteTree(h, L"P\\Tree"), kSuccess);
  // Outside is not below the root, so this write is never undone.
  put(reg_, L"Outside", L"y", 50);
  // Meanwhile another program changes one value and adds one in a key the run made.
  put(other, L"P", L"theirs", 30);
  // P\\Made exists only because the run made it, but another program's value now lives in it.
  put(other, L"P\\Made", L"their_setting", 31);

  ASSERT_EQ(reg_.RollBackJournal(), kSuccess);
  EXPECT_EQ(get(L"P", L"overwritten"), 1u);
  EXPECT_EQ(get(L"P", L"deleted"), 2u);
  EXPECT_EQ(get(L"P", L"added"), std::nullopt);
  EXPECT_EQ(get(L"P\\Tree\\Leaf", L"x"), 4u);
  // Deeper was made by the run and used by no one else, so it is removed.
  EXPECT_FALSE(other.KeyExists(h, L"P\\Made\\Deeper"));
  // Not the run's: kept, with the key the run made that now holds it.
  EXPECT_EQ(get(L"P", L"theirs"), 30u);
  EXPECT_EQ(get(L"P\\Made", L"their_setting"), 31u);
  EXPECT_TRUE(other.KeyExists(h, L"P\\Made"));
  EXPECT_EQ(get(L"Outside", L"y"), 50u);
  // Ended: nothing more to undo, and later writes stay.
  EXPECT_EQ(reg_.RollBackJournal(), kFileNotFound);
  put(reg_, L"P", L"later", 7);
  reg_.EndJournal();
  EXPECT_EQ(get(L"P", L"later"), 7u);
  ::unsetenv(Registry::kJournalEnv);
}

TEST_F(RegistryTest, AnEndedJournalKeepsEveryWrite) {
  const Hive h = Hive::kCurrentUser;
  ASSERT_EQ(reg_.StartJournal({{h, L"P"}}), kSuccess);
  ASSERT_EQ(reg_.CreateKey(h, L"P\\K"), kSuccess);
  ASSERT_EQ(reg_.SetValue(h, L"P\\K", L"v", kRegDword, DwordData(1)), kSuccess);
  reg_.EndJournal();
  EXPECT_EQ(reg_.RollBackJournal(), kFileNotFound);
  EXPECT_EQ(reg_.QueryValue(h, L"P\\K", L"v", nullptr), kSuccess);
  ::unsetenv(Registry::kJournalEnv);
}

// sqlite3's answer for `sql` on the registry file.
std::string Rows(const std::filesystem::path& file, const std::string& sql) {
  // Runs the sqlite3 command-line tool with the file and the SQL shell-quoted, and collects all of
  // its stdout. If popen fails the result is empty. Each result row ends in a newline, which the
  // expected strings below include.
  const std::string cmd = "sqlite3 " + testing_support::ShellQuote(file.string()) + " " + testing_support::ShellQuote(sql);
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) ::pclose(p);
  return out;
}

// Each case sets P\\v, lets the run write 10 or delete it, then lets another program act. Rollback
// restores the prior state only if the value still matches what the run left. Otherwise it keeps
// the current state and reports the value in kept. The last case rewrites the run's own bytes,
// which counts as untouched, so 1 comes back.
TEST_F(RegistryTest, ARollbackLeavesAValueAnotherProgramChangedAfterTheRun) {
  const Hive h = Hive::kLocalMachine;
  Registry other(dir_.path() / "registry.db");
  struct Case {
    const char* what;
    std::optional<uint32_t> before;  // the value before the run
    bool run_deletes;                // else the run writes 10
    std::function<void()> other_writes;
    std::optional<uint32_t> after;  // after the rollback
    bool kept;                      // reported as left alone
  };
  const std::wstring k = L"P";
  // set(v) builds the other_writes action. v is captured by value so each case keeps its number,
  // while other, h and k are captured by reference and outlive the loop.
  auto set = [&](uint32_t v) { return [&, v] { ASSERT_EQ(other.SetValue(h, k, L"v", kRegDword, DwordData(v)), kSuccess); }; };
  auto del = [&] { ASSERT_EQ(other.DeleteValue(h, k, L"v"), kSuccess); };
  const Case cases[] = {
      {"nobody else wrote: restored", 1, false, [] {}, 1u, false},
      {"nobody else wrote, a value the run made: removed", std::nullopt, false, [] {}, std::nullopt, false},
      {"another value written over the run's", 1, false, set(20), 20u, true},
      {"another value over a value the run made", std::nullopt, false, set(20), 20u, true},
      {"removed by another program", 1, false, del, std::nullopt, true},
      {"made again after the run deleted it", 1, true, set(20), 20u, true},
      {"the run deleted it and nobody else wrote", 1, true, [] {}, 1u, false},
      {"the very bytes the run wrote", 1, false, set(10), 1u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The result is ignored because P does not exist on the first pass.
    reg_.DeleteTree(h, k);  // the case before's key, if any
    ASSERT_EQ(reg_.CreateKey(h, k), kSuccess);
    if (c.before) ASSERT_EQ(reg_.SetValue(h, k, L"v", kRegDword, DwordData(*c.before)), kSuccess);
    // A fresh journal for each case, since the previous case's rollback ended the one before.
    ASSERT_EQ(reg_.StartJournal({{h, k}}), kSuccess);
    if (c.run_deletes) {
      ASSERT_EQ(reg_.DeleteValue(h, k, L"v"), kSuccess);
    } else {
      ASSERT_EQ(reg_.SetValue(h, k, L"v", kRegDword, DwordData(10)), kSuccess);
    }
    c.other_writes();
    std::vector<std::wstring> kept;
    ASSERT_EQ(reg_.RollBackJournal(&kept), kSuccess);
    Value v;
    if (c.after) {
      ASSERT_EQ(other.QueryValue(h, k, L"v", &v), kSuccess);
      EXPECT_EQ(v.data, DwordData(*c.after));
    } else {
      EXPECT_EQ(other.QueryValue(h, k, L"v", &v), kFileNotFound);
    }
    // kept names the value by its full hive name, key and value name.
    EXPECT_EQ(kept, c.kept ? std::vector<std::wstring>{L"HKEY_LOCAL_MACHINE\\P\\v"} : std::vector<std::wstring>{});
  }
  ::unsetenv(Registry::kJournalEnv);
}

// A run may have created the root's parents. Rollback removes them while they stay empty and stops
// at one that existed before or now holds another program's key. The same root in the other hive
// is never written, so nothing may appear there.
TEST_F(RegistryTest, ARollbackRemovesTheParentsOfTheRootsItMadeWhenTheyStayEmpty) {
  const Hive h = Hive::kCurrentUser;
  struct Case {
    const char* what;
    std::vector<std::wstring> before;  // keys there before the run
    std::wstring other;                // a key another program makes during the run
    std::vector<std::wstring> stay, gone;
  };
  const Case cases[] = {
      {"none there", {}, L"", {}, {L"A", L"A\\B", L"A\\B\\Root"}},
      {"the grandparent there", {L"A"}, L"", {L"A"}, {L"A\\B"}},
      {"another program's key beside the root", {}, L"A\\B\\Theirs", {L"A", L"A\\B", L"A\\B\\Theirs"},
       {L"A\\B\\Root"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left under A.
    if (reg_.KeyExists(h, L"A")) ASSERT_EQ(reg_.DeleteTree(h, L"A"), kSuccess);
    for (const auto& key : c.before) ASSERT_EQ(reg_.CreateKey(h, key), kSuccess);
    // A second Registry on the same file plays the other program and does every check read.
    Registry other(dir_.path() / "registry.db");
    ASSERT_EQ(reg_.StartJournal({{h, L"A\\B\\Root"}, {Hive::kLocalMachine, L"A\\B\\Root"}}), kSuccess);
    ASSERT_EQ(reg_.CreateKey(h, L"A\\B\\Root\\K"), kSuccess);
    ASSERT_EQ(reg_.SetValue(h, L"A\\B\\Root\\K", L"v", kRegDword, DwordData(1)), kSuccess);
    if (!c.other.empty()) ASSERT_EQ(other.CreateKey(h, c.other), kSuccess);
    ASSERT_EQ(reg_.RollBackJournal(), kSuccess);
    for (const auto& key : c.stay) EXPECT_TRUE(other.KeyExists(h, key)) << platform::WideToUtf8(key);
    for (const auto& key : c.gone) EXPECT_FALSE(other.KeyExists(h, key)) << platform::WideToUtf8(key);
    // A key above a root of another hive is no key of this one.
    EXPECT_FALSE(other.KeyExists(Hive::kLocalMachine, L"A"));
  }
  ::unsetenv(Registry::kJournalEnv);
}

// A process's journal outlives it when it is killed. Another process that inherited its
// name records nothing into it once the owner is gone, and the next run drops it unreplayed.
TEST_F(RegistryTest, AJournalWhoseOwnerIsGoneIsDroppedAndNotWrittenTo) {
  const Hive h = Hive::kLocalMachine;
  const std::filesystem::path file = dir_.path() / "registry.db";
  ASSERT_EQ(reg_.CreateKey(h, L"P"), kSuccess);
  // The child journals P, writes once and exits without EndJournal, leaving its rows in the file.
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    Registry r(file);
    if (r.StartJournal({{h, L"P"}}) != kSuccess) ::_exit(1);
    if (r.SetValue(h, L"P", L"owners", kRegDword, DwordData(1)) != kSuccess) ::_exit(2);
    ::_exit(0);  // killed, as far as the journal knows: never ended
  }
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The dead run's name as sqlite3 prints it, ending in a newline. One entry and one root row
  // remain.
  const std::string run = Rows(file, "SELECT run FROM journal_roots;");
  ASSERT_FALSE(run.empty());
  const std::string rows = "SELECT count(*) FROM journal; SELECT count(*) FROM journal_roots;";
  ASSERT_EQ(Rows(file, rows), "1\n1\n");

  // A program that inherited the journal's name writes, unrecorded.
  ::setenv(Registry::kJournalEnv, run.substr(0, run.size() - 1).c_str(), 1);
  {
    // The name is exported without its newline, as a child of the dead run would have inherited
    // it. The heir's writes succeed but add nothing to the journal because its owner is gone.
    Registry heir(file);
    ASSERT_EQ(heir.SetValue(h, L"P", L"heirs", kRegDword, DwordData(2)), kSuccess);
    ASSERT_EQ(heir.CreateKey(h, L"P\\Heirs"), kSuccess);
  }
  ::unsetenv(Registry::kJournalEnv);
  EXPECT_EQ(Rows(file, rows), "1\n1\n");

  // The next run drops it: the dead run's write stays.
  ASSERT_EQ(reg_.StartJournal({{h, L"Q"}}), kSuccess);
  // Starting a new journal purged the dead run's entries without replaying them. Only the new
  // run's own root row is left.
  EXPECT_EQ(Rows(file, "SELECT count(*) FROM journal WHERE run<>(SELECT run FROM journal_owners);"
                       " SELECT count(*) FROM journal_roots;"),
            "0\n1\n");
  // Neither the dead run's write nor the heir's was undone.
  EXPECT_EQ(reg_.QueryValue(h, L"P", L"owners", nullptr), kSuccess);
  EXPECT_EQ(reg_.QueryValue(h, L"P", L"heirs", nullptr), kSuccess);
  reg_.EndJournal();
  // EndJournal clears the run's entries, roots and owner row.
  EXPECT_EQ(Rows(file, rows + " SELECT count(*) FROM journal_owners;"), "0\n0\n0\n");
  ::unsetenv(Registry::kJournalEnv);
}

// A live owner's journal is another run's: kept, and its heirs record into it.
TEST_F(RegistryTest, ALiveOwnersJournalIsKeptAndItsHeirsRecordIntoIt) {
  const Hive h = Hive::kLocalMachine;
  const std::filesystem::path file = dir_.path() / "registry.db";
  ASSERT_EQ(reg_.CreateKey(h, L"P"), kSuccess);
  ASSERT_EQ(reg_.StartJournal({{h, L"P"}}), kSuccess);
  // The exported name is the text stored in the run column, which the queries below match on.
  const std::string run = std::getenv(Registry::kJournalEnv);
  {
    // Opened after StartJournal, so it reads the run's name from kJournalEnv and records into that
    // journal.
    Registry heir(file);  // as a setup started by the run opens it
    ASSERT_EQ(heir.SetValue(h, L"P", L"heirs", kRegDword, DwordData(2)), kSuccess);
  }
  EXPECT_EQ(Rows(file, "SELECT count(*) FROM journal WHERE run='" + run + "';"), "1\n");
  // Another run starting meanwhile keeps it.
  Registry second(file);
  // second finds the first run's owner alive and keeps its roots.
  ASSERT_EQ(second.StartJournal({{h, L"Q"}}), kSuccess);
  EXPECT_EQ(Rows(file, "SELECT count(*) FROM journal_roots WHERE run='" + run + "';"), "1\n");
  ASSERT_EQ(reg_.RollBackJournal(), kSuccess);
  // The heir's recorded write is undone as the run's own.
  EXPECT_EQ(reg_.QueryValue(h, L"P", L"heirs", nullptr), kFileNotFound);
  second.EndJournal();
  ::unsetenv(Registry::kJournalEnv);
}

TEST(RegistryNames, HivesTypesAndFullKeys) {
  Hive h;
  std::wstring key;
  // Short and long hive names are accepted regardless of case. Repeated separators collapse and a
  // trailing one is dropped, while a hive alone gives an empty key. An unknown hive fails, and
  // type names convert both ways regardless of case.
  ASSERT_TRUE(SplitFullKey(L"HKLM\\SOFTWARE\\\\Obrisk\\", &h, &key));
  EXPECT_EQ(h, Hive::kLocalMachine);
  EXPECT_EQ(key, L"SOFTWARE\\Obrisk");
  ASSERT_TRUE(SplitFullKey(L"hkey_current_user", &h, &key));
  EXPECT_EQ(h, Hive::kCurrentUser);
  EXPECT_EQ(key, L"");
  EXPECT_FALSE(SplitFullKey(L"HKXX\\a", &h, &key));
  EXPECT_EQ(ParseTypeName(L"reg_qword"), kRegQword);
  EXPECT_EQ(TypeName(kRegExpandSz), L"REG_EXPAND_SZ");
}

}  // namespace
