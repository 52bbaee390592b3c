/*
 * Tests Logger, which drops lines written before OpenIn or after Close and frames each run in the
 * file with two blank lines, a rule of 65 '=', and timestamped start and end banners. Each line
 * carries the time, a bracketed number and process id, and the caller's bare function name taken
 * from a compiler's pretty function string by BareFunctionName. Writes from many threads or
 * processes must stay whole and in each writer's order, and Close or destruction must drain what
 * is queued without hanging, also after a failed write or a failed open. A second OpenIn keeps the
 * first file, append mode keeps earlier runs and truncating mode discards them.
 */
#include "common/logger.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testing_support::ReadFile;

namespace {

// Matches the bracketed time with milliseconds and its trailing space; banners add a second space
// before "log start" or "log end".
const std::string kTime = R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";
const std::string kRule(65, '=');

// Splits on '\n' without keeping it: a trailing newline adds no empty element, while the two
// leading blank lines of a run come out as two empty strings.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// A free function and a member function, so the bracketed name must be bare: no return type, class
// or parameters.
void LogSomething(Logger& log) { log.Write("value {} and {}", 7, std::string("text")); }

struct Widget {
  void Method(Logger& log) { log.Write("from a method"); }
};

TEST(Logger, LineAndBannerFormats) {
  testing_support::IsolatedMachine machine;
  testing_support::MachineFolder dir;
  {
    Logger log;
    log.Write("before open is dropped");
    log.OpenIn(dir.windows(), "velmoro_install", std::ios::app);
    EXPECT_EQ(log.path(), dir.windows() + L"\\velmoro_install.log");
    LogSomething(log);
    Widget().Method(log);
    // Doubled braces print single braces, as in std::format.
    log.Write("literal {{braces}}");
    int x = 0;
    log.Write("ptr {}", static_cast<void*>(&x));
    [&] { log.Write("in a lambda"); }();
    log.Close();
    log.Write("after close is dropped");
  }
  const std::string text = ReadFile(dir.path() / "velmoro_install.log");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  const auto lines = Lines(text);
  // Two blank lines, rule, start banner, the five lines written while open, end banner and rule
  // make 11.
  ASSERT_EQ(lines.size(), 11u) << text;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], kRule);
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(kTime + " log start"))) << lines[3];
  // The number before the dot is not checked; the one after it must be this process's id.
  const std::string prefix = kTime + R"(\[\d+\.)" + std::to_string(::getpid()) + R"(\])";
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(prefix + R"(\[LogSomething\]: value 7 and text)"))) << lines[4];
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(prefix + R"(\[Method\]: from a method)"))) << lines[5];
  // These lines accept any word as the name; BareFunctionName below shows a lambda's pretty name
  // reducing to the enclosing function.
  EXPECT_TRUE(std::regex_match(lines[6], std::regex(prefix + R"(\[\w+\]: literal \{braces\})"))) << lines[6];
  EXPECT_TRUE(std::regex_match(lines[7], std::regex(prefix + R"(\[\w+\]: ptr 0x[0-9a-f]+)"))) << lines[7];
  EXPECT_TRUE(std::regex_match(lines[8], std::regex(prefix + R"(\[\w+\]: in a lambda)"))) << lines[8];
  EXPECT_TRUE(std::regex_match(lines[9], std::regex(kTime + " log end"))) << lines[9];
  EXPECT_EQ(lines[10], kRule);
  EXPECT_EQ(text.back(), '\n');
}

TEST(Logger, SecondRunAppendsAndSecondOpenKeepsTheFirstFile) {
  testing_support::IsolatedMachine machine;
  testing_support::MachineFolder dir;
  for (int run = 0; run < 2; ++run) {
    Logger log;
    log.OpenIn(dir.windows(), "velmoro_install", std::ios::app);
    // Ignored while the first file is open: other.log is never created and both runs go to one
    // file.
    log.OpenIn(dir.windows(), "other", std::ios::app);
    log.Write("run {}", run);
    log.Close();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "other.log"));
  const std::string text = ReadFile(dir.path() / "velmoro_install.log");
  // In std::regex's default grammar '.' does not match '\n', so each match spans one run and
  // captures the digit it wrote.
  const std::regex run_re(R"(\n\n={65}\n)" + kTime + R"( log start\n.*run (\d)\n)" + kTime + R"( log end\n={65}\n)");
  std::vector<std::string> runs;
  for (std::sregex_iterator it(text.begin(), text.end(), run_re), end; it != end; ++it) runs.push_back((*it)[1]);
  EXPECT_EQ(runs, (std::vector<std::string>{"0", "1"})) << text;
}

TEST(Logger, FolderTakenByAPlainFileIsReplaced) {
  testing_support::IsolatedMachine machine;
  testing_support::MachineFolder dir;
  const fs::path folder = dir.path() / "Obrisk" / "Velmoro";
  fs::create_directories(folder.parent_path());
  { std::ofstream(folder) << "not a folder"; }
  Logger log;
  log.OpenIn(dir.windows() + L"\\Obrisk\\Velmoro", "velmoro_install", std::ios::app);
  log.Write("hello");
  log.Close();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_NE(ReadFile(folder / "velmoro_install.log").find("hello"), std::string::npos);
}

