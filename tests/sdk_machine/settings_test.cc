// The report SDK's settings files: log numbers, the sequence time stamp, the cache and the
// path helpers, against real files in an isolated machine root and real forked processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "marlet_sdk/src/report/marlet_config.h"
#include "marlet_sdk/src/report/settings/settings_store.h"
#include "marlet_sdk/src/report/utils/marletutils.h"
#include "marlet_sdk/src/report/utils/path_utils.h"
#include "platform/text.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace fs = std::filesystem;

namespace {

// The settings file names below are this key followed by ".ini".
constexpr char kKey[] = "TESTKEY123456789";

class Settings : public ::testing::Test {
 protected:
  // Saves the process-wide kept config, installs a copy with the test key, and resets the settings
  // layer so each test starts empty. TearDown resets first, then restores the saved config.
  void SetUp() override {
    saved_ = Marlet::KeptConfig();
    MarletConfig config = saved_;
    config.app_key = kKey;
    Marlet::SetKeptConfig(config);
    ResetSettingsForTesting();
  }
  void TearDown() override {
    ResetSettingsForTesting();
    Marlet::SetKeptConfig(saved_);
  }
  std::wstring Roaming() { return machine_.machine().KnownFolderPath(platform::KnownFolder::kRoamingAppData); }
  fs::path Host(const std::wstring& path) { return platform::ToHostPath(machine_.machine(), path); }
  fs::path MarletFile() { return Host(Roaming() + L"\\Obrisk\\MarletConfig\\TESTKEY123456789.ini"); }
  fs::path PexoFile() { return Host(Roaming() + L"\\Obrisk\\PexoConfig\\TESTKEY123456789.ini"); }
  // The section is the running executable's file name in UTF-8, so log numbers count separately
  // per executable.
  std::string Section() { return platform::WideToUtf8(utils::GetProcessFileName()); }
  // The whole counter file after n numbers have been handed to this executable. For example, n=3
  // gives one section with logid=3 and CRLF line ends.
  std::string Expected(int64_t n) { return "[" + Section() + "]\r\nlogid=" + std::to_string(n) + "\r\n"; }

  testing_support::IsolatedMachine machine_;
  MarletConfig saved_;
};

// The seq-time folder is created even though its file never is. Each NextLogId is already in the
// file before any Flush, so counting writes through at once.
TEST_F(Settings, FreshMachineCountsFromOne) {
  EXPECT_EQ(GetMarletIniPath(), Roaming() + L"\\Obrisk\\MarletConfig\\TESTKEY123456789.ini");
  EXPECT_EQ(GetPexoIniPath(), Roaming() + L"\\Obrisk\\PexoConfig\\TESTKEY123456789.ini");
  EXPECT_TRUE(fs::is_directory(PexoFile().parent_path()));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(NextLogId(), std::to_wstring(i));
    EXPECT_EQ(GetSeqTime(), L"");
    EXPECT_EQ(testing_support::ReadFile(MarletFile()), Expected(i));
  }
  // The reporting-standard file is only ever read.
  EXPECT_FALSE(fs::exists(PexoFile()));
  // Flush neither creates the seq-time file nor changes the counter file.
  ProfileCache::GetInstance().Flush();
  EXPECT_FALSE(fs::exists(PexoFile()));
  EXPECT_EQ(testing_support::ReadFile(MarletFile()), Expected(3));
}

// The value after logid= is read as a leading integer. Leading blanks and a sign are accepted,
// reading stops at the first non-digit, and text without digits counts as zero. The count
// saturates at the 64-bit maximum, so both the maximum and a 20-digit overflow yield
// 9223372036854775807.
TEST_F(Settings, StoredNumberTable) {
  struct Case {
    std::string stored;
    std::wstring want;
  } cases[] = {{" 41", L"42"}, {"41", L"42"}, {"abc", L"1"}, {"", L"1"}, {"12x", L"13"}, {"-5", L"-4"},
               {"+7", L"8"},   {"9223372036854775807", L"9223372036854775807"}, {"99999999999999999999", L"9223372036854775807"}};
  for (const auto& c : cases) {
    // The reset makes each row read its own file rather than the value cached from the previous
    // row.
    ResetSettingsForTesting();
    fs::create_directories(MarletFile().parent_path());
    std::ofstream(MarletFile(), std::ios::binary | std::ios::trunc)
        << "[other.exe]\r\nlogid=7\r\n[" << Section() << "]\r\nlogid=" << c.stored << "\r\n";
    EXPECT_EQ(NextLogId(), c.want) << c.stored;
    // The other executable's section stays in place and unchanged ahead of this one.
    EXPECT_EQ(testing_support::ReadFile(MarletFile()),
              "[other.exe]\r\nlogid=7\r\n[" + Section() + "]\r\nlogid=" + platform::WideToUtf8(c.want) + "\r\n")
        << c.stored;
  }
}

