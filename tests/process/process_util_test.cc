// Running programs, resources, retries, marks and the CPU meter on real processes and
// files.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "common/machine_probes.h"
#include "common/process_util.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace fs = std::filesystem;

namespace {

// Converts the build-time host path of the helper child program into the current machine's
// Windows-style path, so the functions under test get the same kind of path a real caller would
// pass.
std::wstring ChildProgram() { return platform::ToWindowsPath(platform::Machine::Current(), VELMORO_PROCESS_CHILD); }

// Splits the record file on NUL bytes into the fields the child wrote. Only fields followed by a
// NUL are returned, so trailing bytes with no terminator are dropped and an empty file gives an
// empty vector. For example, "a\0\0b\0" gives {"a", "", "b"}.
std::vector<std::string> ReadRecord(const fs::path& file) {
  const std::string raw = testing_support::ReadFile(file);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      out.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Sets an environment variable for the scope and unsets it on destruction. The previous value is
// not restored, so an inner ScopedEnv of the same name leaves it unset once it ends. name_ keeps
// the caller's pointer, so that string must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ShellExecuteOpen, ChildGetsTheBuiltOptionsItsFolderAndItsExitCode) {
  testing_support::TempDir dir;
  ScopedEnv record("CHILD_RECORD", (dir.path() / "argv").string());
  ScopedEnv code("CHILD_EXIT", "3");
  // The options go in as path, q, e, but the child records them as e, path, q, each as --name
  // followed by its value as a separate argument. The trailing backslash and the embedded quotes
  // must survive quoting, and the empty value still arrives as its own empty argument.
  const std::wstring line = BuildCommandLine({{"path", "C:\\Program Files\\x\\"}, {"q", "a \"b\""}, {"e", ""}});
  const std::wstring work = platform::ToWindowsPath(platform::Machine::Current(), dir.path());
  // The first field the child records is its working folder, which must be the host form of the
  // folder passed here. The child's CHILD_EXIT value, 3, comes back as the result.
  EXPECT_EQ(ShellExecuteOpen(ChildProgram(), line, true, work, 0), 3u);
  EXPECT_EQ(ReadRecord(dir.path() / "argv"),
            (std::vector<std::string>{dir.path().string(), "--e", "", "--path", "C:\\Program Files\\x\\", "--q",
                                      "a \"b\""}));
}

TEST(ShellExecuteOpen, AWaitEndsAtItsLimitOrOnStop) {
  ScopedEnv sleep("CHILD_SLEEP_MS", "3000");
  // A child sleeping 3000 ms against a 100 ms limit ends the wait at the limit, which yields a
  // fixed code of its own rather than an exit code.
  EXPECT_EQ(ShellExecuteOpen(ChildProgram(), L"", true, L"", 0, 100), 1460u);
  int asked = 0;
  // With no time limit, the stop callback decides. It answers false the first time and true the
  // second, so the call must poll it at least twice and then return the stop's code, which differs
  // from the limit's.
  EXPECT_EQ(ShellExecuteOpen(ChildProgram(), L"", true, L"", 0, platform::kWaitInfinite, [&] { return ++asked > 1; }),
            1223u);
  EXPECT_GE(asked, 2);
  // A program that ends in time gives its exit code, whatever the limit.
  ScopedEnv quick("CHILD_SLEEP_MS", "0");
  ScopedEnv code("CHILD_EXIT", "4");
  EXPECT_EQ(ShellExecuteOpen(ChildProgram(), L"", true, L"", 0, 60000, [] { return false; }), 4u);
}

// A child that writes its words and then sleeps ten minutes is killed after 300 ms, and what it
// wrote before the kill is discarded: a killed tool gives an empty string, not partial output.
// Leaving the inner scope unsets both variables, so the second child exits at once and its words
// come back whole.
TEST(RunCommandCaptureOutput, AToolThatHangsIsKilledAtTheLimit) {
  const std::string program = platform::WideToUtf8(ChildProgram());
  {
    ScopedEnv say("CHILD_SAY", "early words");
    ScopedEnv sleep("CHILD_SLEEP_MS", "600000");
    EXPECT_EQ(RunCommandCaptureOutput("\"" + program + "\"", 300), "");
  }
  ScopedEnv say("CHILD_SAY", "done");
  EXPECT_EQ(RunCommandCaptureOutput("\"" + program + "\"", 60000), "done");
}

TEST(ShellExecuteOpen, MissingProgramsAndRelativeNames) {
  // A full path to a missing program and a bare name both fail with the same code; the bare name
  // is not looked up on any search path.
  EXPECT_EQ(ShellExecuteOpen(L"C:\\nowhere\\Setup.exe", L"", true, L"", 1), 2u);
  EXPECT_EQ(ShellExecuteOpen(L"Setup.exe", L"", true, L"", 1), 2u);  // no search path
  // Relative to the given folder.
  const fs::path child(VELMORO_PROCESS_CHILD);
  const std::wstring folder = platform::ToWindowsPath(platform::Machine::Current(), child.parent_path());
  ScopedEnv code("CHILD_EXIT", "0");
  // The child's bare file name, with its own folder given as the working folder, is found there
  // and returns its exit code 0.
  EXPECT_EQ(ShellExecuteOpen(platform::Utf8ToWide(child.filename().string()), L"", true, folder, 1), 0u);
}

// The child sleeps a minute, so it is still running while the timed waits and the name lookups
// happen; only the kill ends it.
TEST(ChildProcess, WaitTimesOutThenSeesTheKillAndCapturesOutput) {
  ScopedEnv sleep("CHILD_SLEEP_MS", "60000");
  ScopedEnv say("CHILD_SAY", "");
  uint32_t error = 0;
  auto child = platform::ChildProcess::Start(ChildProgram(), {}, {}, &error);
  ASSERT_TRUE(child) << error;
  // A zero wait is a pure poll and must report a timeout while the child runs.
  EXPECT_EQ(child->Wait(0), platform::ProcessWait::kTimeout);
  EXPECT_EQ(child->Wait(20), platform::ProcessWait::kTimeout);
  // Found by its full file name, whatever the case.
  const std::wstring name = platform::Utf8ToWide(fs::path(VELMORO_PROCESS_CHILD).filename().string());
  std::wstring upper = name;
  // Upper-casing the name checks that the lookup by name ignores case.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::towupper);
  const auto found = OpenProcessesByName(upper);
  EXPECT_NE(std::find(found.begin(), found.end(), child->pid()), found.end());
  EXPECT_NE(FindProcessIdByName(name), 0u);
  ASSERT_TRUE(child->Kill());
  ASSERT_EQ(child->Wait(platform::kWaitInfinite), platform::ProcessWait::kExited);
  // An end by SIGKILL is reported as 128 plus the signal number, not as zero or as the bare signal
  // number.
  EXPECT_EQ(child->exit_code(), 128u + SIGKILL);
  // Once reaped, the killed pid must no longer be found under the name.
  const auto after = OpenProcessesByName(name);
  EXPECT_EQ(std::find(after.begin(), after.end(), child->pid()), after.end());
  EXPECT_EQ(FindProcessIdByName(L"no-such-program.exe"), 0u);
}

// Standard output and standard error land in one captured buffer. The expected string puts the out
// line first, so the test relies on the child writing them in that order.
TEST(ChildProcess, CapturesStandardOutputAndErrorTogether) {
  ScopedEnv say("CHILD_SAY", "out line\n");
  ScopedEnv complain("CHILD_COMPLAIN", "err line\n");
  platform::StartOptions options;
  options.capture_output = true;
  auto child = platform::ChildProcess::Start(ChildProgram(), {}, options, nullptr);
  ASSERT_TRUE(child);
  ASSERT_EQ(child->Wait(platform::kWaitInfinite), platform::ProcessWait::kExited);
  EXPECT_EQ(child->output(), "out line\nerr line\n");
}

// The call returns 3 while the DLL file is missing and 0 once any file exists at the path. The
// last two recorded regsvr32 calls show that false registers and true unregisters.
TEST(RegisterComDll, RecordsEachCallAndFailsForAMissingDll) {
  testing_support::TempDir dir;
  const std::wstring dll = platform::ToWindowsPath(platform::Machine::Current(), dir.path() / "ext.dll");
  EXPECT_EQ(RegisterComDll(dll, false), 3);
  // Any bytes are enough for the file to count as present; these two bytes are not a loadable
  // library.
  std::ofstream(dir.path() / "ext.dll") << "MZ";
  EXPECT_EQ(RegisterComDll(dll, false), 0);
  EXPECT_EQ(RegisterComDll(dll, true), 0);
  const auto calls = platform::Regsvr32Calls();
  ASSERT_GE(calls.size(), 3u);
  const std::string path = platform::WideToUtf8(dll);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"register " + path, "unregister " + path}));
}

