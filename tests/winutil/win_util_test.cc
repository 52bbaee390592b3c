/*
 * Unit tests for the common string, GUID, duration-stamp, system-call and process helpers, mostly
 * written as case tables. WinSystemTest installs a CallLog through SetWinSystem around each test,
 * so the helpers call it instead of the system. NamedStampTest initialises the product paths and
 * reads the current machine's registry directly. The exe-name tests copy a probe binary into a
 * long folder under a temporary machine root, run it through a shell and compare what it prints.
 */
#include "common/win_util.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(UrlEncodeTest, EncodesEverythingButUnreservedBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Letters, digits and "-._~" pass through. Every other byte becomes %XX in upper case, including
  // NUL and bytes above 0x7F. The NUL case is built with an explicit length of 2 because a plain
  // literal would end at the NUL.
  const Case cases[] = {
      {"", ""},
      {"a b/c~", "a%20b%2Fc~"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"\xC3\xA9", "%C3%A9"},  // UTF-8 of a non-ASCII letter: one escape per byte
      {std::string("\0x", 2), "%00x"},
      {"%+&=?", "%25%2B%26%3D%3F"},
      {"\x7F\x80\xFF", "%7F%80%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlEncode(c.in), c.out) << c.in;
}

TEST(ReplaceAllTest, ReplacesEveryOccurrenceWithoutRescanningInsertedText) {
  struct Case {
    std::string source, pattern, replacement, out;
  };
  // For "aaa" with "a" replaced by "aa", scanning resumes after each inserted "aa". That gives
  // three replacements and six letters, not an endless loop.
  const Case cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},  // the replacement contains the pattern: must end
      {"aaaa", "aa", "b", "bb"},
      {"abc", "x", "y", "abc"},
      {"abc", "", "y", "abc"},       // empty pattern: unchanged
      {"a.b.c", ".", "", "abc"},
      {"", "a", "b", ""},
      {"C:/x/y", "/", "\\", "C:\\x\\y"},
  };
  // Each case runs through three overloads: string views, C-string pattern and replacement, and
  // wide strings made by widening each byte. The widening is exact because every case is ASCII.
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceAll(std::string_view(c.source), std::string_view(c.pattern), std::string_view(c.replacement)),
              c.out);
    EXPECT_EQ(ReplaceAll(std::string_view(c.source), c.pattern.c_str(), c.replacement.c_str()), c.out);
    const std::wstring ws(c.source.begin(), c.source.end()), wp(c.pattern.begin(), c.pattern.end()),
        wr(c.replacement.begin(), c.replacement.end()), wo(c.out.begin(), c.out.end());
    EXPECT_EQ(ReplaceAll(ws, wp, wr), wo);
  }
}

TEST(ContainsNoCaseTest, IgnoresOnlyAsciiLetterCase) {
  EXPECT_TRUE(ContainsNoCase(std::wstring(L"C:\\Obrisk\\VelmoroStore.exe"), std::wstring(L"velmorostore")));
  EXPECT_TRUE(ContainsNoCase(std::wstring_view(L"run VELMOROSTORE now"), L"VelmoroStore"));
  EXPECT_TRUE(ContainsNoCase(std::string_view("VelmoroStore"), std::string_view("ROSTO")));
  EXPECT_FALSE(ContainsNoCase(std::string_view("Velmoro"), std::string_view("VelmoroStore")));  // longer needle
  // An empty needle is found in any haystack, the empty one included.
  EXPECT_TRUE(ContainsNoCase(std::string_view(""), std::string_view("")));
  EXPECT_TRUE(ContainsNoCase(std::wstring_view(L"abc"), L""));
  EXPECT_FALSE(ContainsNoCase(std::string_view("abc"), std::string_view("abd")));
  // Letters outside A to Z keep their case.
  EXPECT_FALSE(ContainsNoCase(std::wstring_view(L"\u00C4rger"), L"\u00E4rger"));
  // The UTF-8 forms of the two letters above differ in their second byte, and only ASCII letters
  // are folded, so no match.
  EXPECT_FALSE(ContainsNoCase(std::string_view("\xC3\x84"), std::string_view("\xC3\xA4")));
}

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The expected shape is 8-4-4-4-12: 36 characters, dashes at 8, 13, 18 and 23, and upper-case hex
// elsewhere. ASSERT on the size stops the loop from indexing a string of the wrong length.
void ExpectGuidShape(const std::string& g) {
  ASSERT_EQ(g.size(), 36u) << g;
  for (size_t i = 0; i < g.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(g[i], '-') << g;
    } else {
      EXPECT_TRUE(IsUpperHex(g[i])) << g;
    }
  }
}