// A 300-character stamp reads back cut to 258 characters. Neither counting nor Flush rewrites the
// seq-time file.
TEST_F(Settings, TimestampReadCutAndNeverWritten) {
  fs::create_directories(PexoFile().parent_path());
  const std::string stamp(300, '7');
  const std::string pexo = "[seq_time]\r\ntimestamp=" + stamp + "\r\n";
  std::ofstream(PexoFile(), std::ios::binary) << pexo;
  EXPECT_EQ(GetSeqTime(), std::wstring(258, L'7'));
  EXPECT_EQ(NextLogId(), L"1");
  EXPECT_EQ(GetSeqTime(), std::wstring(258, L'7'));
  ProfileCache::GetInstance().Flush();
  EXPECT_EQ(testing_support::ReadFile(PexoFile()), pexo);
}

// The first Get loads the file and later Gets ignore changes on disk. Flush then writes only keys
// that were Set: the on-disk k=two survives and n=5 is appended.
TEST_F(Settings, CacheReadsOnceAndFlushWritesWhatWasSet) {
  auto& cache = ProfileCache::GetInstance();
  const std::wstring file = Roaming() + L"\\c.ini";
  std::ofstream(Host(file), std::ios::binary) << "[S]\r\nk=one\r\n";
  EXPECT_EQ(cache.Get(file, L"S", L"k", L"d"), L"one");
  std::ofstream(Host(file), std::ios::binary | std::ios::trunc) << "[S]\r\nk=two\r\n";
  EXPECT_EQ(cache.Get(file, L"S", L"k", L"d"), L"one");
  EXPECT_EQ(cache.Get(file, L"S", L"missing", L"d"), L"d");
  cache.Set(file, L"S", L"n", L"5");
  EXPECT_EQ(cache.Get(file, L"S", L"n", L"d"), L"5");
  cache.Flush();
  EXPECT_EQ(testing_support::ReadFile(Host(file)), "[S]\r\nk=two\r\nn=5\r\n");
}

// Counters are kept per section, and sections appear in the order they were first written.
TEST_F(Settings, TwoExecutableNamesCountApart) {
  auto& cache = ProfileCache::GetInstance();
  EXPECT_EQ(cache.Increment(GetMarletIniPath(), L"a.exe", L"logid"), 1);
  EXPECT_EQ(cache.Increment(GetMarletIniPath(), L"b.exe", L"logid"), 1);
  EXPECT_EQ(cache.Increment(GetMarletIniPath(), L"a.exe", L"logid"), 2);
  EXPECT_EQ(testing_support::ReadFile(MarletFile()), "[a.exe]\r\nlogid=2\r\n[b.exe]\r\nlogid=1\r\n");
}

TEST_F(Settings, UnwritableFileKeepsCountingInTheCache) {
  // With a folder in place of the file every write fails, yet numbers still rise from the cached
  // value.
  fs::create_directories(MarletFile());  // a folder where the file should be
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(NextLogId(), std::to_wstring(i));
}

TEST_F(Settings, NoAppDataFolderKeepsNothing) {
  // The roaming folder is replaced by a plain file, so both paths come back empty. Numbers still
  // count in memory, and nothing is written relative to the working directory.
  fs::create_directories(Host(Roaming()).parent_path());
  fs::remove_all(Host(Roaming()));
  std::ofstream(Host(Roaming())) << "not a folder";
  const fs::path cwd_before = fs::current_path();
  EXPECT_EQ(GetMarletIniPath(), L"");
  EXPECT_EQ(GetPexoIniPath(), L"");
  EXPECT_EQ(NextLogId(), L"1");
  EXPECT_EQ(NextLogId(), L"2");
  EXPECT_EQ(GetSeqTime(), L"");
  EXPECT_FALSE(fs::exists(cwd_before / (std::string(kKey) + ".ini")));
  EXPECT_FALSE(fs::exists(fs::path("Obrisk")));
}

// The first path lookup after the reset happens with an empty key, and the empty result then stays
// fixed.
TEST_F(Settings, EmptyKeyLeavesThePathsEmpty) {
  MarletConfig config = Marlet::KeptConfig();
  config.app_key.clear();
  Marlet::SetKeptConfig(config);
  EXPECT_EQ(GetMarletIniPath(), L"");
  // Fixed for the process: a key set later does not name it.
  config.app_key = kKey;
  Marlet::SetKeptConfig(config);
  EXPECT_EQ(GetMarletIniPath(), L"");
}

TEST_F(Settings, ThreadsNeverShareANumber) {
  // Eight threads making 40 calls each must get 320 distinct numbers, and the file must end at
  // 320, so no increment is lost.
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::vector<std::wstring>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(NextLogId());
    });
  for (auto& t : threads) t.join();
  std::set<std::wstring> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(testing_support::ReadFile(MarletFile()), Expected(kThreads * kEach));
}

