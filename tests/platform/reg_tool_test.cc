// The reg.exe stand-in run as a real process against a machine root: what it refuses
// and what it stores. And every tool's and script's command line (--help, -h, a usage
// error), and the C++ benches under nohup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/registry.h"
#include "tests/support/child_wait.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace platform::reg;

struct ToolRun {
  int exit_code;
  std::string out;
};

std::string Quote(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a tool of the build folder; `out` is its stdout, and its stderr too with `with_stderr`;
// `env` (NAME=VALUE, quoted) goes before the command.
ToolRun Tool(const std::string& tool, const std::vector<std::string>& args, bool with_stderr = true,
             const std::string& env = "") {
  std::string cmd = env + (env.empty() ? "" : " ") + Quote((testing_support::BuildDir() / tool).string());
  for (const auto& a : args) cmd += " " + Quote(a);
  cmd += with_stderr ? " 2>&1" : " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ToolRun r{-1, {}};
  if (!p) return r;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class RegToolTest : public ::testing::Test {
 protected:
  // The tool works on machine roots a run made; this one is made as the installer makes it.
  void SetUp() override { platform::Machine m(root_.path()); }
  ToolRun Reg(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--root", root_.path().string()};
    all.insert(all.end(), args.begin(), args.end());
    return Tool("velmoro-reg", all);
  }
  std::optional<Value> Stored(const std::wstring& key, const std::wstring& name) {
    platform::Machine m(root_.path());
    Value v;
    if (m.registry().QueryValue(Hive::kLocalMachine, key, name, &v) != kSuccess) return std::nullopt;
    return v;
  }

  testing_support::TempDir root_;
};

TEST_F(RegToolTest, NumbersAreReadStrictly) {
  struct Case {
    const char* type;
    const char* data;
    std::optional<std::vector<uint8_t>> stored;  // nullopt: refused
  } cases[] = {
      {"REG_DWORD", "0x12", DwordData(0x12)},
      {"REG_DWORD", "4294967295", DwordData(0xFFFFFFFF)},
      {"REG_DWORD", "0xFFFFFFFF", DwordData(0xFFFFFFFF)},
      {"REG_DWORD", "0x12zz", std::nullopt},
      {"REG_DWORD", "0x100000000", std::nullopt},
      {"REG_DWORD", "4294967296", std::nullopt},
      {"REG_DWORD", "0x", std::nullopt},
      {"REG_DWORD", "12a", std::nullopt},
      {"REG_DWORD", "-1", std::nullopt},
      {"REG_DWORD", "", std::nullopt},
      {"REG_QWORD", "0xffffffffffffffff", QwordData(UINT64_MAX)},
      {"REG_QWORD", "0x-1", std::nullopt},
      {"REG_QWORD", "0x+1", std::nullopt},
      {"REG_QWORD", "0x10000000000000000", std::nullopt},
      {"REG_QWORD", "18446744073709551616", std::nullopt},
      {"REG_BINARY", "00fF7a", std::vector<uint8_t>{0x00, 0xFF, 0x7A}},
      {"REG_BINARY", "1z", std::nullopt},
      {"REG_BINARY", "-1", std::nullopt},
      {"REG_BINARY", "abc", std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "v" + std::to_string(i++);
    const ToolRun r = Reg({"add", "HKLM\\Software\\T", "/v", name, "/t", c.type, "/d", c.data, "/f"});
    const auto v = Stored(L"Software\\T", std::wstring(name.begin(), name.end()));
    if (c.stored) {
      EXPECT_EQ(r.exit_code, 0) << c.type << " " << c.data << r.out;
      ASSERT_TRUE(v) << c.type << " " << c.data;
      EXPECT_EQ(v->data, *c.stored) << c.type << " " << c.data;
    } else {
      EXPECT_EQ(r.exit_code, 1) << c.type << " " << c.data << r.out;
      EXPECT_FALSE(v) << c.type << " " << c.data;
    }
  }
}

TEST_F(RegToolTest, AHiveIsNeverDeleted) {
  ASSERT_EQ(Reg({"add", "HKLM\\Software\\Keep", "/v", "x", "/t", "REG_DWORD", "/d", "1", "/f"}).exit_code, 0);
  for (const char* key : {"HKLM", "HKLM\\", "HKLM\\\\", "HKEY_LOCAL_MACHINE\\\\\\"}) {
    const ToolRun r = Reg({"delete", key, "/f"});
    EXPECT_EQ(r.exit_code, 1) << key << r.out;
    EXPECT_TRUE(Stored(L"Software\\Keep", L"x")) << key;
  }
  EXPECT_EQ(Reg({"delete", "HKLM\\Software\\Keep", "/f"}).exit_code, 0);
  EXPECT_FALSE(Stored(L"Software\\Keep", L"x"));
}

TEST_F(RegToolTest, ARootThatDoesNotExistIsRefusedAndNotMade) {
  const std::filesystem::path missing = root_.path() / "nonexistent" / "deep" / "x";
  for (const char* op : {"add", "query"}) {
    const ToolRun r = Tool("velmoro-reg", {"--root", missing.string(), op, "HKLM\\Software\\T", "/f"});
    EXPECT_EQ(r.exit_code, 1) << op << r.out;
    EXPECT_NE(r.out.find(missing.string()), std::string::npos) << op << r.out;
  }
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "nonexistent"));
}

// Anything but a machine root (its machine.json there) is refused with one line naming the
// path, whether named by --root, --root= or VELMORO_MACHINE_ROOT, and nothing is made.
TEST(RegToolRootTest, OnlyAnExistingMachineRootIsUsedAndNothingIsMade) {
  testing_support::TempDir dir;
  const std::filesystem::path empty = dir.path() / "empty", missing = dir.path() / "no" / "such" / "deeper";
  const std::filesystem::path file = dir.path() / "file";
  std::filesystem::create_directories(empty);
  std::ofstream(file) << "x";
  struct Case {
    std::string env;
    std::vector<std::string> args;
    std::filesystem::path named;
  } cases[] = {
      {"", {"--root", empty.string(), "add", "HKLM\\Software\\T", "/v", "n", "/d", "1", "/f"}, empty},
      {"", {"--root=" + empty.string(), "query", "HKLM\\Software"}, empty},
      {"", {"--root", missing.string(), "add", "HKLM\\Software\\T", "/f"}, missing},
      {"", {"--root=" + missing.string(), "delete", "HKLM\\Software\\T", "/f"}, missing},
      {"", {"--root", file.string(), "query", "HKLM\\Software"}, file},
      {"VELMORO_MACHINE_ROOT=" + Quote(missing.string()), {"query", "HKLM\\Software"}, missing},
      {"VELMORO_MACHINE_ROOT=" + Quote(empty.string()), {"add", "HKCU\\Software\\T", "/f"}, empty},
  };
  for (const auto& c : cases) {
    const ToolRun r = Tool("velmoro-reg", c.args, true, c.env);
    const std::string what = c.env + " " + c.args[0] + " " + c.args[1] + ": " + r.out;
    EXPECT_EQ(r.exit_code, 1) << what;
    EXPECT_EQ(r.out.rfind("ERROR: no machine root at " + c.named.string() + " (", 0), 0u) << what;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << what;
  }
  EXPECT_TRUE(std::filesystem::is_empty(empty));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));
}