// The isolated machine's writable folder is wrapped in a small struct with a path() accessor, so
// the checks read like the TempDir-based tests.
TEST(ExtractResourceToFile, WritesTheWholeLinkedResourceOrFails) {
  testing_support::IsolatedMachine machine;
  struct {
    fs::path folder;
    const fs::path& path() const { return folder; }
  } dir{machine.WritableFolder()};
  auto& m = platform::Machine::Current();
  const std::wstring target = platform::ToWindowsPath(m, dir.path() / "new" / "sub" / "7z.dll");
  // Resource 103 of type CUSTOM must come out byte for byte equal to the linked 7z library, and
  // the missing folders new and sub are created on the way.
  EXPECT_EQ(ExtractResourceToFile(CurrentModule(), 103, target, L"CUSTOM"), 0u);
  EXPECT_EQ(testing_support::ReadFile(dir.path() / "new" / "sub" / "7z.dll"),
            testing_support::ReadFile(VELMORO_7Z_LIBRARY));

  // An existing file is replaced whole.
  std::ofstream(dir.path() / "old.dll") << std::string(3 << 20, 'x');
  // The type is given in lower case, so the type lookup must ignore case. The 3 MiB old file must
  // end with exactly the resource's size, so no tail of the old content remains.
  EXPECT_EQ(ExtractResourceToFile(CurrentModule(), 103, platform::ToWindowsPath(m, dir.path() / "old.dll"), L"custom"), 0u);
  EXPECT_EQ(fs::file_size(dir.path() / "old.dll"), fs::file_size(VELMORO_7Z_LIBRARY));

  // Missing resources and arguments are failures and leave no file.
  const std::wstring none = platform::ToWindowsPath(m, dir.path() / "none.dll");
  // Each call below breaks one input: an unknown id, an unknown type, a null module, an empty
  // target and an empty type. Each returns nonzero and none creates the target.
  EXPECT_NE(ExtractResourceToFile(CurrentModule(), 999, none, L"CUSTOM"), 0u);
  EXPECT_NE(ExtractResourceToFile(CurrentModule(), 103, none, L"OTHER"), 0u);
  EXPECT_NE(ExtractResourceToFile(nullptr, 103, none, L"CUSTOM"), 0u);
  EXPECT_NE(ExtractResourceToFile(CurrentModule(), 103, L"", L"CUSTOM"), 0u);
  EXPECT_NE(ExtractResourceToFile(CurrentModule(), 103, none, L""), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "none.dll"));

  // A write the disk refuses half-way is a failure, never 0, and leaves no partial file.
  const std::wstring full = platform::ToWindowsPath(m, dir.path() / "full.dll");
  // The fault hook fails every write to this one target with the disk-full code. The call must
  // return that code as it is and remove what it had begun writing.
  platform::files::SetFaultHookForTesting([&](platform::files::Op op, std::wstring_view path) {
    return op == platform::files::Op::kWrite && path == full ? platform::files::kErrorDiskFull : 0u;
  });
  EXPECT_EQ(ExtractResourceToFile(CurrentModule(), 103, full, L"CUSTOM"), 112u);
  // The hook is process-wide, so it is cleared before any further file work; left set, it would
  // keep failing writes to this path.
  platform::files::SetFaultHookForTesting({});
  EXPECT_FALSE(fs::exists(dir.path() / "full.dll"));
  // A device is no file: refused, and never removed.
  fs::create_symlink("/dev/full", dir.path() / "device");
  EXPECT_NE(ExtractResourceToFile(CurrentModule(), 103, platform::ToWindowsPath(m, dir.path() / "device"), L"CUSTOM"), 0u);
  EXPECT_TRUE(fs::exists("/dev/full"));

  // Z: is the host's own root: nothing is written through it.
  testing_support::TempDir host;
  // A host TempDir lies outside the isolated machine's folders. Per the comment above, writing
  // there is refused and the host file never appears.
  EXPECT_NE(ExtractResourceToFile(CurrentModule(), 103, platform::ToWindowsPath(m, host.path() / "z.dll"), L"CUSTOM"), 0u);
  EXPECT_FALSE(fs::exists(host.path() / "z.dll"));
}