TEST_F(Settings, ForkedProcessesNeverShareANumber) {
  constexpr int kChildren = 3, kEach = 40;
  // The children inherit a cache that already holds 1. Distinct numbers across processes show each
  // increment takes the file's current value into account, not just the inherited cache.
  EXPECT_EQ(NextLogId(), L"1");  // paths fixed and the cache warm before the fork
  testing_support::TempDir out;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::ofstream numbers(out.path() / std::to_string(c));
      for (int i = 0; i < kEach; ++i) numbers << platform::WideToUtf8(NextLogId()) << "\n";
      numbers.close();
      // The exit code tells the parent whether every line reached the numbers file.
      _exit(numbers ? 0 : 1);
    }
    pids.push_back(pid);
  }
  std::vector<std::wstring> mine;
  for (int i = 0; i < kEach; ++i) mine.push_back(NextLogId());
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Starts with the "1" handed out before the fork. Total counts every number seen, so a duplicate
  // shows up as a set smaller than total.
  std::set<std::string> all = {"1"};
  size_t total = 1;
  for (const auto& n : mine) all.insert(platform::WideToUtf8(n)), ++total;
  for (int c = 0; c < kChildren; ++c) {
    std::ifstream in(out.path() / std::to_string(c));
    for (std::string line; std::getline(in, line);) all.insert(line), ++total;
  }
  EXPECT_EQ(total, size_t{1 + (kChildren + 1) * kEach});
  EXPECT_EQ(all.size(), total);
  EXPECT_EQ(testing_support::ReadFile(MarletFile()), Expected(1 + (kChildren + 1) * kEach));
}

TEST(PathHelpers, NormalizeAndAppendTable) {
  // Forward slashes become backslashes, runs of separators collapse to one, and a trailing
  // separator is kept. AppendBackslash also normalizes, as "C:/a" shows.
  const std::pair<std::wstring, std::wstring> normalize[] = {
      {L"C:/a//b/", L"C:\\a\\b\\"}, {L"\\\\\\a", L"\\a"}, {L"C:\\a\\\\\\b", L"C:\\a\\b"}, {L"", L""}, {L"abc", L"abc"}};
  for (const auto& [in, want] : normalize) {
    std::wstring s = in;
    utils::NormalizePath(s);
    EXPECT_EQ(s, want);
  }
  const std::pair<std::wstring, std::wstring> append[] = {
      {L"C:\\a", L"C:\\a\\"}, {L"C:\\a\\", L"C:\\a\\"}, {L"", L"\\"}, {L"C:/a", L"C:\\a\\"}};
  for (const auto& [in, want] : append) {
    std::wstring s = in;
    utils::AppendBackslash(s);
    EXPECT_EQ(s, want);
  }
}

// Only drive-absolute paths are created, inside the isolated root. Relative, rooted-without-drive
// and empty paths fail, and so do Q: and Z:. Nothing may appear at the host's own root.
TEST(PathHelpers, CreateDirectoryTreeTable) {
  testing_support::IsolatedMachine machine;
  auto host = [&machine](const std::wstring& p) { return platform::ToHostPath(machine.machine(), p); };
  struct Case {
    std::wstring path;
    bool want;
    std::wstring made;
  } cases[] = {
      {L"C:\\a\\b", true, L"C:\\a\\b"},
      {L"C:/x//y/", true, L"C:\\x\\y"},
      {L"C:\\a\\b", true, L"C:\\a\\b"},  // already there
      {L"a", false, L""},
      {L"\\a", false, L""},
      {L"a\\b", false, L""},
      {L"", false, L""},
      {L"Q:\\nowhere\\x", false, L""},
      {L"Z:\\velmoro-never-made\\x", false, L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::CreateDirectoryTree(c.path), c.want) << platform::WideToUtf8(c.path);
    if (!c.made.empty()) EXPECT_TRUE(fs::is_directory(host(c.made))) << platform::WideToUtf8(c.path);
  }
  EXPECT_FALSE(fs::exists("/velmoro-never-made"));
  // A file standing in the way makes creating a folder beneath it fail.
  std::ofstream(host(L"C:\\file")) << "x";
  EXPECT_FALSE(utils::CreateDirectoryTree(L"C:\\file\\sub"));
  // CreateParentDirectory makes only the folders above the file, never the file itself, and fails
  // for a bare name with no folder part.
  EXPECT_TRUE(utils::CreateParentDirectory(L"C:\\p\\q\\file.ini"));
  EXPECT_TRUE(fs::is_directory(host(L"C:\\p\\q")));
  EXPECT_FALSE(fs::exists(host(L"C:\\p\\q\\file.ini")));
  EXPECT_FALSE(utils::CreateParentDirectory(L"file.ini"));
}

}  // namespace