// A machine description that does not parse or names no drives is refused in one line
// naming it, and neither it nor the registry is touched; a foreign folder holding such a
// file is no machine root.
TEST_F(RegToolTest, ADamagedMachineDescriptionIsRefusedAndKept) {
  const std::filesystem::path desc = root_.path() / "machine.json";
  struct Case {
    const char* text;
    const char* fault;
  } cases[] = {
      {"{\"drives\": [{\"letter\": \"C\"}, {\"letter\": \"D\"},],\n \"antivirus\": [\"Sentrix\"]}\n",
       "is not JSON: parse error at line 1"},
      {"{}", "names no drives"},
      {"not json", "is not JSON"},
      {"[{\"letter\": \"C\"}]", "is not a JSON object"},
  };
  for (const auto& c : cases) {
    std::ofstream(desc, std::ios::binary | std::ios::trunc) << c.text;
    const std::string registry_before = testing_support::ReadFile(root_.path() / "registry.db");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"query", "HKLM\\SOFTWARE"},
          std::vector<std::string>{"add", "HKLM\\SOFTWARE\\T", "/v", "n", "/d", "1", "/f"}}) {
      const ToolRun r = Reg(args);
      const std::string what = std::string(c.text) + " / " + args[0] + ": " + r.out;
      EXPECT_EQ(r.exit_code, 1) << what;
      EXPECT_EQ(r.out.rfind("ERROR: machine description " + desc.string() + " " + c.fault, 0), 0u) << what;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << what;
      EXPECT_EQ(testing_support::ReadFile(desc), c.text) << what;
    }
    EXPECT_EQ(testing_support::ReadFile(root_.path() / "registry.db"), registry_before) << c.text;
  }
  // A folder that never was a machine, with such a file in it, gets nothing else.
  testing_support::TempDir foreign;
  std::ofstream(foreign.path() / "machine.json") << "{}";
  const ToolRun r = Tool("velmoro-reg", {"--root", foreign.path().string(), "add", "HKLM\\SOFTWARE\\T", "/f"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_FALSE(std::filesystem::exists(foreign.path() / "registry.db"));
  EXPECT_EQ(testing_support::ReadFile(foreign.path() / "machine.json"), "{}");
}

TEST_F(RegToolTest, RootCanBeGivenWithAnEqualsSign) {
  const ToolRun added = Tool("velmoro-reg", {"--root=" + root_.path().string(), "add", "HKLM\\Software\\Eq", "/v", "n",
                                             "/t", "REG_DWORD", "/d", "7", "/f"});
  ASSERT_EQ(added.exit_code, 0) << added.out;
  const auto v = Stored(L"Software\\Eq", L"n");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->data, DwordData(7));
  const ToolRun queried = Tool("velmoro-reg", {"--root=" + root_.path().string(), "query", "HKLM\\Software\\Eq", "/v", "n"});
  EXPECT_EQ(queried.exit_code, 0) << queried.out;
  EXPECT_NE(queried.out.find("REG_DWORD    0x7"), std::string::npos) << queried.out;
}

