// The device-identity library through the stand-in library of tamsil_stub.c. The id is
// cached per process, so each case runs in a child process of its own, on a machine root
// and an executable folder of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/process.h"
#include "report/report.h"
#include "report/tamsil.h"
#include "tests/support/isolated_machine.h"
#include "platform/host_path.h"

namespace fs = std::filesystem;

namespace {

// Path of the built stub library; each case copies it into a folder under the name tamsil.dll,
// which is the name the code under test loads.
constexpr char kStub[] = TAMSIL_STUB_PATH;

// Writes each byte as two lower-case hex digits, the same form the stub logs, so ids holding NULs
// or any other byte pass through the child's stdout and the value map unchanged; "ab" gives
// "6162".
std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// Reverses Hex two digits at a time; a trailing odd digit is dropped because the loop needs i + 1
// < size.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Creates the folder, then copies the stub in; overwrite_existing lets a case reinstall over an
// earlier copy, and mode 0755 gives a file that is neither group- nor others-writable, the
// starting point that the ownership cases then change.
void InstallStub(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy_file(kStub, folder / "tamsil.dll", fs::copy_options::overwrite_existing);
  fs::permissions(folder / "tamsil.dll", fs::perms(0755));
}

// The stub opens tamsil.ctl again on every call, so a case may write it before the library is
// installed and still have it read.
void WriteControl(const fs::path& folder, const std::string& text) { std::ofstream(folder / "tamsil.ctl") << text; }

// One logged call of the stub.
struct Call {
  std::string what, key;
  // n is the int argument for a1 and the buffer size for b; for b the stub logs s3, params and s5
  // as empty texts and flag as 0.
  int n = 0;
  std::string s3, params, s5;
  int flag = 0, rc = 0;
};

// A logged text: hex digits ended by "." ("(null)" for a null pointer).
std::string LoggedText(const std::string& field) {
  // A field without the closing dot, such as "(null)", comes back with a leading \x01 byte, so it
  // never equals a real text, not even the empty one logged as ".".
  if (field.empty() || field.back() != '.') return "\x01" + field;
  return Unhex(field.substr(0, field.size() - 1));
}

// Returns the calls in the order the stub appended them; with no log file the list is empty, which
// the cases read as "the library was never called".
std::vector<Call> Calls(const fs::path& folder) {
  std::vector<Call> calls;
  std::ifstream in(folder / "tamsil.log");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string part;
    while (std::getline(fields, part, '\t')) f.push_back(part);
    // A stub line always has eight tab-separated fields; any other line is reported as a failure
    // and skipped, not parsed.
    if (f.size() != 8) {
      ADD_FAILURE() << "log line: " << line;
      continue;
    }
    calls.push_back({f[0], LoggedText(f[1]), std::stoi(f[2]), LoggedText(f[3]), LoggedText(f[4]), LoggedText(f[5]),
                     std::stoi(f[6]), std::stoi(f[7])});
  }
  return calls;
}

// Each name is followed by a space, so two a1 calls and one b give "a1 a1 b ".
std::string WhatSequence(const std::vector<Call>& calls) {
  std::string out;
  for (const auto& c : calls) out += c.what + " ";
  return out;
}

// values holds the child's T_ lines with the prefix removed: "T_ID0=6162" becomes values["ID0"] =
// "6162".
struct ChildResult {
  std::map<std::string, std::string> values;  // "KEY=value" lines
  std::string output;
};

// Gives each case an isolated machine; a case arranges the library folder under its root, runs a
// child, then reads the child's answers and the stub's log.
class TamsilCase : public testing::Test {
 protected:
  // The executable's folder as the case's child sees it (C:\Apps\Case).
  fs::path Folder() { return machine_.root() / "drive_c" / "Apps" / "Case"; }

