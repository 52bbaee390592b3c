// The reg.exe stand-in run as a real process against a machine root: what it refuses
// and what it stores. And every tool's --help.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/registry.h"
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

constexpr const char* kTools[] = {"velmoro-reg",        "velmoro-stamp",         "velmoro-dxdiag",
                                  "velmoro-glprobe",    "opengl_checker",        "velmoro-sdk-client",
                                  "velmoro-install-stage", "tessera-fetch",      "tessera-md5",
                                  "ui-click-bench"};

TEST(ToolHelpTest, EveryToolPrintsItsUsageOnStdoutForHelp) {
  for (const char* tool : kTools) {
    ASSERT_TRUE(std::filesystem::exists(testing_support::BuildDir() / tool)) << tool << " is not built";
    const ToolRun r = Tool(tool, {"--help"}, /*with_stderr=*/false);
    EXPECT_EQ(r.exit_code, 0) << tool << ": " << r.out;
    EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << tool << " printed on stdout: " << r.out;
  }
}

// What a tool made in `dir`: a few of its paths, empty when nothing.
std::string MadeIn(const std::filesystem::path& dir) {
  std::string made;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec))
    if (made.size() < 200) made += " " + it->path().lexically_relative(dir).string();
  return made;
}

// A tool asked for its --help, or given an option it does not know, makes nothing wherever it
// could write: not in HOME (the per-user default machine root), not in TMPDIR, not in the
// working folder; each run gets three new empty ones. The benchmarks built with Google
// Benchmark are asked too when they are built, and so are the Python benches.
TEST(ToolHelpTest, NoToolMakesAnythingForHelpOrAnUnknownOption) {
  struct Run {
    std::string name;
    std::string command;  // the program, quoted for the shell (with its interpreter)
    std::vector<std::string> unknown;  // a command line with an option the tool does not know
    bool refuses_unknown = true;  // false: it takes no options and ignores what it is given
  };
  const std::vector<std::string> unknown = {"--no-such-option"};
  std::vector<Run> runs;
  auto built = [&](const std::string& tool, std::vector<std::string> bad) {
    runs.push_back({tool, Quote((testing_support::BuildDir() / tool).string()), std::move(bad)});
  };
  for (const char* tool : kTools) built(tool, unknown);
  // tessera-fetch reads its options after URL and TARGET.
  for (Run& run : runs) {
    if (run.name == "tessera-fetch") run.unknown = {"http://127.0.0.1:1/x", "out.bin", "--no-such-option"};
    // The GL probes stand in for Windows programs started with fixed command lines.
    if (run.name == "velmoro-glprobe" || run.name == "opengl_checker") run.refuses_unknown = false;
  }
  ASSERT_TRUE(std::filesystem::exists(testing_support::BuildDir() / "png-filter-bench"));
  built("png-filter-bench", unknown);
  // The skin's image tool runs at build time and stays in its own folder.
  runs.push_back({"velmoro-skin-images", Quote(VELMORO_SKIN_IMAGES_TOOL), unknown});
  for (const char* bench : {"ipc-channel-bench", "report-keep-bench"})
    if (std::filesystem::exists(testing_support::BuildDir() / bench)) built(bench, unknown);
  for (const char* script : {"bench.py", "install_bench.py", "quick.py"})
    runs.push_back({script, "/usr/bin/python3 -B " + Quote(std::string(VELMORO_TEST_SOURCE_DIR "/tools/bench/") + script),
                    unknown});

  for (const Run& run : runs) {
    for (const bool help : {true, false}) {
      const std::vector<std::string>& args = help ? std::vector<std::string>{"--help"} : run.unknown;
      std::string shown = run.name;
      for (const auto& a : args) shown += " " + a;
      SCOPED_TRACE(shown);
      testing_support::TempDir home, tmp, cwd;
      std::string cmd = "cd " + Quote(cwd.path().string()) + " && env -u VELMORO_MACHINE_ROOT -u XDG_DATA_HOME HOME=" +
                        Quote(home.path().string()) + " TMPDIR=" + Quote(tmp.path().string()) + " " + run.command;
      for (const auto& a : args) cmd += " " + Quote(a);
      FILE* p = ::popen((cmd + " 2>&1 </dev/null").c_str(), "r");
      ASSERT_NE(p, nullptr);
      std::string out;
      char buf[512];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      const int status = ::pclose(p);
      ASSERT_TRUE(WIFEXITED(status)) << out;
      if (help) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << out;
      } else if (run.refuses_unknown) {
        EXPECT_NE(WEXITSTATUS(status), 0) << out;
      }
      EXPECT_EQ(MadeIn(home.path()), "") << "made in HOME; it said: " << out;
      EXPECT_EQ(MadeIn(tmp.path()), "") << "made in TMPDIR; it said: " << out;
      EXPECT_EQ(MadeIn(cwd.path()), "") << "made in the working folder; it said: " << out;
    }
  }
}

TEST(ToolHelpTest, DxdiagWithoutArgumentsSaysHowToCallIt) {
  const ToolRun r = Tool("velmoro-dxdiag", {});
  EXPECT_EQ(r.exit_code, 87);
  EXPECT_NE(r.out.find("usage: velmoro-dxdiag /t PATH"), std::string::npos) << r.out;
}

}  // namespace