TEST_F(RegToolTest, AFailedAddLeavesNoKeyBehind) {
  ASSERT_EQ(Reg({"add", "HKLM\\Software\\Keep", "/v", "x", "/t", "REG_DWORD", "/d", "1", "/f"}).exit_code, 0);
  struct Case {
    const char* key;
    const char* type;
    const char* data;
  } cases[] = {
      {"HKLM\\Software\\New\\Deeper", "REG_DWORD", "0x12zz"},
      {"HKLM\\Software\\Keep\\Sub", "REG_BINARY", "abc"},
      {"HKLM\\Software\\Other", "REG_NOSUCHTYPE", "1"},
  };
  for (const auto& c : cases) {
    const ToolRun r = Reg({"add", c.key, "/v", "v", "/t", c.type, "/d", c.data, "/f"});
    EXPECT_EQ(r.exit_code, 1) << c.key << r.out;
  }
  platform::Machine m(root_.path());
  EXPECT_FALSE(m.registry().KeyExists(Hive::kLocalMachine, L"Software\\New"));
  EXPECT_FALSE(m.registry().KeyExists(Hive::kLocalMachine, L"Software\\Keep\\Sub"));
  EXPECT_FALSE(m.registry().KeyExists(Hive::kLocalMachine, L"Software\\Other"));
  EXPECT_TRUE(Stored(L"Software\\Keep", L"x"));  // what was there stays
}

