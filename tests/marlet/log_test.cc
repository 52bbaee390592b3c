/*
 * Tests the report logger against marlet_report.log in an isolated machine's C:\Apps\Report
 * folder. It covers the disable gate, the line format with CR LF endings, the Start and End lines
 * of each run, appending across runs, rotation into a .bak file, failed rotations and writes,
 * unwritable folders, and ordering across threads. The folder, the rotate threshold and the gate
 * are process-wide. The fixture therefore sets them up before each test and restores them after.
 * Each test calls Logger::TearDown before reading the file, which writes the End line.
 */
#include "marlet_sdk/src/report/log/marlet_logger.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "tests/support/isolated_machine.h"

namespace fs = std::filesystem;

namespace {

// Splits on CR LF only, so a bare LF stays inside a line. A trailing piece without CR LF still
// counts as a line, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i; (i = text.find("\r\n", start)) != std::string::npos; start = i + 2) out.push_back(text.substr(start, i - start));
  if (start != text.size()) out.push_back(text.substr(start));  // a line without CR LF
  return out;
}

class MarletLog : public testing::Test {
 protected:
  MarletLog() {
    folder_ = platform::ToHostPath(machine_.machine(), L"C:\\Apps\\Report");
    fs::create_directories(folder_);
    // The reset comes before the folder is set, so the test's first statement starts a fresh run
    // whose Start line lands in this folder.
    Marlet::Logger::ResetForTesting();
    Marlet::Logger::SetFolderForTesting(L"C:\\Apps\\Report");
    Marlet::SetLogDisabled(false);
  }
  ~MarletLog() override {
    Marlet::Logger::ResetForTesting();
    Marlet::Logger::SetFolderForTesting(L"");
    // Puts back the 8388608-byte threshold that the rotation tests lower.
    Marlet::Logger::SetRotateThresholdForTesting(8388608);
    Marlet::SetLogDisabled(false);
  }
  std::string Log() { return testing_support::ReadFile(folder_ / "marlet_report.log"); }
  // Fixes the file, function, line and thread id, so the format test can expect the transport.cc
  // site and tid=4242. The format test shows that levels 0 and 1 print as Info, 2 as Warn and 3 as
  // Error.
  static void Statement(int level, const std::string& text) {
    Marlet::LogStream(level, "marlet_sdk\\src\\report\\transport\\transport.cc", "Marlet::Transport::Send", 77, 4242)
        << text;
  }

  testing_support::IsolatedMachine machine_;
  fs::path folder_;
};

TEST_F(MarletLog, NothingIsCreatedWhileTheGateIsClosed) {
  Marlet::SetLogDisabled(true);
  MARLET_LOG(1) << "dropped";
  // Both the macro and a direct LogStream are dropped while the gate is closed, and TearDown then
  // creates no file either.
  Statement(3, "dropped too");
  Marlet::Logger::TearDown();
  EXPECT_FALSE(fs::exists(folder_ / "marlet_report.log"));
}

TEST_F(MarletLog, LinesHaveTheirFormatAndEndInCrLf) {
  Statement(0, "level zero");
  // The raw UTF-8 bytes must reach the file unchanged; the expected line repeats them byte for
  // byte.
  Statement(1, "caf\xC3\xA9 \xE5\xAE\x89\xE8\xA3\x85");
  Statement(2, "warn");
  Statement(3, "error");
  // The wide string is written as UTF-8, which gives the bytes C3 BC in the expected line.
  MARLET_LOG(1) << "n=" << 42 << " u=" << 7u << std::wstring(L" w\u00FC");
  Marlet::Logger::TearDown();
  // Logged after TearDown and must not appear. The seven lines expected are Start, the five
  // statements and End.
  MARLET_LOG(1) << "after teardown";

  const std::string text = Log();
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 7u) << text;
  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3})";
  const std::string site = R"(\[transport\.cc:Marlet::Transport::Send@:77\] )";
  // The first line is the logger's own Start entry, with its own site and the calling thread's id
  // rather than 4242.
  const std::regex start(stamp + R"( \[tid=\d+\]\[Info\]\[marlet_logger\.cc:Marlet::Logger::Start@:\d+\] Start\.\.\.)");
  EXPECT_TRUE(std::regex_match(lines[0], start)) << lines[0];
  const std::string want[] = {
      R"( \[tid=4242\]\[Info\])" + site + "level zero",
      R"( \[tid=4242\]\[Info\])" + site + "caf\xC3\xA9 \xE5\xAE\x89\xE8\xA3\x85",
      R"( \[tid=4242\]\[Warn\])" + site + "warn",
      R"( \[tid=4242\]\[Error\])" + site + "error",
  };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::regex_match(lines[i + 1], std::regex(stamp + want[i]))) << lines[i + 1];
  // The macro records this file's base name and TestBody as the function.
  const std::regex own(stamp + R"( \[tid=\d+\]\[Info\]\[log_test\.cc:TestBody@:\d+\] n=42 u=7 w\xC3\xBC)");
  EXPECT_TRUE(std::regex_match(lines[5], own)) << lines[5];
  EXPECT_TRUE(std::regex_match(lines[6], std::regex(stamp + " End\\.\\.\\."))) << lines[6];
}