  // The child is a fresh run of this executable that only runs TamsilChild.DISABLED_Run, so the
  // mode and the machine root reach it through the environment; the variables are set only around
  // the start and then restored, so later cases see the old environment.
  ChildResult RunChild(const std::string& mode, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.push_back({"TAMSIL_CHILD_MODE", mode});
    env.push_back({"VELMORO_MACHINE_ROOT", machine_.root().string()});
    std::vector<std::pair<std::string, std::string>> saved;
    for (const auto& [name, value] : env) {
      const char* old = std::getenv(name.c_str());
      // \x01 marks a variable that was unset, so restoring it unsets it rather than setting it to
      // an empty value.
      saved.emplace_back(name, old ? old : "\x01");
      setenv(name.c_str(), value.c_str(), 1);
    }
    platform::StartOptions options;
    options.capture_output = true;
    uint32_t error = 0;
    // /proc/self/exe resolves to this test binary; the disabled child test runs only because both
    // the filter and --gtest_also_run_disabled_tests are passed.
    auto child = platform::ChildProcess::StartHost({fs::read_symlink("/proc/self/exe").string(),
                                                    "--gtest_filter=TamsilChild.DISABLED_Run",
                                                    "--gtest_also_run_disabled_tests"},
                                                   options, &error);
    for (const auto& [name, value] : saved) {
      if (value == "\x01") {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    ChildResult result;
    if (!child) {
      ADD_FAILURE() << "child not started: " << error;
      return result;
    }
    // Waits up to 120000 ms; a non-zero exit, such as from failed expectations in the child, fails
    // the case and prints the child's output.
    EXPECT_EQ(child->Wait(120000), platform::ProcessWait::kExited);
    EXPECT_EQ(child->exit_code(), 0u) << child->output();
    result.output = child->output();
    std::istringstream in(result.output);
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      // Only lines that start with T_ and contain '=' are kept, so gtest's own output is ignored;
      // if a key repeats, the last value wins.
      if (line.rfind("T_", 0) == 0 && eq != std::string::npos) result.values[line.substr(2, eq - 2)] = line.substr(eq + 1);
    }
    return result;
  }

  testing_support::IsolatedMachine machine_;
};

// The child asks four times; asking before the stub exists logs nothing, so a single a1 followed
// by b shows that the third request searched again and found the new file.
TEST_F(TamsilCase, NoLibraryGivesNothingAndIsLookedForAtEveryCall) {
  fs::create_directories(Folder());
  // The child asks twice, installs the stub, asks again.
  WriteControl(Folder(), "id_hex=" + Hex("device-1") + "\n");
  auto r = RunChild("install_after_two");
  EXPECT_EQ(r.values["ID0"], "");
  EXPECT_EQ(r.values["ID1"], "");
  EXPECT_EQ(r.values["ID2"], Hex("device-1")) << r.output;
  EXPECT_EQ(WhatSequence(Calls(Folder())), "a1 b ");
}

// Under a1_fail_with_params, the first a1 carries the GUID JSON with flag 1 and fails; the retry
// with empty params and flag 0 succeeds, and b follows.
TEST_F(TamsilCase, InitFailingWithTheDeviceIdIsRetriedWithoutParameters) {
  InstallStub(Folder());
  WriteControl(Folder(), "a1_fail_with_params=1\nid_hex=" + Hex("device-2") + "\n");
  auto r = RunChild("calls");
  EXPECT_EQ(r.values["ID0"], Hex("device-2"));
  EXPECT_EQ(r.values["ID1"], Hex("device-2"));
  const auto calls = Calls(Folder());
  ASSERT_EQ(WhatSequence(calls), "a1 a1 b ");
  ASSERT_FALSE(r.values["GUID"].empty());
  // The child prints MarletDeviceId in hex, and that id must appear verbatim as the GUID value in
  // the first a1's parameter text.
  const std::string guid = Unhex(r.values["GUID"]);
  EXPECT_EQ(calls[0].key, kReportAppKey);
  EXPECT_EQ(calls[0].n, 0);
  EXPECT_EQ(calls[0].s3, "");
  EXPECT_EQ(calls[0].params, "{\"GUID\":\"" + guid + "\"}");
  EXPECT_EQ(calls[0].s5, "");
  EXPECT_EQ(calls[0].flag, 1);
  EXPECT_NE(calls[0].rc, 0);
  EXPECT_EQ(calls[1].key, kReportAppKey);
  EXPECT_EQ(calls[1].params, "");
  EXPECT_EQ(calls[1].flag, 0);
  EXPECT_EQ(calls[1].rc, 0);
  EXPECT_EQ(calls[2].key, kReportAppKey);
  // For b the stub logs the buffer size as n, so the id buffer passed to b is 70 bytes.
  EXPECT_EQ(calls[2].n, 70);
}

// b_fail=1 makes only the first b fail; the second request asks b again and gets the id, and the
// third and fourth requests are answered without a third b.
TEST_F(TamsilCase, FailedQueryIsAskedAgainThenNeverAfterSuccess) {
  InstallStub(Folder());
  WriteControl(Folder(), "b_fail=1\nid_hex=" + Hex("device-3") + "\n");
  auto r = RunChild("calls");
  EXPECT_EQ(r.values["ID0"], "");
  EXPECT_EQ(r.values["ID1"], Hex("device-3"));
  EXPECT_EQ(r.values["ID2"], Hex("device-3"));
  EXPECT_EQ(r.values["ID3"], Hex("device-3"));
  EXPECT_EQ(WhatSequence(Calls(Folder())), "a1 b b ");
}

// Four requests, each making two a1 attempts, give the eight logged calls.
TEST_F(TamsilCase, InitThatAlwaysFailsLeavesTheIdEmpty) {
  InstallStub(Folder());
  WriteControl(Folder(), "a1_fail=1\nid_hex=" + Hex("never") + "\n");
  auto r = RunChild("calls");
  EXPECT_EQ(r.values["ID0"], "");
  EXPECT_EQ(r.values["ID3"], "");
  // Each call tries both initialisations again; "b" is never asked.
  EXPECT_EQ(WhatSequence(Calls(Folder())), "a1 a1 a1 a1 a1 a1 a1 a1 ");
}

// Each case clears and reinstalls the folder so the child starts with a new log and control file;
// the stub writes at most the buffer size and adds no NUL.
TEST_F(TamsilCase, IdLengths) {
  struct Case {
    const char* name;
    std::string bytes;   // what "b" writes
    std::string expect;  // the id
  };
  const std::string id69(69, 'x');
  std::string id70;
  for (int i = 0; i < 70; ++i) id70 += static_cast<char>('A' + i % 26);
  // A 70-byte id fills the whole buffer and must come back whole with no terminator; an embedded
  // NUL cuts the id there, so "ab\0cd" gives "ab"; non-ASCII bytes are kept as written.
  const Case cases[] = {{"69 characters", id69, id69},
                        {"70 bytes without NUL", id70, id70},
                        {"NUL inside", std::string("ab\0cd", 5), "ab"},
                        {"UTF-8 kept", "\xe8\xae\xbe\xe5\xa4\x87", "\xe8\xae\xbe\xe5\xa4\x87"}};
  for (const auto& c : cases) {
    fs::remove_all(Folder());
    InstallStub(Folder());
    WriteControl(Folder(), "id_hex=" + Hex(c.bytes) + "\n");
    auto r = RunChild("calls");
    EXPECT_EQ(r.values["ID0"], Hex(c.expect)) << c.name;
    EXPECT_EQ(r.values["ID3"], Hex(c.expect)) << c.name;
  }
}

// a1_pause_ms=200 holds the first a1 long enough for all eight child threads to ask at once; a
// single a1 and b in the log means the other threads waited and shared that one result.
TEST_F(TamsilCase, ConcurrentFirstCallersInitialiseOnce) {
  InstallStub(Folder());
  WriteControl(Folder(), "a1_pause_ms=200\nid_hex=" + Hex("device-4") + "\n");
  auto r = RunChild("threads");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.values["ID" + std::to_string(i)], Hex("device-4")) << i;
  EXPECT_EQ(WhatSequence(Calls(Folder())), "a1 b ");
}