// tessera-fetch and tessera-md5 check their machine root as the installer does: a root that
// cannot hold the machine ends them before any work with one line naming the path and the
// cause, and the installer's code for it (106), not an abort; nothing is made there.
TEST(TesseraFetchRootTest, ARootThatCannotHoldTheMachineEndsInOneLineWithTheInstallersCode) {
  testing_support::TempDir dir;
  const std::filesystem::path file = dir.path() / "file", lost = dir.path() / "lost";
  std::ofstream(file) << "x";
  std::filesystem::create_directories(lost / "drive_c");  // a machine whose description is gone
  struct Case {
    const char* tool;
    std::vector<std::string> args;
  };
  for (const std::filesystem::path& root : {file, lost}) {
    for (const Case& c : {Case{"tessera-fetch", {"http://127.0.0.1:1/x", (root / "drive_c" / "out.bin").string()}},
                          Case{"tessera-md5", {file.string()}}}) {
      const ToolRun r = Tool(c.tool, c.args, true, "VELMORO_MACHINE_ROOT=" + Quote(root.string()));
      EXPECT_EQ(r.exit_code, 106) << c.tool << " " << root << ": " << r.out;
      EXPECT_EQ(r.out.rfind(std::string(c.tool) + ": ", 0), 0u) << root << ": " << r.out;
      EXPECT_NE(r.out.find(root.string()), std::string::npos) << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
  }
  EXPECT_EQ(testing_support::ReadFile(file), "x");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(lost), {}), 1) << "something was made in the root";
}

// What a command made in `dir`: a few of its paths, empty when nothing.
std::string MadeIn(const std::filesystem::path& dir) {
  std::string made;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec))
    if (made.size() < 200) made += " " + it->path().lexically_relative(dir).string();
  return made;
}

// The programs a long run starts first: the package manager (scripts/setup) and the build
// tools. In a sandbox they are stand-ins that note their call and fail.
constexpr const char* kLongRunPrograms[] = {"apt-get", "sudo",  "dpkg-query", "localedef", "cmake",
                                            "ctest",   "ninja", "clang-16",   "clang++-16", "make"};

// One command line run as a user's shell runs it, in three new empty folders for HOME (the
// per-user default machine root), TMPDIR and the working folder, with the stand-ins of
// kLongRunPrograms first on PATH. Bounded: a run that does not end within a minute fails.
class Sandbox {
 public:
  struct Run {
    int code = -1;
    std::string out, err;
    std::string made;  // what it made in HOME, TMPDIR or the working folder
    std::string ran;   // the long-run programs it started
  };

  Sandbox() {
    for (const char* program : kLongRunPrograms)
      testing_support::WriteFile(bin_.path() / program,
                                 "#!/bin/sh\necho \"$(basename \"$0\") $*\" >>" + Quote(Ran().string()) + "\nexit 1\n",
                                 true);
  }

  // `command`: the program, quoted for the shell (with its interpreter).
  Run Start(const std::string& command, const std::vector<std::string>& args) {
    const std::filesystem::path err = bin_.path() / "stderr.txt";
    std::string cmd = "cd " + Quote(cwd_.path().string()) + " && env -u VELMORO_MACHINE_ROOT -u XDG_DATA_HOME HOME=" +
                      Quote(home_.path().string()) + " TMPDIR=" + Quote(tmp_.path().string()) + " PATH=" +
                      Quote(bin_.path().string()) + ":\"$PATH\" timeout -k 5 60 " + command;
    for (const auto& a : args) cmd += " " + Quote(a);
    cmd += " 2>" + Quote(err.string()) + " </dev/null";
    Run r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = testing_support::ReadFile(err);
    for (const auto* dir : {&home_, &tmp_, &cwd_}) r.made += MadeIn(dir->path());
    r.ran = testing_support::ReadFile(Ran());
    return r;
  }

 private:
  std::filesystem::path Ran() const { return bin_.path() / "ran.txt"; }
  testing_support::TempDir home_, tmp_, cwd_, bin_;
};

// A tool or script of the project and the command lines it must refuse as usage errors: an
// option it does not know first, and bad words after a valid first one.
struct Command {
  std::string name;
  std::string command;  // the program, quoted for the shell (with its interpreter)
  std::vector<std::vector<std::string>> usage_errors;
};