// Each row gives the attempts, the sleep interval and the call on which the action first succeeds
// (0 never), then the expected result, call count and recorded sleeps. For {15, 2000, 3}, calls 1
// and 2 fail and each sleeps 2000 ms, and call 3 succeeds, giving {2000, 2000}. The rows show a
// sleep after the last failure too, no calls for a count of 0 or below, and no sleeps with
// interval 0.
TEST(RetryUntilSuccess, StopsAtTheFirstSuccessAndSleepsAfterEveryFailure) {
  struct Case {
    int count, interval, succeed_on;  // succeed_on 0: never
    bool result;
    int calls;
    std::vector<int> sleeps;
  };
  const std::vector<Case> table = {
      {3, 1000, 0, false, 3, {1000, 1000, 1000}},
      {15, 2000, 1, true, 1, {}},
      {15, 2000, 3, true, 3, {2000, 2000}},
      {0, 5, 1, false, 0, {}},
      {-1, 5, 1, false, 0, {}},
      {2, 0, 0, false, 2, {}},
  };
  for (const auto& c : table) {
    int calls = 0;
    std::vector<int> sleeps;
    const bool r = RetryUntilSuccess([&] { return ++calls == c.succeed_on; }, c.count, c.interval,
                                     [&](int ms) { sleeps.push_back(ms); });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(sleeps, c.sleeps);
  }
  // An empty std::function is invoked, not checked, so the single allowed attempt throws
  // bad_function_call.
  EXPECT_THROW(RetryUntilSuccess(std::function<bool()>(), 1, 0), std::bad_function_call);
}

