// What a caller sees of the facade when no server is needed.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "tessera/tessera.h"
#include "tests/support/isolated_machine.h"
#include "platform/host_path.h"

namespace {

// Collects what the facade reports: verbose messages through attach and results through on_result.
// The mutex guards every field because the callbacks may run on a thread other than the test's,
// which the rejection test expects.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> messages;
  std::vector<tessera::Result> results;
  std::thread::id result_thread;
  // Installs the verbose function on this Tessera's options, so call it before start to catch that
  // run's messages.
  void attach(tessera::Tessera& t) {
    t.options().verbose_functor = [this](const std::string& m) {
      std::lock_guard<std::mutex> g(mutex);
      messages.push_back(m);
    };
  }
  // The returned function captures this, so the Recorder must outlive every call; the tests read
  // its fields only after the future's get() has returned.
  tessera::ResultFunctor on_result() {
    return [this](tessera::Result r) {
      std::lock_guard<std::mutex> g(mutex);
      results.push_back(r);
      result_thread = std::this_thread::get_id();
    };
  }
  // Counts messages equal to m in full, trailing newline included.
  int count(const std::string& m) {
    std::lock_guard<std::mutex> g(mutex);
    return static_cast<int>(std::count(messages.begin(), messages.end(), m));
  }
};

// Each rejected input must yield the same code from the future and from exactly one result call,
// made off the caller's thread, with the facade back at IDLE. The cases are an empty URL, a '?' in
// the file name, a path ending in a separator and a relative path.
TEST(Facade, RejectionsComeThroughTheFutureAndTheResultFunction) {
  tessera::Tessera t;
  struct Case {
    std::string url;
    std::wstring path;
    tessera::Result expected;
  } cases[] = {
      {"", L"C:\\out\\f.zip", tessera::INVALID_URL},
      {"http://127.0.0.1:1/f", L"C:\\out\\f?.zip", tessera::INVALID_TARGET_FILE_PATH},
      {"http://127.0.0.1:1/f", L"C:\\out\\", tessera::INVALID_TARGET_FILE_PATH},
      {"http://127.0.0.1:1/f", L"out\\f.zip", tessera::INVALID_TARGET_FILE_PATH},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto f = t.start(c.url, c.path, rec.on_result());
    EXPECT_EQ(f.get(), c.expected);
    ASSERT_EQ(rec.results.size(), 1u);
    EXPECT_EQ(rec.results[0], c.expected);
    EXPECT_NE(rec.result_thread, std::this_thread::get_id());
    EXPECT_EQ(t.state(), tessera::IDLE);
  }
  // A rejection without a result function still yields its code.
  EXPECT_EQ(t.start("", L"x").get(), tessera::INVALID_URL);
}

TEST(Facade, FileInformationAttemptsThenGivesUp) {
  testing_support::IsolatedMachine machine;
  const auto dir = machine.WritableFolder();
  struct Case {
    const char* url;
    int32_t retries;
    int attempts;
  } cases[] = {{"http://127.0.0.1:1/file.zip", 1, 2}, {"   ", 1, 2}, {"http://127.0.0.1:1/file.zip", 3, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    tessera::Tessera t;
    Recorder rec;
    rec.attach(t);
    t.options().fetch_file_info_retry_times = c.retries;
    auto f = t.start(c.url, platform::ToWindowsPath(machine.machine(), dir / "file.zip"), rec.on_result());
    EXPECT_EQ(f.get(), tessera::FETCH_FILE_INFO_FAILED);
    EXPECT_EQ(rec.count("Fetching file size failed, retry...\n"), c.attempts);
    EXPECT_EQ(rec.count("Fetch file size failed.\n"), 1);
    EXPECT_EQ(rec.results, std::vector<tessera::Result>{tessera::FETCH_FILE_INFO_FAILED});
    EXPECT_EQ(t.state(), tessera::IDLE);
    // Nothing is left behind, and the next start is accepted.
    EXPECT_FALSE(std::filesystem::exists(dir / "file.zip.tesindex"));
    EXPECT_EQ(t.start("", L"x").get(), tessera::INVALID_URL);
  }
}

// With no download started, pause, resume and stop are expected to leave the facade at IDLE.
TEST(Facade, PauseAndResumeWithoutAPlanDoNothing) {
  tessera::Tessera t;
  t.pause();
  t.resume();
  t.stop();
  EXPECT_EQ(t.state(), tessera::IDLE);
}

// The event is manual-reset. wait(1) times out while it is clear, a set from another thread wakes
// a waiter, and it stays set for later waits until reset.
TEST(Event, ManualReset) {
  tessera::Event e;
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait(1));
  std::thread setter([&] { e.set(); });
  EXPECT_TRUE(e.wait(60000));
  setter.join();
  EXPECT_TRUE(e.wait(0));  // stays set
  e.reset();
  EXPECT_FALSE(e.is_set());
}

// result_name maps codes to names: 33 is the highest name checked, and 34 falls through to
// "UNKNOWN".
TEST(ResultNames, Table) {
  EXPECT_STREQ(tessera::result_name(0), "SUCCESSED");
  EXPECT_STREQ(tessera::result_name(12), "CANCELED");
  EXPECT_STREQ(tessera::result_name(33), "NOT_CLEARLY_RESULT");
  EXPECT_STREQ(tessera::result_name(34), "UNKNOWN");
}

}  // namespace