// chown needs root; each case rebuilds the folder, applies its change, and runs the child with
// TAMSIL_ELEVATED, which the child passes to SetElevatedOverride.
TEST_F(TamsilCase, UntrustedLibraryFilesCountAsMissing) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership cases need root";
  struct Case {
    const char* name;
    bool elevated;
    std::function<void(const fs::path& folder)> arrange;
    bool loaded;
  };
  const auto lib = [](const fs::path& folder) { return folder / "tamsil.dll"; };
  // By this table, a group- or others-writable file, a file owned by another user, a symlink, a
  // directory with the library's name, and a foreign or group-writable folder when elevated all
  // count as no library; a group-writable folder is accepted only when not elevated.
  const Case cases[] = {
      {"plain, elevated", true, [](const fs::path&) {}, true},
      {"group-writable file", true, [&](const fs::path& f) { fs::permissions(lib(f), fs::perms(0775)); }, false},
      {"others-writable file", false, [&](const fs::path& f) { fs::permissions(lib(f), fs::perms(0757)); }, false},
      {"group-writable file, not elevated", false,
       [&](const fs::path& f) { fs::permissions(lib(f), fs::perms(0775)); }, false},
      {"foreign owner", true, [&](const fs::path& f) { ASSERT_EQ(::chown(lib(f).c_str(), 65534, 65534), 0); }, false},
      {"foreign owner, not elevated", false,
       [&](const fs::path& f) { ASSERT_EQ(::chown(lib(f).c_str(), 65534, 65534), 0); }, false},
      {"group-writable folder, elevated", true, [](const fs::path& f) { fs::permissions(f, fs::perms(0775)); },
       false},
      {"group-writable folder, not elevated", false, [](const fs::path& f) { fs::permissions(f, fs::perms(0775)); },
       true},
      {"foreign folder, elevated", true, [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 0), 0); },
       false},
      {"link to a good library", true,
       [&](const fs::path& f) {
         // The link points at a copy that would load on its own, so only the link itself can cause
         // the refusal.
         fs::rename(lib(f), f / "real.dll");
         fs::create_symlink(f / "real.dll", lib(f));
       },
       false},
      {"a folder of that name", true,
       [&](const fs::path& f) {
         fs::remove(lib(f));
         fs::create_directory(lib(f));
       },
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(Folder());
    InstallStub(Folder());
    WriteControl(Folder(), "id_hex=" + Hex("trusted") + "\n");
    c.arrange(Folder());
    auto r = RunChild("calls", {{"TAMSIL_ELEVATED", c.elevated ? "1" : "0"}});
    EXPECT_EQ(r.values["ID0"], c.loaded ? Hex("trusted") : "") << c.name;
    // A refused library must not be called at all, so the log is non-empty exactly when loaded is
    // true.
    EXPECT_EQ(!Calls(Folder()).empty(), c.loaded) << c.name;
  }
}

