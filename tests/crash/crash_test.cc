// The crash trace in real processes: a child opens the logger, installs the handler and
// really fails; its log must hold exactly one trace line, and it must still die by its
// signal.
#include "env/exception_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The sanitizer runtimes linked into the child would take the faults first.
const char* const kNoSanitizerSignals =
    "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
    "detect_leaks=0:use_sigaltstack=0";

struct ChildRun {
  pid_t pid = -1;
  int status = 0;
  std::string stderr_text;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The log of a child run with `dir` as its machine root.
std::string CrashLog(const testing_support::TempDir& dir) {
  return ReadAll((dir.path() / "drive_c" / "log" / "crash.log").string());
}

// Starts the child, waits for its "ready", sends `send` (0: nothing) and waits for its end.
ChildRun RunChild(const std::string& folder, const std::string& mode, int send, bool sanitizer_signals = false) {
  ChildRun run;
  int out[2];
  if (pipe(out) != 0) return run;
  const std::string err_file = folder + "/stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && strncmp(*e, "UBSAN_OPTIONS=", 14) != 0 &&
        strncmp(*e, "TSAN_OPTIONS=", 13) != 0 && strncmp(*e, "VELMORO_MACHINE_ROOT=", 21) != 0)
      env_text.emplace_back(*e);
  if (!sanitizer_signals) {
    for (const char* name : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS="})
      env_text.push_back(std::string(name) + kNoSanitizerSignals);
  } else {
    env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
  }
  // The folder is the child's machine root; its log goes to C:\log there (CrashLog).
  env_text.push_back("VELMORO_MACHINE_ROOT=" + folder);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = CRASH_CHILD, a1 = "C:\\log", a2 = mode;
  char* argv[] = {program.data(), a1.data(), a2.data(), nullptr};
  const int rc = posix_spawn(&run.pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    run.pid = -1;
    return run;
  }
  std::string said;
  char c;
  while (said.find("ready\n") == std::string::npos && read(out[0], &c, 1) == 1) said.push_back(c);
  if (send != 0 && said.find("ready\n") != std::string::npos) kill(run.pid, send);
  // A hung child (a handler that never returns) must not hang the suite.
  for (int i = 0; i < 6000; ++i) {
    const pid_t done = waitpid(run.pid, &run.status, WNOHANG);
    if (done == run.pid) break;
    if (i == 5999) {
      kill(run.pid, SIGKILL);
      waitpid(run.pid, &run.status, 0);
      ADD_FAILURE() << "child hung in mode " << mode;
    }
    usleep(10000);
  }
  close(out[0]);
  run.stderr_text = ReadAll(err_file);
  return run;
}

struct TraceLine {
  uint32_t tid = 0, pid = 0;
  uint64_t code = 0;
  std::string address;
};

// Every line of the log that names the crash, checked against the logger's layout.
std::vector<TraceLine> TraceLines(const std::string& log) {
  static const std::regex line_re(
      R"(^\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(\d+)\.(\d+)\]\[ExceptionHandler\]: Crash!!!, exception code: (\d+), exception address: (0x[0-9a-f]+)$)");
  std::vector<TraceLine> lines;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Crash!!!") == std::string::npos) continue;
    std::smatch m;
    if (!std::regex_match(line, m, line_re)) {
      ADD_FAILURE() << "malformed trace line: " << line;
      continue;
    }
    lines.push_back({static_cast<uint32_t>(std::stoul(m[1])), static_cast<uint32_t>(std::stoul(m[2])),
                     std::stoull(m[3]), m[4]});
  }
  return lines;
}

struct DeathCase {
  const char* mode;
  int send;         // signal the test sends once the child is ready, 0 none
  int dies_by;      // the signal the child must die by
  uint64_t code;    // Windows code in the line
};

class Crash : public ::testing::TestWithParam<DeathCase> {};