TEST(Logger, LinesFromManyThreadsAreEachWholeAndNothingIsLostAtClose) {
  testing_support::IsolatedMachine machine;
  testing_support::MachineFolder dir;
  constexpr int kThreads = 8, kLines = 500;
  {
    Logger log;
    log.OpenIn(dir.windows(), "velmoro_install", std::ios::app);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // 8 threads of 500 lines, each over 100 bytes, give 4,000 lines queued at once.
        for (int i = 0; i < kLines; ++i) log.Write("thread {} line {} {}", t, i, std::string(100, 'x'));
      });
    for (auto& th : threads) th.join();
    // Close right after a burst: the queue must still drain, end banner last.
    auto closed = std::async(std::launch::async, [&] { log.Close(); });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "Close hung";
  }
  const auto lines = Lines(ReadFile(dir.path() / "velmoro_install.log"));
  const std::regex line_re(kTime + R"(\[\d+\.\d+\]\[\w+\]: thread (\d) line (\d+) x{100})");
  std::vector<int> next(kThreads, 0);
  int matched = 0;
  for (const auto& l : lines) {
    std::smatch m;
    if (!std::regex_match(l, m, line_re)) continue;
    const int t = std::stoi(m[1]);
    // next[t] is the line number expected next from thread t: threads may interleave, but each
    // one's lines must arrive as 0, 1, 2 and so on.
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "lines of one thread out of order";
    ++matched;
  }
  EXPECT_EQ(matched, kThreads * kLines);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), kRule);
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], std::regex(kTime + " log end")));
}