TEST(GuidTest, NewGuidsHaveTheGroupedUpperCaseShapeAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string g = NewGuidString();
    ExpectGuidShape(g);
    // Index 14 opens the third group, which carries the version digit. Index 19 opens the fourth,
    // which carries the variant.
    EXPECT_EQ(g[14], '4') << g;                                   // random GUID
    EXPECT_NE(std::string("89AB").find(g[19]), std::string::npos) << g;  // RFC 4122 variant
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(GuidTest, FieldsAreFormattedInOrderAndAFailureGivesZeros) {
  Guid g;
  g.data1 = 0x0123ABCD;
  g.data2 = 0x00EF;
  g.data3 = 0x4A0B;
  g.data4 = {0x8C, 0x01, 0x00, 0xFF, 0x10, 0x20, 0x30, 0x0A};
  // Each field is zero-padded to its width, so data2 0x00EF prints as "00EF". The first two data4
  // bytes form the fourth group and the other six the last.
  EXPECT_EQ(GuidToString(g), "0123ABCD-00EF-4A0B-8C01-00FF1020300A");
  // Although the failing source wrote data1 = 7, the result is all zeros, so a failure discards
  // whatever the source filled in.
  EXPECT_EQ(NewGuidString([](Guid* out) {
              out->data1 = 7;  // a failing source may leave garbage behind
              return false;
            }),
            "00000000-0000-0000-0000-000000000000");
}

// With an empty name there is no key. GetLastTime stays 0 until Update stores the clock's value,
// and it then keeps returning that stored time after the clock moves.
TEST(DurationStampTest, UnnamedStampLivesOnlyInMemory) {
  int64_t now = 1'700'000'000'123;
  DurationStamp stamp(L"", [&] { return now; });
  EXPECT_TRUE(stamp.key().empty());
  EXPECT_EQ(stamp.GetLastTime(), 0);
  EXPECT_TRUE(stamp.Update());
  EXPECT_EQ(stamp.GetLastTime(), 1'700'000'000'123);
  now += 5;
  EXPECT_EQ(stamp.GetLastTime(), 1'700'000'000'123);
}

class NamedStampTest : public ::testing::Test {
 protected:
  // Initialising the product as Velmoro makes stamps resolve to SOFTWARE\Obrisk\Velmoro\Duration.
  void SetUp() override { ProductPaths::GetInstance().Init(L"Velmoro"); }
  platform::reg::Registry& reg() { return platform::Machine::Current().registry(); }
};

TEST_F(NamedStampTest, StoresTheTimeAsAQwordUnderTheDurationKey) {
  const std::wstring name = L"StampStore";
  int64_t now = 1'700'000'000'000;
  DurationStamp stamp(name, [&] { return now; });
  EXPECT_EQ(stamp.key(), L"SOFTWARE\\Obrisk\\Velmoro\\Duration");
  // Without this delete, a value left by an earlier run would make the first GetLastTime nonzero.
  reg().DeleteValue(Hive::kCurrentUser, stamp.key(), name);  // the machine outlives a test run
  EXPECT_EQ(stamp.GetLastTime(), 0);
  ASSERT_TRUE(stamp.Update());
  platform::reg::Value v;
  ASSERT_EQ(reg().QueryValue(Hive::kCurrentUser, stamp.key(), name, &v), platform::reg::kSuccess);
  EXPECT_EQ(v.type, platform::reg::kRegQword);
  // The value is the raw clock reading stored as a QWORD.
  EXPECT_EQ(v.data, platform::reg::QwordData(1'700'000'000'000));
  // A second stamp object of the same name sees the stored time.
  EXPECT_EQ(DurationStamp(name).GetLastTime(), 1'700'000'000'000);
}

TEST_F(NamedStampTest, AValueOfAnotherTypeReadsAsNeverStamped) {
  const std::wstring key = L"SOFTWARE\\Obrisk\\Velmoro\\Duration";
  ASSERT_EQ(reg().CreateKey(Hive::kCurrentUser, key), platform::reg::kSuccess);
  const std::vector<uint8_t> dword{1, 2, 3, 4};
  ASSERT_EQ(reg().SetValue(Hive::kCurrentUser, key, L"StampDword", platform::reg::kRegDword, dword),
            platform::reg::kSuccess);
  // A four-byte DWORD under the stamp's name is not taken as a time and reads as 0.
  EXPECT_EQ(DurationStamp(L"StampDword").GetLastTime(), 0);
}

// Logs each call the helpers make and answers as scripted, so the tests see exactly what
// the helpers ask of the system.
class CallLog : public WinSystem {
 public:
  bool AdjustPrivilege(std::wstring_view name, bool enable) override {
    calls.push_back(L"AdjustPrivilege " + std::wstring(name) + (enable ? L" on" : L" off"));
    return privilege_answer;
  }
  bool StopAndDeleteService(std::wstring_view name) override {
    calls.push_back(L"StopAndDeleteService " + std::wstring(name));
    return service_answer;
  }
  int32_t OpenClipboard() override {
    calls.push_back(L"OpenClipboard");
    return 1;
  }
  void CloseClipboard() override { calls.push_back(L"CloseClipboard"); }
  void GlobalFree(void* memory) override {
    calls.push_back(L"GlobalFree");
    freed.push_back(memory);
  }
  int32_t EmptyClipboard() override {
    calls.push_back(L"EmptyClipboard");
    return 1;
  }
  void* GlobalAlloc(uint32_t, size_t) override {
    calls.push_back(L"GlobalAlloc");
    return nullptr;
  }
  void* GlobalLock(void* memory) override {
    calls.push_back(L"GlobalLock");
    return memory;
  }
  int32_t GlobalUnlock(void*) override {
    calls.push_back(L"GlobalUnlock");
    return 1;
  }
  void* SetClipboardData(uint32_t, void* memory) override {
    calls.push_back(L"SetClipboardData");
    return memory;
  }
  uint32_t GetLastError() override { return 0; }

  bool privilege_answer = true;
  bool service_answer = false;
  std::vector<std::wstring> calls;
  std::vector<void*> freed;
};

class WinSystemTest : public ::testing::Test {
 protected:
  // TearDown clears the hook so no later test calls into this fixture's CallLog after it is gone.
  void SetUp() override { SetWinSystem(&system_); }
  void TearDown() override { SetWinSystem(nullptr); }
  CallLog system_;
};

// Each helper call maps to exactly one AdjustPrivilege. DisablePrivilege produces the same call as
// SetPrivilege(false, ...).
TEST_F(WinSystemTest, PrivilegeHelpersAskTheTokenOnce) {
  SetPrivilege(true, L"SeDebugPrivilege");
  SetPrivilege(false, L"SeShutdownPrivilege");
  DisablePrivilege(L"SeDebugPrivilege");
  EXPECT_EQ(system_.calls, (std::vector<std::wstring>{L"AdjustPrivilege SeDebugPrivilege on",
                                                      L"AdjustPrivilege SeShutdownPrivilege off",
                                                      L"AdjustPrivilege SeDebugPrivilege off"}));
}

// For both answers there is exactly one call, naming GET_VT, and the helper returns the answer
// unchanged.
TEST_F(WinSystemTest, VtServiceRemovalNamesTheProbeServiceAndPassesItsAnswerOn) {
  for (bool existed : {false, true}) {
    system_.calls.clear();
    system_.service_answer = existed;
    EXPECT_EQ(DeleteVtDriverService(), existed);
    EXPECT_EQ(system_.calls, std::vector<std::wstring>{L"StopAndDeleteService GET_VT"});
  }
}

TEST_F(WinSystemTest, ClipboardGuardClosesAndFreesOnlyWhatItHolds) {
  struct Case {
    const char* name;
    int32_t opened;
    bool memory;
    std::vector<std::wstring> calls;
  };
  // On destruction the guard closes the clipboard only when opened is nonzero and frees only a set
  // memory pointer, closing before freeing.
  const Case cases[] = {
      {"open with memory", 1, true, {L"CloseClipboard", L"GlobalFree"}},
      {"open without memory", 1, false, {L"CloseClipboard"}},
      {"memory only", 0, true, {L"GlobalFree"}},
      {"unarmed", 0, false, {}},
  };
  // block only supplies an address to compare against what GlobalFree received.
  int block = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    system_.calls.clear();
    system_.freed.clear();
    {
      base::clipboard::ClipboardGuard guard;
      guard.opened = c.opened;
      if (c.memory) guard.memory = &block;
    }
    EXPECT_EQ(system_.calls, c.calls);
    EXPECT_EQ(system_.freed, c.memory ? std::vector<void*>{&block} : std::vector<void*>{});
  }
}