// Load and Init result codes, on loaders of their own.
TEST(TamsilLoad, ResultCodes) {
  // Each folder under drive_c produces one load outcome; the table expects Init to return the Load
  // code when loading fails, and 6 when the stub's a1 fails, which is what a1_fail makes it
  // return.
  testing_support::IsolatedMachine machine;
  const fs::path c = machine.root() / "drive_c";
  fs::create_directories(c / "Empty");
  fs::create_directories(c / "Text");
  std::ofstream(c / "Text" / "tamsil.dll") << "not a library";
  fs::permissions(c / "Text" / "tamsil.dll", fs::perms(0644));
  // A real shared object that has no "a1".
  fs::create_directories(c / "Other");
  // This library loads but exports no a1, giving load 0 and init 5.
  fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", c / "Other" / "tamsil.dll");
  fs::permissions(c / "Other" / "tamsil.dll", fs::perms(0644));
  InstallStub(c / "Failing");
  WriteControl(c / "Failing", "a1_fail=1\n");
  InstallStub(c / "Good");
  struct Case {
    const char* name;
    std::optional<std::wstring> exe;
    const wchar_t* folder;
    int load;
    int init;
  } cases[] = {
      {"no folder", std::nullopt, nullptr, 7, 7},
      {"no file", std::nullopt, L"C:\\Empty", 3, 3},
      {"not a library", std::nullopt, L"C:\\Text", 4, 4},
      {"no a1", std::nullopt, L"C:\\Other\\", 0, 5},
      {"a1 fails", std::nullopt, L"C:\\Failing", 0, 6},
      {"good", std::nullopt, L"C:\\Good", 0, 0},
      {"executable path unknown", std::wstring(), L"", 1, 1},
      {"executable path without backslash", std::wstring(L"VelmoroInstaller.exe"), L"", 2, 2},
      {"executable's folder", std::wstring(L"C:\\Good\\VelmoroInstaller.exe"), L"", 0, 0},
  };
  for (const auto& k : cases) {
    // A null folder gives 7; an empty folder falls back to the executable path set here: an empty
    // path gives 1, a path with no backslash gives 2, and C:\Good\VelmoroInstaller.exe loads from
    // C:\Good.
    SetTamsilExecutablePathForTesting(k.exe);
    // Separate objects show that Init loads the library itself; after a successful Init, a second
    // Init with no parameters and a null folder must still return 0, because that object is
    // already initialised.
    TamsilLibrary loader, initialiser;
    int code = -1;
    const auto handle = loader.Load(&code, k.folder);
    EXPECT_EQ(code, k.load) << k.name;
    EXPECT_EQ(handle != nullptr, k.load == 0) << k.name;
    EXPECT_EQ(initialiser.Init({{"GUID", "g"}}, 1, k.folder), k.init) << k.name;
    if (k.init == 0) {
      EXPECT_EQ(initialiser.Init({}, 0, nullptr), 0) << k.name << ": initialised once";
    }
  }
  // Clears the override set in the loop so later tests do not see it.
  SetTamsilExecutablePathForTesting(std::nullopt);
}