std::vector<Command> Commands() {
  const std::string source = VELMORO_TEST_SOURCE_DIR;
  std::vector<Command> all;
  auto built = [&](const std::string& tool, std::vector<std::vector<std::string>> bad) {
    all.push_back({tool, Quote((testing_support::BuildDir() / tool).string()), std::move(bad)});
  };
  auto script = [&](const std::string& path, std::vector<std::vector<std::string>> bad) {
    all.push_back({path, Quote(source + "/" + path), std::move(bad)});
  };
  auto python = [&](const std::string& path, std::vector<std::vector<std::string>> bad) {
    all.push_back({path, "/usr/bin/python3 -B " + Quote(source + "/" + path), std::move(bad)});
  };
  const std::vector<std::string> unknown = {"--no-such-option"};
  built("velmoro-reg", {unknown,
                        {"query", "--bogus"},
                        {"query", "HKLM\\Software", "--bogus"},
                        {"add", "HKLM\\Software\\T", "/v"},
                        {"bogus", "HKLM\\Software"},
                        {"--root"}});
  built("velmoro-stamp", {unknown, {"--in", "a.exe", "--bogus"}, {"--in"}, {"--in", "a", "--out", "b"}});
  built("velmoro-dxdiag", {unknown, {"/t", "--bogus"}, {"/t"}, {"/t", "C:\\x.txt", "extra"}});
  // The GL probes take no options: the installer gives the probe versions and the checker
  // nothing (GlProbesAsTheProductStartsThem).
  built("velmoro-glprobe", {unknown, {"4.5", "--bogus"}, {"4.5", "x.y"}});
  built("opengl_checker", {unknown, {"extra"}});
  built("velmoro-sdk-client", {unknown,
                               {"listen", "--bogus"},
                               {"listen", "stop-a", "stop-b"},
                               {"listen", "--hold-ms", "x"},
                               {"command"},
                               {"command", "x"},
                               {"command", "1", "--bogus"},
                               {"command", "1", "--bogus", "SRC"},
                               {"command", "1", "only-an-app"},
                               {"command", "1", "--until-sent", "x"}});
  built("velmoro-install-stage", {unknown,
                                  {"install", "1.0", "x:9"},
                                  {"install", "1.0", ":9"},
                                  {"install", "1.0", ":1"},
                                  {"install", "1.0", "x:1", "y"},
                                  {"install", "1.0", "--bogus"},
                                  {"install", "1.0"},
                                  {"dirs", "--bogus"}});
  // tessera-fetch reads its options after URL and TARGET.
  built("tessera-fetch", {{"--no-such-option", "out.bin"},
                          {"http://127.0.0.1:1/x", "out.bin", "--no-such-option"},
                          {"http://127.0.0.1:1/x", "--bogus"},
                          {"http://127.0.0.1:1/x", "out.bin", "--threads", "x"},
                          // TARGET outside the machine's drives: refused before the machine is made.
                          {"http://127.0.0.1:1/x", "out.bin"},
                          {"http://127.0.0.1:1/x", "/tmp/out.bin", "--threads", "2"}});
  built("tessera-md5", {unknown, {"a", "b"}});
  built("ui-click-bench", {unknown, {"--wm", "--bogus"}, {"--clicks", "0"}});
  built("png-filter-bench", {unknown, {"--runs", "2", "--bogus"}});
  // The benchmarks built with Google Benchmark, when they are built.
  for (const char* bench : {"ipc-channel-bench", "report-keep-bench"})
    if (std::filesystem::exists(testing_support::BuildDir() / bench))
      built(bench, {unknown, {"--benchmark_min_time=1", "--bogus"}, {"--benchmark_filter=x", "-x"}});
  // The skin's image tool runs at build time and stays in its own folder.
  all.push_back({"velmoro-skin-images", Quote(VELMORO_SKIN_IMAGES_TOOL), {unknown, {"out", "extra"}}});
  python("tools/service/velmoro_service.py", {unknown,
                                              {"--port", "0", "--bogus"},
                                              {"--port", "x"},
                                              {"--port", "-3"},
                                              {"--port", "99999"},
                                              {"--https-port", "65536"},
                                              {"--collector-port", "-1"}});
  python("tools/service/report_wire.py", {unknown, {"pack", "--bogus"}, {"reply"}});
  python("tools/bench/bench.py", {unknown,
                                  {"--rounds", "1", "--bogus"},
                                  {"--rounds", "x"},
                                  {"--timeout", "inf"},
                                  {"--timeout", "nan"},
                                  {"--timeout", "1e400"},
                                  {"--stall-seconds", "100000"}});
  python("tools/bench/install_bench.py", {unknown,
                                          {"--rounds", "1", "--bogus"},
                                          {"--cache", "X", "--no-cache"},
                                          {"--timeout", "inf"}});
  python("tools/bench/quick.py", {unknown, {"build", "no-such-form"}, {"build"}, {"--bogus", "help"}});
  python("tools/bench/faulty_server.py", {unknown, {"-c"}});
  script("scripts/test", {unknown, {"extra"}});
  script("scripts/fuzz", {unknown, {"5", "--bogus"}, {"five"}, {"0"}});
  script("scripts/setup", {unknown, {"fuzz", "--bogus"}, {"everything"}});
  script("scripts/check_demo", {unknown, {"build-asan", "--bogus"}});
  script("scripts/check_layout", {unknown, {"--partial", "--bogus"}, {"--links", "one", "two"}});
  script("scripts/check_layout_test", {unknown, {"no such case name"}});
  script("scripts/check_warning_flags", {unknown, {"build-asan"}});
  script("scripts/check_whole_runs", {unknown, {"build-asan", "extra"}, {"build-asan", "--bogus"}});
  // scripts/demo hands options it does not know to the installer: its own are refused.
  script("scripts/demo", {{"--window", "--sdk-window"}, {"--stop-after", "soon"}, {"--window", "--fault", "slow:1"}});
  return all;
}