// The pid in the mark's name keeps runs in different processes on different registry values.
TEST(RegistryMark, SetOnceAndReadBackUnderTheProductKey) {
  ProductPaths::GetInstance().Init(L"Velmoro");
  const std::wstring name = L"mark-" + std::to_wstring(::getpid());
  RegistryMark mark(name);
  EXPECT_EQ(mark.key_path, ProductPaths::GetInstance().GetRegistryKey(0) + L"\\Mark");
  EXPECT_FALSE(mark.IsMarked());
  EXPECT_TRUE(mark.SetMark());
  EXPECT_TRUE(RegistryMark(name).IsMarked());
  // A value of another type reads as absent.
  WriteRegistryString(Hive::kCurrentUser, mark.key_path, name, L"1");
  EXPECT_FALSE(mark.IsMarked());
  WriteRegistryQword(Hive::kCurrentUser, mark.key_path, name, 0);
  EXPECT_FALSE(mark.IsMarked());
}

// The clock is replaced by a lambda over now, so the test decides how much time passes. The first
// Sample returns -1 with nothing to compare against. 250 ms later the cached -1 comes back; at 251
// ms a real percentage is computed and last_sample_tick moves to now. 10 ms after that, the same
// percentage is served from the cache.
TEST(CpuUsage, FirstSampleOnlyRecordsAndRecentSamplesAreCached) {
  CpuUsage meter(platform::CurrentProcessId());
  uint64_t now = 100000;
  meter.tick_count = [&] { return now; };
  EXPECT_EQ(meter.Sample(), -1);
  // Burn some processor time so the process has a share to show.
  std::atomic<uint64_t> sink{0};
  // The relaxed atomic add keeps the busy loop from being optimised away.
  for (uint64_t i = 0; i < 50000000; ++i) sink.fetch_add(i, std::memory_order_relaxed);
  now += 250;
  EXPECT_EQ(meter.Sample(), -1);  // not more than 250 ms: cached
  now += 1;
  const int16_t p = meter.Sample();
  EXPECT_GE(p, 0);
  EXPECT_LE(p, 100);
  EXPECT_EQ(meter.last_sample_tick, now);
  now += 10;
  EXPECT_EQ(meter.Sample(), p);
  // For a pid with no process, sampling fails, returns -1 and leaves last_sample_tick at 0.
  CpuUsage gone(0x7FFFFFF0u);  // no such process: stays unknown
  gone.tick_count = [&] { return now; };
  EXPECT_EQ(gone.Sample(), -1);
  EXPECT_EQ(gone.last_sample_tick, 0u);
}

// The first sampler blocks inside its first clock read. A second Sample at that moment must not
// read the clock at all and returns last_percent, 42. Once the first is released, busy must be
// back at 0.
TEST(CpuUsage, ASampleInProgressAnswersOthersWithTheLastValue) {
  CpuUsage meter(platform::CurrentProcessId());
  meter.last_percent = 42;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> clock_reads{0};
  meter.tick_count = [&]() -> uint64_t {
    if (clock_reads.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();  // the first sampler stays inside its sample
    }
    return 100000;
  };
  std::thread first([&] { meter.Sample(); });
  entered.get_future().wait();
  EXPECT_EQ(meter.Sample(), 42);
  EXPECT_EQ(clock_reads.load(), 1);  // the second caller did not start a sample of its own
  release.set_value();
  first.join();
  EXPECT_EQ(meter.busy.load(), 0);
}