// GetId asks b only after a successful Init; here the first b fails, the next one fills in "q",
// and the two GetId calls after that reuse it, so the log reads a1 b b.
TEST(TamsilLoad, QueryStopsOnceTheBufferHoldsAnId) {
  testing_support::IsolatedMachine machine;
  const fs::path folder = machine.root() / "drive_c" / "Query";
  InstallStub(folder);
  WriteControl(folder, "b_fail=1\nid_hex=" + Hex("q") + "\n");
  TamsilLibrary library;
  EXPECT_EQ(library.GetId()[0], '\0');  // not initialised: "b" is not asked
  ASSERT_EQ(library.Init({}, 0, L"C:\\Query"), 0);
  EXPECT_EQ(library.GetId()[0], '\0');  // "b" failed
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::string(library.GetId().data()), "q");
  EXPECT_EQ(WhatSequence(Calls(folder)), "a1 b b ");
}

TEST(TamsilJson, EscapeTable) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir", "C:\\\\dir"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\x1f"), "\\u001F"},
      {std::string("\x01\x0b\x1e"), "\\u0001\\u000B\\u001E"},
      {"\xe6\xb5\x8b\xe8\xaf\x95\"", "\xe6\xb5\x8b\xe8\xaf\x95\\\""},
      {"\x7f\x80\xff", "\x7f\x80\xff"},
      {std::string("a\"b\0c\"", 6), "a\\\"b"},  // escaping ends at the first NUL
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJsonString(c.in), c.out) << Hex(c.in);
}

// std::map orders its keys, so {b:2, a:1} comes out with a before b; an empty map gives "{}".
TEST(TamsilJson, MapToJsonObjectTable) {
  const struct {
    std::map<std::string, std::string> in;
    std::string out;
  } cases[] = {
      {{}, "{}"},
      {{{"GUID", "0123abcd"}}, R"({"GUID":"0123abcd"})"},
      {{{"b", "2"}, {"a", "1"}}, R"({"a":"1","b":"2"})"},
      {{{"k\"ey", "v\"al"}}, "{\"k\"ey\":\"v\\\"al\"}"},  // keys are not escaped
      {{{"e", ""}}, R"({"e":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MapToJsonObject(c.in), c.out);
}

// The child side: runs one case's calls on the machine root its parent gave.
TEST(TamsilChild, DISABLED_Run) {
  // Both variables are read here because RunChild sets them only for the child; with no mode set,
  // the four-request path runs.
  const std::string mode = std::getenv("TAMSIL_CHILD_MODE") ? std::getenv("TAMSIL_CHILD_MODE") : "";
  if (const char* e = std::getenv("TAMSIL_ELEVATED")) platform::SetElevatedOverride(std::string(e) == "1");
  // C:\Apps\Case is the same folder as the parent's Folder() under the shared machine root, so the
  // library is looked for where the parent installed it.
  SetTamsilExecutablePathForTesting(L"C:\\Apps\\Case\\VelmoroInstaller.exe");
  const fs::path folder = platform::ToHostPath(platform::Machine::Current(), L"C:\\Apps\\Case");
  // Printed first so the parent can compare it with the GUID in the first a1's logged parameters.
  std::printf("T_GUID=%s\n", Hex(MarletClient::MarletDeviceId()).c_str());
  if (mode == "threads") {
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so ids needs no lock; join happens before anything is
    // read.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&ids, i] { ids[i] = GetTamsilId(); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) std::printf("T_ID%d=%s\n", i, Hex(ids[i]).c_str());
    return;
  }
  for (int i = 0; i < 4; ++i) {
    // In install_after_two the stub is copied in after two requests have failed, just before the
    // third.
    if (mode == "install_after_two" && i == 2) InstallStub(folder);
    std::printf("T_ID%d=%s\n", i, Hex(GetTamsilId()).c_str());
  }
}

}  // namespace