// The default implementation answers as a machine with the services and privileges it was given.
TEST(RecordingWinSystemTest, AnswersLikeTheMachineItDescribes) {
  // Deleting a service succeeds only for one that was added and not yet deleted; privileges report
  // their last adjusted state.
  RecordingWinSystem machine;
  EXPECT_FALSE(machine.StopAndDeleteService(L"GET_VT"));
  machine.AddService(L"GET_VT");
  EXPECT_TRUE(machine.StopAndDeleteService(L"GET_VT"));
  EXPECT_FALSE(machine.HasService(L"GET_VT"));
  EXPECT_FALSE(machine.StopAndDeleteService(L"GET_VT"));  // deleted once
  machine.AdjustPrivilege(L"SeDebugPrivilege", true);
  EXPECT_TRUE(machine.PrivilegeEnabled(L"SeDebugPrivilege"));
  machine.AdjustPrivilege(L"SeDebugPrivilege", false);
  EXPECT_FALSE(machine.PrivilegeEnabled(L"SeDebugPrivilege"));
  EXPECT_NE(machine.OpenClipboard(), 0);
  EXPECT_TRUE(machine.clipboard_open());
  machine.CloseClipboard();
  EXPECT_FALSE(machine.clipboard_open());
}

TEST(ClipboardExceptionTest, CarriesMessageAndCodeThroughCopies) {
  try {
    throw base::clipboard::ClipboardException("OpenClipboard fail", 5);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "OpenClipboard fail");
    // A reference dynamic_cast throws std::bad_cast if the caught object is not a
    // ClipboardException.
    const auto& ce = dynamic_cast<const base::clipboard::ClipboardException&>(e);
    const base::clipboard::ClipboardException copy(ce);
    EXPECT_STREQ(copy.what(), "OpenClipboard fail");
    EXPECT_EQ(copy.error_code, 5u);
  }
}