// Runs each command line (the program quoted for the shell, its arguments) in a sandbox of
// its own, four at a time: the results in the same order.
std::vector<Sandbox::Run> RunEach(const std::vector<std::pair<std::string, std::vector<std::string>>>& lines) {
  std::vector<Sandbox::Run> results(lines.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < lines.size();) {
        Sandbox box;
        results[i] = box.Start(lines[i].first, lines[i].second);
      }
    });
  for (auto& t : workers) t.join();
  return results;
}

std::string Shown(const std::string& name, const std::vector<std::string>& args) {
  std::string shown = name;
  for (const auto& a : args) shown += " " + a;
  return shown;
}

// --help and -h: the usage on stdout and exit 0 at once, making nothing wherever the command
// could write and starting no long run (scripts/test once ran setup and configured for it,
// scripts/fuzz took the flag for its seconds).
TEST(ToolHelpTest, EveryToolAndScriptAnswersHelpWithItsUsageAndMakesNothing) {
  for (const char* tool : {"velmoro-reg", "velmoro-stamp", "velmoro-dxdiag", "velmoro-glprobe", "opengl_checker",
                           "velmoro-sdk-client", "velmoro-install-stage", "tessera-fetch", "tessera-md5",
                           "ui-click-bench", "png-filter-bench"})
    ASSERT_TRUE(std::filesystem::exists(testing_support::BuildDir() / tool)) << tool << " is not built";
  std::vector<std::string> shown;
  std::vector<std::pair<std::string, std::vector<std::string>>> lines;
  for (const Command& c : Commands()) {
    for (const char* help : {"--help", "-h"}) {
      shown.push_back(Shown(c.name, {help}));
      lines.push_back({c.command, {help}});
    }
  }
  const std::vector<Sandbox::Run> runs = RunEach(lines);
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(shown[i]);
    const Sandbox::Run& r = runs[i];
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << "stdout: " << r.out << "\nstderr: " << r.err;
    EXPECT_EQ(r.made, "") << "made; it said: " << r.out << r.err;
    EXPECT_EQ(r.ran, "") << "started a long run";
  }
}