// Eight threads each take 200 samples while every clock read advances 100 ms, so samples keep
// leaving the cache window. No result may fall below -1, and busy must end at 0.
TEST(CpuUsage, ConcurrentSamplersShareOneMeter) {
  CpuUsage meter(platform::CurrentProcessId());
  std::atomic<uint64_t> now{1000};
  meter.tick_count = [&] { return now.fetch_add(100); };  // every sample sees time move on
  std::vector<std::thread> threads;
  std::atomic<int> out_of_range{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const int16_t p = meter.Sample();
        if (p < -1) ++out_of_range;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(out_of_range.load(), 0);
  EXPECT_EQ(meter.busy.load(), 0);
  EXPECT_GE(meter.Sample(), -1);
}

// LANG alone decides, since LC_ALL and LC_MESSAGES are unset first. The language is the part
// before '_' and the country the part after it, up to '.' or '@'. A missing part becomes
// DEFAULT_VALUE, and "C.UTF-8" gives defaults for both, so C is not taken as a language.
TEST(Locale, LanguageAndCountryFromTheUserLocale) {
  struct Case {
    const char* lang;
    const wchar_t* tag;
    const wchar_t* country;
  };
  const Case table[] = {
      {"de_DE.UTF-8", L"de-DE", L"DE"},
      {"zh_CN.GB18030", L"zh-CN", L"CN"},
      {"en_US@euro", L"en-US", L"US"},
      {"C.UTF-8", L"DEFAULT_VALUE-DEFAULT_VALUE", L"DEFAULT_VALUE"},
      {"fr", L"fr-DEFAULT_VALUE", L"DEFAULT_VALUE"},
  };
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  for (const auto& c : table) {
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(GetLocaleLanguageTag(), c.tag) << c.lang;
    EXPECT_EQ(GetLocaleCountryCode(), c.country) << c.lang;
  }
}

// Joining the module folder, a backslash and the executable's file name must rebuild the full
// executable path, so the folder has no trailing separator.
TEST(GetCurrentModuleDir, IsTheExecutablesFolder) {
  const std::wstring dir = GetCurrentModuleDir();
  EXPECT_EQ(dir + L"\\" + platform::ExecutableFileName(), platform::ExecutablePath());
}

}  // namespace

#include "common/machine_probes.h"

namespace {

// The stray carriage returns in CHILD_SAY must pass through untouched, and the stderr text follows
// the stdout text in one result.
TEST(RunCommandCaptureOutput, CollectsBothStreamsAndFindsSystemToolsOnly) {
  ScopedEnv say("CHILD_SAY", "Manufacturer  \r\r\nOut");
  ScopedEnv complain("CHILD_COMPLAIN", "err\n");
  const std::string child = platform::WideToUtf8(ChildProgram());
  EXPECT_EQ(RunCommandCaptureOutput("\"" + child + "\" x"), "Manufacturer  \r\r\nOuterr\n");
  {
    // The output ends at the first NUL the tool writes.
    ScopedEnv after("CHILD_SAY_AFTER_NUL", "ignored");
    // With CHILD_SAY_AFTER_NUL set, the result stops at the NUL, so the stderr text that comes
    // later is left out as well.
    EXPECT_EQ(RunCommandCaptureOutput("\"" + child + "\" x"), "Manufacturer  \r\r\nOut");
  }
  // A missing full path and an unknown bare name both give an empty string, with no error
  // reported.
  EXPECT_EQ(RunCommandCaptureOutput("\"C:\\missing\\tool.exe\""), "");
  EXPECT_EQ(RunCommandCaptureOutput("velmoro-nowhere-tool"), "");
  // A bare name is looked up in System32 only.
  auto& m = platform::Machine::Current();
  const std::string tool = "velmoro-tool-" + std::to_string(::getpid());
  // The child is copied into the machine's System32 under a pid-based name, so its bare name can
  // only be found there; the copy is removed after the check.
  const fs::path copy = platform::ToHostPath(m, m.KnownFolderPath(platform::KnownFolder::kSystem32)) / (tool + ".exe");
  fs::copy_file(VELMORO_PROCESS_CHILD, copy, fs::copy_options::overwrite_existing);
  EXPECT_EQ(RunCommandCaptureOutput(tool + " BaseBoard get Manufacturer"), "Manufacturer  \r\r\nOuterr\n");
  fs::remove(copy);
}

}  // namespace
