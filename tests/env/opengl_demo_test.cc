/*
 * Tests OpenglDemo, which runs a checker program on a background thread and keeps its exit code in
 * the registry value OpenglDemoResult under EnvKey(). The fixture writes shell scripts where the
 * checker belongs and reads the stored qword back. Most scripts also log each start to a file, so
 * a test can count runs. A test either lets the real process start run the script or hands
 * OpenglDemo a Runner lambda that returns a ShellRunResult directly. Together the tests pin down
 * when a result is stored and when it is not: a missing checker, a failed start and a kill at Stop
 * leave nothing. They also pin down that a stored result, other than a stored -10240, stops later
 * runs.
 */
#include "env/opengl_demo.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/named_objects.h"
#include "platform/process.h"
#include "tests/env/env_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using env_testing::EnvTest;
namespace fs = std::filesystem;

class OpenglDemoTest : public EnvTest {
 protected:
  // SetElevatedOverride(true) in the elevated test would otherwise leak into every later test of
  // the fixture.
  void TearDown() override { platform::SetElevatedOverride(std::nullopt); }
  // Maps the checker's in-machine Windows path to a host file, so tests can write, chmod and chown
  // it directly.
  fs::path CheckerHostPath() {
    return platform::ToHostPath(platform::Machine::Current(), ProductPaths::GetInstance().GetComponentInstallDir(1) +
                                                   L"\\opengl_checker.exe");
  }
  // A checker that counts its runs in a file beside the machine and exits with `code`.
  void InstallScript(int code) {
    // The log path is single-quoted into the script, and `exit` makes `code` the process exit
    // status that the real runner sees.
    WriteScript(CheckerHostPath(), "echo run >> '" + RunLog().string() + "'\nexit " + std::to_string(code));
  }
  fs::path RunLog() { return platform::HostRoot(platform::Machine::Current()) / "checker-runs"; }
  // One line per start: a log that was never written fails to open and counts as 0 runs.
  int Runs() {
    std::ifstream in(RunLog());
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // The existence check keeps "nothing stored" (nullopt) apart from a stored 0, which the read's
  // default would otherwise look like.
  std::optional<uint64_t> Stored() {
    if (!RegistryQwordExists(EnvKey(), L"OpenglDemoResult")) return std::nullopt;
    return ReadRegistryQword(Hive::kLocalMachine, EnvKey(), L"OpenglDemoResult", 0);
  }
};

TEST_F(OpenglDemoTest, FirstReadStartsOneRunAndLaterReadsSeeItsCode) {
  InstallScript(0);
  OpenglDemo demo;
  // The first read returns no result at once and starts the run beside it.
  EXPECT_EQ(demo.GetOpenglDemoResult(), kNoOpenglDemoResult);
  // A second read starts no second run; it sees the code once the run has stored it.
  const int32_t second = demo.GetOpenglDemoResult();
  EXPECT_TRUE(second == kNoOpenglDemoResult || second == 0) << second;
  // Joining the run makes the counts and the stored value below certain.
  demo.WaitForRun();
  EXPECT_EQ(Runs(), 1);
  EXPECT_EQ(Stored(), 0u);
  EXPECT_EQ(demo.GetOpenglDemoResult(), 0);
  EXPECT_EQ(demo.RunOpenglChecker(), 0);  // a stored 0 is final
  // The explicit RunOpenglChecker call above did not start the script a second time.
  EXPECT_EQ(Runs(), 1);
}

// The 32-bit exit code is taken as int32 and sign-extended to 64 bits: 0xFFFFFFFF is -1, so all 64
// bits are set; 0x80000000 is INT32_MIN, giving 0xFFFFFFFF80000000; 3 stays 3.
TEST_F(OpenglDemoTest, ExitCodesAreStoredSignExtended) {
  const std::pair<uint32_t, uint64_t> cases[] = {
      {0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull}, {3, 3}, {0x80000000u, 0xFFFFFFFF80000000ull}};
  for (const auto& [code, stored] : cases) {
    // A fresh machine per case, since a result stored by the previous case would be final and skip
    // this case's run.
    testing_support::IsolatedMachine machine;
    // The checker file is present; the fake runner, not the script, supplies the exit code.
    InstallScript(0);
    OpenglDemo demo([code = code](const std::wstring&, const std::wstring&, uint32_t, const std::function<bool()>&) {
      return ShellRunResult{ShellRunResult::kExited, code};
    });
    EXPECT_EQ(demo.RunOpenglChecker(), static_cast<int32_t>(code));
    EXPECT_EQ(Stored(), stored);
    EXPECT_EQ(demo.GetOpenglDemoResult(), static_cast<int32_t>(code));
  }
}

TEST_F(OpenglDemoTest, RealChildExitCodeIsStored) {
  InstallScript(7);
  OpenglDemo demo;
  EXPECT_EQ(demo.RunOpenglChecker(), 7);
  EXPECT_EQ(Stored(), 7u);
}

TEST_F(OpenglDemoTest, NothingIsStoredWithoutARealExitCode) {
  struct Case {
    const char* name;
    bool install;
    fs::perms perms;
    std::optional<ShellRunResult> fake;
  };
  const Case cases[] = {
      {"missing checker", false, fs::perms::owner_all, std::nullopt},
      {"cannot start", true, fs::perms::owner_read | fs::perms::owner_write, std::nullopt},
      {"start failure reported", true, fs::perms::owner_all, ShellRunResult{ShellRunResult::kNotStarted, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::IsolatedMachine machine;
    if (c.install) {
      InstallScript(0);
      fs::permissions(CheckerHostPath(), c.perms);
    }
    // Stays empty unless the case carries a fake result.
    OpenglDemo::Runner runner;
    if (c.fake) {
      runner = [fake = *c.fake](const std::wstring&, const std::wstring&, uint32_t, const std::function<bool()>&) {
        return fake;
      };
    }
    OpenglDemo demo(runner);
    EXPECT_EQ(demo.GetOpenglDemoResult(), kNoOpenglDemoResult);
    demo.WaitForRun();
    EXPECT_FALSE(Stored().has_value());
    EXPECT_EQ(demo.GetOpenglDemoResult(), kNoOpenglDemoResult);
  }
}

// A checker that never ends: Stop kills it and joins the thread within its bound. A kill
// at exit is no verdict: nothing is stored and the next process starts it again.
TEST_F(OpenglDemoTest, StopEndsAHungCheckerAndStoresNothing) {
  // `exec` replaces the shell with sleep, so the PID written by `$$` is the very process that Stop
  // must kill.
  WriteScript(CheckerHostPath(), "echo $$ > '" + (RunLog().string() + ".pid") + "'\nexec sleep 600");
  {
    OpenglDemo demo;
    EXPECT_EQ(demo.GetOpenglDemoResult(), kNoOpenglDemoResult);
    const fs::path pid_file = RunLog().string() + ".pid";
    std::error_code ec;
    // Polls every 50 ms for up to 1200 tries (60 s) until the PID file exists and is non-empty;
    // `ec` is set while the file is missing.
    for (int i = 0; i < 1200 && (fs::file_size(pid_file, ec) == 0 || ec); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(fs::file_size(pid_file, ec), 0u) << "the checker never started";
    // Timing starts after the checker is known to run, so only Stop's own wait is measured.
    const auto started = std::chrono::steady_clock::now();
    demo.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kOpenglCheckerStopBoundMs))
        << "the stop waited on the checker";
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(platform::kobj::IsProcessAlive(static_cast<uint32_t>(pid))) << "the checker outlived the stop";
    // Nothing starts once stopped.
    EXPECT_EQ(demo.RunOpenglChecker(), 0);
  }
  // The demo has been destroyed at the closing brace, and even then no result was written.
  EXPECT_FALSE(Stored().has_value()) << "a kill at exit was stored as the machine's result";
  int runs = 0;
  // A counting fake runner shows whether the next process retries.
  OpenglDemo next([&runs](const std::wstring&, const std::wstring&, uint32_t, const std::function<bool()>&) {
    ++runs;
    return ShellRunResult{ShellRunResult::kExited, 0};
  });
  EXPECT_EQ(next.GetOpenglDemoResult(), kNoOpenglDemoResult);
  next.WaitForRun();
  EXPECT_EQ(runs, 1) << "the next process did not try again";
  EXPECT_EQ(Stored(), 0u);
}

// Only a checker that outlived its own limit is failed for good: its kill is kept, and
// the next process neither runs it nor waits on it again. (The limit is cut to 0.5 s.)
TEST_F(OpenglDemoTest, ACheckerPastItsLimitIsKeptAsFailed) {
  WriteScript(CheckerHostPath(), "exec sleep 600");
  {
    OpenglDemo demo([](const std::wstring& program, const std::wstring& directory, uint32_t,
                       const std::function<bool()>& stopped) {
      // The runner's third argument is ignored, and the bounded start gets a 500 ms limit together
      // with the demo's stop predicate.
      return ShellExecuteOpenBounded(program, L"", directory, 0, 500, stopped);
    });
    EXPECT_EQ(demo.GetOpenglDemoResult(), kNoOpenglDemoResult);
    demo.WaitForRun();
  }
  // Here the kill comes from the checker's own limit, not from Stop, so its code is stored.
  ASSERT_TRUE(Stored().has_value()) << "a checker past its limit was not kept as failed";
  // This runner fails the test if it is ever called, because the stored result must be used as it
  // is.
  OpenglDemo next([](const std::wstring&, const std::wstring&, uint32_t, const std::function<bool()>&) {
    ADD_FAILURE() << "a later run started the checker again";
    return ShellRunResult{ShellRunResult::kExited, 0};
  });
  // The stored qword narrows to int32, which is how a sign-extended code reads back.
  EXPECT_EQ(next.GetOpenglDemoResult(), static_cast<int32_t>(*Stored()));
  EXPECT_NE(next.GetOpenglDemoResult(), kNoOpenglDemoResult);
}

// A working checker that needs 1.5 s, in a run that ends after 1 s: nothing is stored;
// the next, longer run lets it finish and stores its 0.
TEST_F(OpenglDemoTest, ASlowCheckerCutByTheExitRunsAgainAndPasses) {
  // The run log line is written before the 1.5 s sleep, so the cut run still counts.
  WriteScript(CheckerHostPath(), "echo run >> '" + RunLog().string() + "'\nsleep 1.5\nexit 0");
  {
    OpenglDemo demo;
    EXPECT_EQ(demo.GetOpenglDemoResult(), kNoOpenglDemoResult);
    // Stop comes 1 s in, halfway through the checker's sleep.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    demo.Stop();
  }
  EXPECT_EQ(Runs(), 1);
  EXPECT_FALSE(Stored().has_value()) << "the exit's kill was stored as the machine's result";
  {
    OpenglDemo demo;
    EXPECT_EQ(demo.GetOpenglDemoResult(), kNoOpenglDemoResult);
    // With no Stop, this run waits the full 1.5 s and sees exit 0.
    demo.WaitForRun();
    EXPECT_EQ(demo.GetOpenglDemoResult(), 0);
  }
  EXPECT_EQ(Runs(), 2);
  EXPECT_EQ(Stored(), 0u);
}

// On a machine without the product the run looks for the checker and makes no folder:
// the install folder's creation time tells when the product was installed.
TEST_F(OpenglDemoTest, LookingForTheCheckerMakesNoInstallFolder) {
  // The folder paths are worked out before the run; afterwards neither the component folder nor
  // its parent may exist.
  const fs::path install =
      platform::ToHostPath(platform::Machine::Current(), ProductPaths::GetInstance().PeekComponentInstallDir(1));
  const fs::path program_files = platform::ToHostPath(platform::Machine::Current(), L"C:\\Program Files\\Obrisk");
  OpenglDemo demo;
  EXPECT_EQ(demo.GetOpenglDemoResult(), kNoOpenglDemoResult);
  demo.WaitForRun();
  EXPECT_FALSE(fs::exists(install)) << install;
  EXPECT_FALSE(fs::exists(program_files)) << program_files;
  EXPECT_FALSE(Stored().has_value());
}

TEST_F(OpenglDemoTest, StoredNoResultValueRunsAgain) {
  // -10240 written as its two's-complement qword.
  WriteRegistryQword(Hive::kLocalMachine, EnvKey(), L"OpenglDemoResult", static_cast<uint64_t>(int64_t{-10240}));
  InstallScript(4);
  OpenglDemo demo;
  EXPECT_EQ(demo.GetOpenglDemoResult(), kNoOpenglDemoResult);
  demo.WaitForRun();
  EXPECT_EQ(Runs(), 1);
  EXPECT_EQ(demo.GetOpenglDemoResult(), 4);
}

TEST_F(OpenglDemoTest, ElevatedRunsOnlyARootOwnedCheckerNobodyElseCanWrite) {
  // chown to another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the checker away";
  platform::SetElevatedOverride(true);
  struct Case {
    const char* name;
    uid_t owner;
    fs::perms perms;
    bool runs;
  };
  // Only a root-owned file with no group or other write bit runs: 0755 runs, while 0775, 0757 and
  // the same mode owned by uid 65534 do not.
  const Case cases[] = {
      {"root, 0755", 0, fs::perms(0755), true},
      {"root, group-writable", 0, fs::perms(0775), false},
      {"root, world-writable", 0, fs::perms(0757), false},
      {"another user's", 65534, fs::perms(0755), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::IsolatedMachine machine;
    InstallScript(0);
    // Sets the owner per case and the group to 0.
    ASSERT_EQ(::chown(CheckerHostPath().c_str(), c.owner, 0), 0);
    fs::permissions(CheckerHostPath(), c.perms);
    OpenglDemo demo;
    demo.RunOpenglChecker();
    EXPECT_EQ(Runs(), c.runs ? 1 : 0);
    // A checker that is refused is never run, so nothing is stored for it.
    EXPECT_EQ(Stored().has_value(), c.runs);
  }
}

TEST_F(OpenglDemoTest, RealCheckerDrawsOnMesa) {
  fs::create_directories(CheckerHostPath().parent_path());
  // Uses the real checker binary whose path the build supplies, in place of a script.
  fs::copy_file(VELMORO_OPENGL_CHECKER, CheckerHostPath(), fs::copy_options::overwrite_existing);
  OpenglDemo demo;
  EXPECT_EQ(demo.RunOpenglChecker(), 0);
  EXPECT_EQ(Stored(), 0u);
}

}  // namespace