// A usage error, an unknown option first or bad words after a valid first one: the usage on
// stderr and 64, the one code every tool and script gives it, before anything is made
// (velmoro-install-stage made a whole machine in HOME before it looked at its components).
TEST(ToolHelpTest, AUsageErrorGivesTheUsageAnd64AndMakesNothing) {
  std::vector<std::string> shown;
  std::vector<std::pair<std::string, std::vector<std::string>>> lines;
  for (const Command& c : Commands()) {
    for (const auto& args : c.usage_errors) {
      shown.push_back(Shown(c.name, args));
      lines.push_back({c.command, args});
    }
  }
  const std::vector<Sandbox::Run> runs = RunEach(lines);
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(shown[i]);
    const Sandbox::Run& r = runs[i];
    EXPECT_EQ(r.code, 64) << r.out << r.err;
    EXPECT_NE(r.err.find("usage: "), std::string::npos) << "stderr: " << r.err;
    EXPECT_EQ(r.out, "") << "a usage error belongs on stderr";
    EXPECT_EQ(r.made, "") << "made; it said: " << r.out << r.err;
    EXPECT_EQ(r.ran, "") << "started a long run";
  }
}

// The GL probes as the installer starts them (platform/gl_probe.cc: versions; env/opengl_demo.cc:
// no arguments) are no usage error: whatever the host's EGL grants, they run and make nothing.
TEST(ToolHelpTest, GlProbesAsTheProductStartsThem) {
  struct Case {
    const char* probe;
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{"velmoro-glprobe", {"4.6", "4.5", "3.3"}}, Case{"velmoro-glprobe", {}},
                        Case{"opengl_checker", {}}}) {
    SCOPED_TRACE(Shown(c.probe, c.args));
    Sandbox box;
    const Sandbox::Run r = box.Start(Quote((testing_support::BuildDir() / c.probe).string()), c.args);
    EXPECT_NE(r.code, 64) << r.out << r.err;
    EXPECT_EQ(r.err.find("usage: "), std::string::npos) << r.err;
    EXPECT_EQ(r.made, "") << "made; it said: " << r.out << r.err;
  }
}

TEST(ToolHelpTest, DxdiagWithoutArgumentsSaysHowToCallIt) {
  const ToolRun r = Tool("velmoro-dxdiag", {});
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_NE(r.out.find("usage: velmoro-dxdiag /t PATH"), std::string::npos) << r.out;
}

// The C++ benches started as nohup starts them (SIGHUP ignored) or as a non-interactive
// shell starts a background job (SIGINT ignored), in a process group of their own: that
// signal sent to the whole group mid-run (as a logout sends SIGHUP) changes nothing, and the
// run ends as it would have, exit 0 with its table; the signals it did not find ignored
// still stop it.
class BenchNohupTest : public ::testing::Test {
 protected:
  // Starts `args` (a tool of the build folder first) with `ignored` ignored, TMPDIR tmp_,
  // stdout and stderr to out_; the new process leads its own group.
  pid_t Start(const std::vector<std::string>& args, int ignored) {
    const std::string program = (testing_support::BuildDir() / args[0]).string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_text.emplace_back(*e);
    env_text.push_back("TMPDIR=" + tmp_.path().string());
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = Out().string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::signal(ignored, SIG_IGN);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      if (fd < 0 || in < 0) ::_exit(127);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::dup2(in, 0);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid > 0) ::setpgid(pid, pid);
    started_ = pid;
    return pid;
  }
  void TearDown() override {
    if (started_ > 0) ::kill(-started_, SIGKILL);  // a case that failed half-way leaves nothing running
  }
  std::filesystem::path Out() const { return out_.path() / "output.txt"; }
  // Waits up to a minute for `ready`, polling; false when it never came or the bench ended first.
  bool WaitFor(pid_t pid, const std::function<bool()>& ready) {
    for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < give_up;) {
      if (ready()) return true;
      siginfo_t info{};  // ended, left unreaped for the caller
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Folders in TMPDIR whose names start with `prefix`.
  std::vector<std::filesystem::path> InTmp(const std::string& prefix) const {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path(), ec))
      if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path());
    return found;
  }
  bool HasChild(pid_t pid) const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string stat = testing_support::ReadFile(e.path() / "stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) return true;
    }
    return false;
  }

  testing_support::TempDir tmp_, out_;
  pid_t started_ = -1;
};