TEST_P(Crash, LeavesOneLineAndStillDiesByItsSignal) {
  const DeathCase& c = GetParam();
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "logger lock held by another thread" : "logger free");
    testing_support::TempDir dir;
    const std::string mode = (locked ? "locked-" : "") + std::string(c.mode);
    const ChildRun run = RunChild(dir.path().string(), mode, c.send);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status << "\n" << run.stderr_text;
    EXPECT_EQ(WTERMSIG(run.status), c.dies_by);
    const auto lines = TraceLines(CrashLog(dir));
    ASSERT_EQ(lines.size(), 1u) << CrashLog(dir);
    EXPECT_EQ(lines[0].pid, static_cast<uint32_t>(run.pid));
    EXPECT_EQ(lines[0].code, c.code);
    EXPECT_NE(lines[0].address, "0x0");
    // Faults of the child's own code are reported by the thread that made them.
    if (c.send == 0) {
      EXPECT_EQ(lines[0].tid, lines[0].pid);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Deaths, Crash,
    ::testing::Values(DeathCase{"null", 0, SIGSEGV, 3221225477u}, DeathCase{"divide", 0, SIGFPE, 3221225620u},
                      DeathCase{"abort", 0, SIGABRT, 3221226505u}, DeathCase{"overflow", 0, SIGSEGV, 3221225725u},
                      DeathCase{"wait", SIGSEGV, SIGSEGV, 3221225477u}, DeathCase{"wait", SIGBUS, SIGBUS, 3221225477u},
                      DeathCase{"wait", SIGILL, SIGILL, 3221225501u}, DeathCase{"wait", SIGTRAP, SIGTRAP, 2147483651u},
                      DeathCase{"wait", SIGFPE, SIGFPE, 3221225620u}, DeathCase{"wait", SIGABRT, SIGABRT, 3221226505u}),
    [](const ::testing::TestParamInfo<DeathCase>& info) {
      return std::string(info.param.mode) + "_" + std::to_string(info.param.send);
    });

TEST(CrashThrow, CaughtJsonErrorIsTracedAndTheProcessGoesOn) {
  testing_support::TempDir dir;
  const ChildRun run = RunChild(dir.path().string(), "json", 0);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status << "\n" << run.stderr_text;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  const std::string log = CrashLog(dir);
  const auto lines = TraceLines(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_EQ(lines[0].code, 3765269347u);
  EXPECT_EQ(lines[0].tid, static_cast<uint32_t>(run.pid));
  EXPECT_NE(log.find("]: caught: 101\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]: went on\n"), std::string::npos) << log;
  // The trace comes before the handler's own line.
  EXPECT_LT(log.find("Crash!!!"), log.find("caught: 101"));
}

TEST(CrashChain, SanitizerReportSurvives) {
  if (!kSanitized) GTEST_SKIP() << "only a sanitized build has a handler of its own to chain to";
  testing_support::TempDir dir;
  const ChildRun run = RunChild(dir.path().string(), "null", 0, /*sanitizer_signals=*/true);
  const auto lines = TraceLines(CrashLog(dir));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].code, 3221225477u);
  EXPECT_NE(run.stderr_text.find("AddressSanitizer: SEGV"), std::string::npos) << run.stderr_text;
}

TEST(CrashLine, LayoutAndLocalTime) {
  struct Case {
    int64_t unix_seconds;
    int64_t extra_100ns;
    int64_t offset;
    const char* prefix;
  };
  // Seconds from `date -u -d ... +%s`.
  const std::vector<Case> cases = {
      {1797104700, 1'230'000, 0, "[12-12 19:45:00.123] "},
      {1797104700, 9'999'999, 0, "[12-12 19:45:00.999] "},
      {1709251199, 9'990'000, 8 * 3600, "[03-01 07:59:59.999] "},   // leap day, east of UTC
      {1709251199, 0, 0, "[02-29 23:59:59.000] "},
      {4107538800, 0, 2 * 3600, "[03-01 01:00:00.000] "},           // 2100 has no 29 February
      {2147483648, 0, -5 * 3600, "[01-18 22:14:08.000] "},          // past 2038, west of UTC
      {0, 0, -5 * 3600, "[12-31 19:00:00.000] "},                   // before 1970 once shifted
  };
  for (const Case& c : cases) {
    char buffer[256];
    const size_t n = FormatCrashLine(buffer, sizeof buffer, c.unix_seconds * 10'000'000 + c.extra_100ns, c.offset, 4242,
                                     17, 3221225477u, 0x7f00dead0010u);
    EXPECT_EQ(std::string(buffer, n),
              std::string(c.prefix) +
                  "[4242.17][ExceptionHandler]: Crash!!!, exception code: 3221225477, exception address: "
                  "0x7f00dead0010\n")
        << c.unix_seconds;
  }
  char small[10];
  EXPECT_EQ(FormatCrashLine(small, sizeof small, 0, 0, 1, 1, 0, 0), sizeof small);
  EXPECT_EQ(std::string(small, sizeof small), "[01-01 00:");
}

}  // namespace