// Runs a copy of the probe at C:\<folders>\<name> of a fresh machine; returns what it printed.
std::string ExeNameOfCopyAt(const std::wstring& windows_folder, const std::wstring& name) {
  testing_support::TempDir root;
  // The host folder is the C drive folder of a fresh machine root. The "C:\" prefix is dropped,
  // backslashes become slashes, and each wide character is narrowed, so the folder must be ASCII.
  std::string host_folder = platform::DriveFolder(platform::Machine(root.path()), L'C').string() + "/";
  for (wchar_t c : windows_folder.substr(3)) host_folder += c == L'\\' ? '/' : static_cast<char>(c);
  std::filesystem::create_directories(host_folder);
  const std::string copy = host_folder + "/" + platform::WideToUtf8(name);
  std::filesystem::copy_file(VELMORO_EXE_NAME_PROBE, copy);
  // VELMORO_MACHINE_ROOT points the probe at the temporary machine, so it sees its own path as the
  // Windows-style one built here.
  const std::string command = "VELMORO_MACHINE_ROOT='" + root.path().string() + "' '" + copy + "'";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return "(not started)";
  std::string printed;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) printed.append(buffer, n);
  ::pclose(out);
  return printed;
}

TEST(ProcessFactsTest, ExeNameComesFromAPathCutAt259Characters) {
  // "C:\" and four folders of 60 characters each: 247 characters before the name.
  std::wstring folder = L"C:\\";
  // The folder has 3 + 4 × 60 + 3 separators = 246 characters, plus the backslash before the name
  // gives 247.
  for (int i = 0; i < 4; ++i) folder += std::wstring(60, static_cast<wchar_t>(L'a' + i)) + (i < 3 ? L"\\" : L"");
  ASSERT_EQ(folder.size() + 1, 247u);
  struct Case {
    std::wstring name;
    std::string expected;
  };
  // "probe_name_12.exe" has 17 characters, so 247 + 17 = 264. Keeping 259 cuts the last 5 and
  // leaves "probe_name_1"; that 12-character name alone totals exactly 259.
  const Case cases[] = {
      {L"probe.exe", "probe.exe"},
      {L"probe_name_12.exe", "probe_name_1"},   // 264 characters: the last 5 are cut
      {L"probe_name_1", "probe_name_1"},        // exactly 259 characters: kept whole
      {L"probe_name_12", "probe_name_1"},       // 260: one cut
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.name));
    EXPECT_EQ(ExeNameOfCopyAt(folder, c.name), c.expected);
  }
}

TEST(ProcessFactsTest, ExeNameIsTheLastPathComponent) {
  EXPECT_EQ(GetCurrentExeName(), platform::ExecutableFileName());
  EXPECT_EQ(GetCurrentExeName(), L"win_util_test");
  EXPECT_EQ(IsProcessElevated(), platform::IsElevated());
  // The override forces the answer either way; resetting it to nullopt lets later tests see the
  // real elevation again.
  platform::SetElevatedOverride(true);
  EXPECT_TRUE(IsProcessElevated());
  platform::SetElevatedOverride(false);
  EXPECT_FALSE(IsProcessElevated());
  platform::SetElevatedOverride(std::nullopt);
}

}  // namespace