TEST_F(MarletLog, RunsAppendToTheSameFile) {
  Statement(1, "first run");
  // The reset ends the first run with an End line. The next statement opens a second run that
  // appends, giving Start, text and End twice.
  Marlet::Logger::ResetForTesting();
  Statement(1, "second run");
  Marlet::Logger::TearDown();
  const auto lines = Lines(Log());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find("Start..."), std::string::npos);
  EXPECT_NE(lines[1].find("first run"), std::string::npos);
  EXPECT_NE(lines[2].find(" End..."), std::string::npos);
  EXPECT_NE(lines[3].find("Start..."), std::string::npos);
  EXPECT_NE(lines[4].find("second run"), std::string::npos);
}

TEST_F(MarletLog, RotationReplacesAnOlderBackup) {
  { std::ofstream(folder_ / "marlet_report.log.bak") << "old backup"; }
  // About 6,000 bytes of lines against a 4,000-byte threshold: exactly one rotation.
  Marlet::Logger::SetRotateThresholdForTesting(4000);
  for (int i = 0; i < 40; ++i) Statement(1, "line " + std::to_string(i) + std::string(60, '.'));
  const fs::path bak = folder_ / "marlet_report.log.bak";
  // The test polls for up to about 20 s (2000 waits of 10 ms) until the old backup text is gone.
  for (int i = 0; i < 2000 && testing_support::ReadFile(bak).find("old backup") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Statement(1, "after rotation");
  Marlet::Logger::TearDown();
  const std::string backup = testing_support::ReadFile(bak);
  EXPECT_EQ(backup.find("old backup"), std::string::npos);
  EXPECT_NE(backup.find("Start..."), std::string::npos);
  // Nothing lost: the backup and the new file hold every line in order.
  const auto lines = Lines(backup + Log());
  // 43 lines: Start, the 40 numbered lines, after rotation, and End, split between the backup and
  // the live file.
  ASSERT_EQ(lines.size(), 43u);
  for (int i = 0; i < 40; ++i) EXPECT_NE(lines[i + 1].find("line " + std::to_string(i) + "."), std::string::npos);
  EXPECT_NE(lines[41].find("after rotation"), std::string::npos);
  EXPECT_NE(lines[42].find(" End..."), std::string::npos);
  EXPECT_LT(Log().size(), 4000u);
}

TEST_F(MarletLog, AFailedRotationKeepsTheLines) {
  // A backup name taken by a folder with content can be neither deleted nor replaced.
  fs::create_directories(folder_ / "marlet_report.log.bak" / "x");
  // With a 500-byte threshold, rotation is tried again and again while the .bak folder blocks it,
  // and every line must still be in the live file.
  Marlet::Logger::SetRotateThresholdForTesting(500);
  for (int i = 0; i < 20; ++i) {
    Statement(1, "line " + std::to_string(i) + std::string(60, '.'));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // several batches, several rotations
  }
  Marlet::Logger::TearDown();
  const std::string text = Log();
  EXPECT_NE(text.find("Start..."), std::string::npos);
  for (int i = 0; i < 20; ++i) EXPECT_NE(text.find("line " + std::to_string(i) + "."), std::string::npos) << i;
  EXPECT_NE(text.find(" End..."), std::string::npos);
}

// A write that fails ends the file's lines, as a stream in error writes nothing more: a
// line after a lost one would read as if nothing were lost.
TEST_F(MarletLog, AFailedWriteEndsTheLines) {
  int writes = 0;
  // Fails only the third write to the log file, with disk full. The hook returns 0, meaning no
  // fault, for every other operation.
  platform::files::SetFaultHookForTesting([&writes](platform::files::Op op, std::wstring_view path) -> uint32_t {
    if (op != platform::files::Op::kWrite || !path.ends_with(L"marlet_report.log")) return 0;
    return ++writes == 3 ? platform::files::kErrorDiskFull : 0;
  });
  for (int i = 0; i < 5; ++i) {
    Statement(1, "line " + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Marlet::Logger::TearDown();
  platform::files::SetFaultHookForTesting({});
  // Exactly three writes means nothing was written after the failure.
  EXPECT_EQ(writes, 3);
  const auto lines = Lines(Log());
  ASSERT_EQ(lines.size(), 2u) << Log();
  EXPECT_NE(lines[0].find("Start..."), std::string::npos);
  EXPECT_NE(lines[1].find("line 0"), std::string::npos);
}

TEST_F(MarletLog, AFolderOnTheReadOnlyDriveGetsNoFile) {
  testing_support::TempDir host;
  // A host temp folder, given through its Windows path, must stay empty after a statement and
  // TearDown.
  Marlet::Logger::SetFolderForTesting(platform::ToWindowsPath(machine_.machine(), host.path()));
  Statement(1, "lost");
  Marlet::Logger::TearDown();
  EXPECT_TRUE(fs::is_empty(host.path()));
  // The default folder is the test executable's, which is on Z: here too.
  Marlet::Logger::ResetForTesting();
  Marlet::Logger::SetFolderForTesting(L"");
  Statement(1, "lost");
  Marlet::Logger::TearDown();
  EXPECT_FALSE(fs::exists(platform::ExecutableHostPath().parent_path() / "marlet_report.log"));
}

TEST_F(MarletLog, ThreadsKeepTheirOrderAndWholeLines) {
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Statement(1, "t" + std::to_string(t) + " #" + std::to_string(i) + " end");
    });
  for (auto& th : threads) th.join();
  Marlet::Logger::TearDown();
  const auto lines = Lines(Log());
  // Each thread's 200 lines plus the Start and End lines.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 2));
  std::vector<int> next(kThreads, 0);
  const std::regex line(R"(.*\] t(\d) #(\d+) end)");
  // Skips Start and End. The numbers from one thread must come in order with no gaps, whatever the
  // interleaving between threads.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
  }
}

}  // namespace