TEST_F(BenchNohupTest, AStopSignalFoundIgnoredStaysIgnoredAndTheRunEndsWithItsTable) {
  const bool xvfb = std::filesystem::exists("/usr/bin/Xvfb");
  struct Case {
    std::vector<std::string> args;
    int ignored, sent;
    std::string moment;    // what shows the run under way: a folder or name prefix
    std::string in_table;  // a row the finished run prints
  };
  std::vector<Case> cases;
  if (std::filesystem::exists(testing_support::BuildDir() / "report-keep-bench")) {
    for (int sig : {SIGHUP, SIGINT})
      cases.push_back({{"report-keep-bench", "--benchmark_min_time=1"}, sig, sig, "report-keep-bench-", "BM_Keep/5000"});
    // The signals it did not find ignored still stop it, as a stop does.
    cases.push_back({{"report-keep-bench", "--benchmark_min_time=1"}, SIGHUP, SIGTERM, "report-keep-bench-", ""});
  }
  // Its receiving process is in the group too, and must outlive the SIGHUP as well.
  if (std::filesystem::exists(testing_support::BuildDir() / "ipc-channel-bench"))
    cases.push_back({{"ipc-channel-bench", "--benchmark_filter=BM_SendToHandler/5000/", "--benchmark_min_time=2"},
                     SIGHUP, SIGHUP, "/dev/shm", "BM_SendToHandler/5000"});
  if (xvfb) cases.push_back({{"ui-click-bench", "--clicks", "20"}, SIGHUP, SIGHUP, "ui-click-bench-", "click-to-pixels"});
  if (cases.size() < 5) std::cerr << "[   NOTE   ] a bench is not built or Xvfb is missing: " << cases.size() << " cases\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " with " + strsignal(c.ignored) + " ignored, sent " + strsignal(c.sent));
    const pid_t pid = Start(c.args, c.ignored);
    ASSERT_GT(pid, 0);
    const std::string names = "velmoro-bench-" + std::to_string(pid) + "-";
    // Under way: its machine made (where the run has begun), or its receiving process up with
    // the channel's names.
    const bool under_way = WaitFor(pid, [&] {
      if (c.moment != "/dev/shm") {
        for (const auto& root : InTmp(c.moment))
          if (c.args[0] != "report-keep-bench" || std::filesystem::is_directory(root / "drive_c" / "bench" / "db"))
            return true;
        return false;
      }
      std::error_code ec;
      bool named = false;
      for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
        named = named || e.path().filename().string().rfind(names, 0) == 0;
      return named && HasChild(pid);
    });
    ASSERT_TRUE(under_way) << testing_support::ReadFile(Out());
    std::this_thread::sleep_for(std::chrono::milliseconds(c.args[0] == "ui-click-bench" ? 2000 : 500));
    ASSERT_EQ(::kill(-pid, c.sent), 0);
    const std::optional<int> code = testing_support::WaitExitWithin(pid, std::chrono::seconds(180));
    started_ = -1;
    const std::string out = testing_support::ReadFile(Out());
    ASSERT_TRUE(code) << "still running 180 s after the signal:\n" << out;
    if (c.sent == c.ignored) {
      EXPECT_EQ(*code, 0) << out;
      EXPECT_NE(out.find(c.in_table), std::string::npos) << out;
      EXPECT_EQ(out.find("stopped by"), std::string::npos) << out;
    } else {
      EXPECT_EQ(*code, 128 + c.sent) << out;
      EXPECT_NE(out.find(std::string("stopped by SIG") + sigabbrev_np(c.sent)), std::string::npos) << out;
    }
    EXPECT_EQ(MadeIn(tmp_.path()), "") << "its machine is left";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
      EXPECT_NE(e.path().filename().string().rfind(names, 0), 0u) << "named object left: " << e.path();
  }
}

}  // namespace