TEST(Logger, LongLinesOfSeveralProcessesSharingTheFileStayWhole) {
  // A second installer logs into the same file until it stops; lines of 3,000 bytes
  // once came out split between their text and their line feed.
  testing_support::IsolatedMachine machine;
  testing_support::MachineFolder dir;
  constexpr int kProcesses = 3, kLines = 800;
  const std::string body(3000, 'x');
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child makes its own Logger after fork and leaves with _exit, so the parent's test state
    // is not flushed again.
    if (pid == 0) {
      {
        Logger log;
        log.OpenIn(dir.windows(), "shared", std::ios::app);
        for (int i = 0; i < kLines; ++i) log.Write("proc {} line {} {}", p, i, body);
        log.Close();
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = ReadFile(dir.path() / "shared.log");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<int> next(kProcesses, 0);
  int broken = 0;
  for (const auto& line : Lines(text)) {
    // Each process frames its run with blank lines, rules and banners, which are skipped.
    if (line.empty() || line == kRule || line.ends_with(" log start") || line.ends_with(" log end")) continue;
    const size_t at = line.find("]: proc ");
    int p = -1, i = -1;
    char tail[2] = {};
    // A whole line has exactly "]: proc p line i ", then the 3,000-byte body and nothing after it;
    // for p = 2 and i = 17 its length must be at + 8 + 1 + 6 + 2 + 1 + 3000. %1c requires at least
    // one character after the number.
    if (at == std::string::npos || std::sscanf(line.c_str() + at, "]: proc %d line %d %1c", &p, &i, tail) != 3 ||
        p < 0 || p >= kProcesses || !line.ends_with(" " + body) ||
        line.size() != at + std::string("]: proc ").size() + std::to_string(p).size() + std::string(" line ").size() +
                           std::to_string(i).size() + 1 + body.size()) {
      ++broken;
      continue;
    }
    // As with threads, one process's lines must keep their order, so any line split, lost or
    // repeated shows up.
    EXPECT_EQ(i, next[p]++);
  }
  EXPECT_EQ(broken, 0);
  for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(next[p], kLines) << p;
}

TEST(Logger, CloseWithoutOpenAndDestroyWhileOpenDoNotHang) {
  testing_support::IsolatedMachine machine;
  testing_support::MachineFolder dir;
  auto done = std::async(std::launch::async, [&] {
    { Logger never_opened; never_opened.Close(); }
    {
      Logger open;
      open.OpenIn(dir.windows(), "velmoro_install", std::ios::app);
      open.Write("left open");
    }  // destroyed while open: drains and stops the writer
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(ReadFile(dir.path() / "velmoro_install.log").find("left open"), std::string::npos);
}

// The disk refuses one write in the middle of the log: that line is lost, the lines
// before and after it and the end banner are not, and nothing hangs.
TEST(Logger, AFailedWriteLosesItsLineAndTheLogGoesOn) {
  testing_support::IsolatedMachine machine;
  testing_support::MachineFolder dir;
  const std::wstring file = dir.windows() + L"\\velmoro_install.log";
  std::atomic<int> writes{0};
  // The hook sees every file operation; it counts writes to this log only, and returning 0 lets an
  // operation go ahead.
  platform::files::SetFaultHookForTesting([&](platform::files::Op op, std::wstring_view path) -> uint32_t {
    // The start banner is write 1, "line 0" write 2: "line 1" meets a full disk.
    if (op == platform::files::Op::kWrite && path == file && ++writes == 3) return platform::files::kErrorDiskFull;
    return 0;
  });
  {
    Logger log;
    log.OpenIn(dir.windows(), "velmoro_install", std::ios::app);
    for (int i = 0; i < 4; ++i) log.Write("line {}", i);
    auto closed = std::async(std::launch::async, [&] { log.Close(); });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "Close hung";
  }
  // Cleared so later tests run with real file operations.
  platform::files::SetFaultHookForTesting({});
  const std::string text = ReadFile(dir.path() / "velmoro_install.log");
  std::vector<std::string> kept;
  for (const auto& line : Lines(text))
    if (const size_t at = line.find("]: line "); at != std::string::npos) kept.push_back(line.substr(at + 3));
  EXPECT_EQ(kept, (std::vector<std::string>{"line 0", "line 2", "line 3"})) << text;
  ASSERT_GE(Lines(text).size(), 2u);
  EXPECT_EQ(Lines(text).back(), kRule);
  EXPECT_TRUE(std::regex_match(Lines(text)[Lines(text).size() - 2], std::regex(kTime + " log end"))) << text;
}

// A log that cannot be opened (a refused open, a folder where the file goes, Z:) drops its
// lines and never stops or hangs the caller.
TEST(Logger, ALogThatCannotOpenDropsItsLines) {
  testing_support::IsolatedMachine machine;
  testing_support::MachineFolder dir;
  // A folder takes the name the log file would get.
  fs::create_directories(dir.path() / "taken.log");
  testing_support::TempDir outside;
  const std::wstring refused = dir.windows() + L"\\refused.log";
  platform::files::SetFaultHookForTesting([&](platform::files::Op op, std::wstring_view path) -> uint32_t {
    return op == platform::files::Op::kOpen && path == refused ? platform::files::kErrorAccessDenied : 0;
  });
  const std::pair<std::wstring, std::string> cases[] = {
      {dir.windows(), "refused"},
      {dir.windows(), "taken"},
      {platform::ToWindowsPath(machine.machine(), outside.path()), "velmoro_install"},
  };
  for (const auto& [folder, name] : cases) {
    // folder and name are copied into the lambda, which runs on another thread.
    auto done = std::async(std::launch::async, [&, folder = folder, name = name] {
      Logger log;
      log.OpenIn(folder, name, std::ios::app);
      // The logger still counts as running after a failed open, taking writes and dropping them.
      EXPECT_TRUE(log.running()) << name;
      log.Write("dropped");
      log.Close();
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
  }
  platform::files::SetFaultHookForTesting({});
  EXPECT_FALSE(fs::exists(dir.path() / "refused.log"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken.log"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Without std::ios::app the log starts empty: an earlier run's lines are gone.
TEST(Logger, OpeningWithoutAppendStartsTheLogEmpty) {
  testing_support::IsolatedMachine machine;
  testing_support::MachineFolder dir;
  // First run appends "kept", second truncates and writes "fresh".
  for (const auto& [mode, word] : {std::pair{std::ios::app, "kept"}, std::pair{std::ios::out | std::ios::trunc, "fresh"}}) {
    Logger log;
    log.OpenIn(dir.windows(), "velmoro_install", mode);
    log.Write("{}", word);
    log.Close();
  }
  const std::string text = ReadFile(dir.path() / "velmoro_install.log");
  EXPECT_EQ(text.find("kept"), std::string::npos) << text;
  EXPECT_NE(text.find("fresh"), std::string::npos) << text;
  // rfind with position 0 checks only the start: the file begins with a single run's blank lines
  // and rule.
  EXPECT_EQ(text.rfind("\n\n" + kRule + "\n", 0), 0u) << text;  // one run, from its banner
}

TEST(Logger, BareFunctionNames) {
  struct Case {
    const char* pretty;
    const char* bare;
  } cases[] = {
      {"bool Initialize(void*)", "Initialize"},
      {"void GlobalConfig::ParseCmd()", "ParseCmd"},
      {"int ns::inner::Fn(std::map<int, int>)", "Fn"},
      {"std::vector<std::pair<int, int> > a::Make(int)", "Make"},
      {"bool Initialize(void*)::<lambda()>", "Initialize"},
      {"void tessera::Task<T>::Run() [with T = int]", "Run"},
      {"auto X::operator()() const", "operator()"},
      {"main", "main"},
  };
  // The name is what stays after dropping the return type, parameters, namespaces, classes,
  // template arguments, a lambda suffix and a trailing "[with ...]" clause; operator() keeps its
  // parentheses and a bare name comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(BareFunctionName(c.pretty), c.bare) << c.pretty;
}

}  // namespace
