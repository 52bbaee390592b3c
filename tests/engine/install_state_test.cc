/*
 * Tests the installation-state queries and two install-config predicates. The installation answers
 * are cached once per process, so each case forks a child that execs the probe binary built beside
 * this test, on a fresh temporary machine root passed through VELMORO_MACHINE_ROOT. The seeding
 * flags travel as arguments and the answers come back as exit-code bits. The pull-up and
 * SDK-source tables instead overwrite the process-wide install config in place and call the
 * predicate after each change.
 */
#include "config/install_state.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/global_config.h"
#include "tests/support/temp_dir.h"

namespace {

// The installation answers are cached once per process, so each case runs in a probe
// process of its own, on a machine of its own.
struct Installation {
  bool versioned = false;    // main package "Version" in HKCU, and the product registered
  bool executables = false;  // store and product executables in its folder
  // Sent to the probe as decimal text, or as "-" when empty, in which case no brand value is
  // written at all.
  std::optional<uint64_t> brand_code;
  bool store_ui_dll = false;
};

// These mirror the probe's exit code: 1, 2 and 4 for the three answers, with 64 ORed in when the
// second ask differed from the first.
enum Bits { kInstalledBit = 1, kAlreadyBit = 2, kReinstallBit = 4, kChanged = 64 };

int Probe(const Installation& inst, const std::string& script) {
  testing_support::TempDir root;
  // The probe is looked up next to the running test binary through /proc/self/exe, so both must be
  // built into the same directory.
  const auto probe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "install_state_probe";
  std::vector<std::string> args{probe.string(), inst.versioned ? "1" : "0", inst.executables ? "1" : "0",
                                inst.brand_code ? std::to_string(*inst.brand_code) : "-",
                                inst.store_ui_dll ? "1" : "0", script};
  // Only the child sets the machine root, so the test process's own environment stays untouched; a
  // failed execv exits 127, which matches no expected bit set.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VELMORO_MACHINE_ROOT", root.path().c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A probe killed by a signal yields -1, which also fails every comparison.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstallStateTest, InstalledAlreadyInstalledAndReinstallTable) {
  struct Case {
    const char* name;
    Installation inst;
    int bits;
  };
  const Case cases[] = {
      {"nothing installed", {}, 0},
      {"version only", {true, false, 10, false}, 0},
      {"executables under the default version", {false, true, 10, false}, 0},
      {"installed, no brand code", {true, true, std::nullopt, false}, kInstalledBit | kAlreadyBit},
      {"installed, brand 5, no library", {true, true, 5, false}, kInstalledBit | kAlreadyBit},
      {"installed, brand 10, library present", {true, true, 10, true}, kInstalledBit | kAlreadyBit},
      {"installed, brand 10, library missing", {true, true, 10, false}, kInstalledBit | kReinstallBit},
  };
  // For example, "installed, brand 10, library missing" runs the probe as "1 1 10 0 ask" and must
  // exit 1|4 = 5.
  for (const auto& c : cases) EXPECT_EQ(Probe(c.inst, "ask"), c.bits) << c.name;
}

TEST(InstallStateTest, AnswersKeepTheirFirstValueWhileTheRunChangesTheInstallation) {
  // The repair restores the library; the process keeps answering as it started.
  EXPECT_EQ(Probe({true, true, 10, false}, "repair"), kInstalledBit | kReinstallBit);
  // A first install creates the product; the process still sees it as not installed.
  EXPECT_EQ(Probe({}, "fresh"), 0);
}

TEST(InstallStateTest, NeedPullUpAppTable) {
  struct Case {
    std::optional<std::string> app_id;
    std::optional<int32_t> pullup;
    bool want;
  };
  const Case cases[] = {
      {"", 0, false},
      {std::nullopt, 0, false},
      {"com.vizaravev.install.12345", 0, false},
      {"com.vizaravev.install.", 1, false},
      {"com.vizaravev.instal", 0, true},  // shorter than the prefix
      {"COM.VIZARAVEV.INSTALL.1", 0, true},
      {"com.example.game", 2, false},
      {"com.example.game", 0, true},
      {"com.example.game", 1, true},
      {"com.example.game", std::nullopt, true},
  };
  // The config is a shared singleton; each case sets both fields, so no value from an earlier case
  // carries over.
  auto& c = GlobalConfig::GetInstance()->install_config;
  for (const auto& k : cases) {
    c.app_id = k.app_id;
    c.app_pullup_type = k.pullup;
    EXPECT_EQ(IsNeedPullUpApp(), k.want) << k.app_id.value_or("<none>") << " " << k.pullup.value_or(-1);
  }
}

TEST(InstallStateTest, SdkSourceTable) {
  struct Case {
    std::optional<std::string> trace;
    bool want;
  };
  const Case cases[] = {
      {"VizaraVev", true},  {"vizaravev", false}, {"VizaraVevX", false}, {"VizaraVe", false},
      {"", false},          {std::nullopt, false}, {std::string("VizaraVev\0", 10), false},
  };
  // Each case assigns source_trace, including nullopt, before asking, so cases stay independent of
  // their order.
  auto& c = GlobalConfig::GetInstance()->install_config;
  for (const auto& k : cases) {
    c.source_trace = k.trace;
    EXPECT_EQ(IsSdkSource(), k.want) << k.trace.value_or("<none>");
  }
}

}  // namespace
