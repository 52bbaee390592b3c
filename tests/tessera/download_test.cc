// Downloads against the local service stand-in over real loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "tessera/entry_handler.h"
#include "tessera/hash.h"
#include "tessera/tessera.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::ServiceProcess;
using testing_support::ServiceOptions;
using testing_support::TempDir;

// The stand-in's generated files: byte i is i % 251.
std::string gen_bytes(int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) s[static_cast<size_t>(i)] = static_cast<char>(i % 251);
  return s;
}

// The Windows name of a host file on the test's machine.
std::wstring win(const fs::path& host) { return platform::ToWindowsPath(platform::Machine::Current(), host); }

std::string md5_of(const std::string& bytes, const fs::path& scratch) {
  std::ofstream(scratch, std::ios::binary) << bytes;
  std::string out;
  tessera::file_md5(win(scratch), nullptr, out);
  fs::remove(scratch);
  return out;
}

// Everything one download reported, readable while it runs.
struct Observer {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<std::string> messages;
  std::vector<std::pair<int64_t, int64_t>> progress;
  std::vector<int64_t> speeds;
  std::vector<tessera::Result> results;

  void attach(tessera::Tessera& t) {
    t.options().verbose_functor = [this](const std::string& m) {
      std::lock_guard<std::mutex> g(mutex);
      messages.push_back(m);
    };
  }
  tessera::ResultFunctor on_result() {
    return [this](tessera::Result r) {
      std::lock_guard<std::mutex> g(mutex);
      results.push_back(r);
    };
  }
  tessera::ProgressFunctor on_progress() {
    return [this](int64_t total, int64_t done) {
      std::lock_guard<std::mutex> g(mutex);
      progress.emplace_back(total, done);
      cond.notify_all();
    };
  }
  tessera::SpeedFunctor on_speed() {
    return [this](int64_t bytes) {
      std::lock_guard<std::mutex> g(mutex);
      speeds.push_back(bytes);
      cond.notify_all();
    };
  }
  size_t speed_samples() {
    std::lock_guard<std::mutex> g(mutex);
    return speeds.size();
  }
  bool wait_speed_samples(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(120), [&] { return speeds.size() >= n; });
  }
  int64_t last_speed() {
    std::lock_guard<std::mutex> g(mutex);
    return speeds.empty() ? -1 : speeds.back();
  }
  // Waits (bounded generously) until a progress sample reports at least `bytes`.
  bool wait_downloaded(int64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(120),
                         [&] { return !progress.empty() && progress.back().second >= bytes; });
  }
  size_t samples() {
    std::lock_guard<std::mutex> g(mutex);
    return progress.size();
  }
  std::pair<int64_t, int64_t> last_progress() {
    std::lock_guard<std::mutex> g(mutex);
    return progress.empty() ? std::pair<int64_t, int64_t>{0, 0} : progress.back();
  }
  bool wait_samples(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(120), [&] { return progress.size() >= n; });
  }
  int count(const std::string& m) {
    std::lock_guard<std::mutex> g(mutex);
    return static_cast<int>(std::count(messages.begin(), messages.end(), m));
  }
};

// Compares file contents without printing megabytes on a mismatch.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << actual.size() << " vs " << expected.size()
                                       << ", first difference at byte " << i;
}

tessera::Result finish(const std::shared_future<tessera::Result>& f) {
  // A bound only so a hang fails the test instead of blocking the suite.
  if (f.wait_for(std::chrono::seconds(300)) != std::future_status::ready) {
    ADD_FAILURE() << "download did not end";
    std::abort();
  }
  return f.get();
}

// GET requests the server saw for a path, and the body bytes it sent for them.
struct Served {
  int64_t last_seq = 0;
  int gets = 0;
  int heads = 0;
  int64_t body_bytes = 0;
  std::vector<std::string> ranges;
};
// Only requests after `after_seq` count, so answers of an earlier run that end late stay out.
// Waits (bounded) until the server has logged the end of every answer it started.
Served served(ServiceProcess& service, const std::string& path, int64_t after_seq = 0) {
  nlohmann::json requests;
  for (int i = 0; i < 3000; ++i) {
    requests = service.RequestsTo(path);
    bool all_done = true;
    for (const auto& r : requests) all_done = all_done && r.contains("done") && !r["done"].is_null();
    if (all_done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Served s;
  for (const auto& r : requests) {
    s.last_seq = std::max<int64_t>(s.last_seq, r.value("seq", 0));
    if (r.value("seq", 0) <= after_seq) continue;
    if (r["method"] == "HEAD") {
      ++s.heads;
      continue;
    }
    ++s.gets;
    s.ranges.push_back(r.value("range", ""));
    if (r.contains("done") && !r["done"].is_null()) s.body_bytes += r["done"].value("sent", 0);
  }
  return s;
}

class Download : public ::testing::Test {
 protected:
  // A tessera-fetch child opens the same machine, so a host path there is a C: path to it too.
  Download() { setenv("VELMORO_MACHINE_ROOT", machine.root().c_str(), 1); }
  fs::path target(const std::string& name = "file.bin") { return dir / "out" / name; }
  testing_support::IsolatedMachine machine;
  const fs::path dir = machine.WritableFolder();
};

TEST_F(Download, MultiSliceFileIsByteIdenticalOverConcurrentRangedRequests) {
  const int64_t size = 400 * 1024 + 17;
  ServiceProcess service({.faults = {"/gen/" + std::to_string(size) + "=slow:150000"}});
  const std::string path = "/gen/" + std::to_string(size);
  tessera::Tessera t;
  Observer obs;
  obs.attach(t);
  t.set_thread_num(4);
  t.options().slice_policy = tessera::FIXED_NUM;
  t.options().slice_policy_value = 4;
  auto f = t.start(service.BaseUrl() + path, win(target()), obs.on_result(), obs.on_progress(), obs.on_speed());
  ASSERT_EQ(finish(f), tessera::SUCCESSED);

  EXPECT_TRUE(same_bytes(ReadFile(target()), gen_bytes(size)));
  EXPECT_FALSE(fs::exists(target().string() + ".tessera"));
  EXPECT_FALSE(fs::exists(target().string() + ".tesindex"));
  Served s = served(service, path);
  EXPECT_EQ(s.heads, 1);
  EXPECT_EQ(s.gets, 4);
  for (const auto& r : s.ranges) EXPECT_EQ(r.rfind("bytes=", 0), 0u) << r;
  EXPECT_EQ(s.body_bytes, size);  // every byte fetched once
  EXPECT_EQ(service.Stats()[path]["max_in_flight"], 4);
  EXPECT_EQ(t.state(), tessera::IDLE);
  EXPECT_EQ(obs.results, std::vector<tessera::Result>{tessera::SUCCESSED});
  // Samples carry the size, never go past it, and the speed reports add up to what arrived.
  ASSERT_FALSE(obs.progress.empty());
  for (auto [total, done] : obs.progress) {
    EXPECT_EQ(total, size);
    EXPECT_LE(done, size);
  }
  int64_t speed_sum = 0;
  for (int64_t b : obs.speeds) speed_sum += b;
  EXPECT_LE(speed_sum, size);
}

TEST_F(Download, ManySmallSlicesOverOneConnectionFinish) {
  // Fast loopback answers can end a transfer inside the very call that starts it.
  const int64_t size = 3 * 1024 * 1024 + 5;
  ServiceProcess service;
  const std::string path = "/gen/" + std::to_string(size);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    tessera::Tessera t;
    t.set_thread_num(threads);
    t.options().slice_policy = tessera::FIXED_SIZE;
    t.options().slice_policy_value = 64 * 1024;
    t.options().disk_cache_size = 100 * 1024;
    ASSERT_EQ(finish(t.start(service.BaseUrl() + path, win(target(std::to_string(threads))))), tessera::SUCCESSED);
    EXPECT_TRUE(same_bytes(ReadFile(target(std::to_string(threads))), gen_bytes(size)));
  }
}

// Stops a slow multi-slice download after some slices are complete; returns the bytes fetched.
int64_t stop_midway(ServiceProcess& service, const std::string& path, const fs::path& out, int64_t stop_after) {
  tessera::Tessera t;
  Observer obs;
  t.set_thread_num(2);
  t.options().slice_policy = tessera::FIXED_SIZE;
  t.options().slice_policy_value = 64 * 1024;
  auto f = t.start(service.BaseUrl() + path, win(out), obs.on_result(), obs.on_progress());
  EXPECT_TRUE(obs.wait_downloaded(stop_after));
  t.stop();
  EXPECT_EQ(t.state(), tessera::IDLE);
  EXPECT_EQ(finish(f), tessera::CANCELED);
  EXPECT_EQ(obs.results, std::vector<tessera::Result>{tessera::CANCELED});
  return served(service, path).body_bytes;
}

// Lifts the slow fault and runs the interrupted download again to the end; returns the
// body bytes the second run fetched.
int64_t resume_at_full_speed(ServiceProcess& service, const std::string& path, const fs::path& out, int64_t size) {
  service.SetFault(path, "");
  const int64_t last_seq = served(service, path).last_seq;
  tessera::Tessera t;
  t.set_thread_num(2);
  t.options().slice_policy = tessera::FIXED_SIZE;
  t.options().slice_policy_value = 64 * 1024;
  EXPECT_EQ(finish(t.start(service.BaseUrl() + path, win(out))), tessera::SUCCESSED);
  EXPECT_TRUE(same_bytes(ReadFile(out), gen_bytes(size)));
  return served(service, path, last_seq).body_bytes;
}

TEST_F(Download, StoppedDownloadResumesFromTheIndex) {
  const int64_t size = 512 * 1024;
  const std::string path = "/gen/" + std::to_string(size);
  ServiceProcess service({.faults = {path + "=slow:300000"}});
  stop_midway(service, path, target(), 200 * 1024);
  ASSERT_TRUE(fs::exists(target().string() + ".tesindex"));
  ASSERT_EQ(fs::file_size(target().string() + ".tessera"), static_cast<uintmax_t>(size));
  auto index = nlohmann::json::parse(ReadFile(target().string() + ".tesindex").substr(29));
  int64_t kept = 0;
  for (const auto& s : index["slices"]) kept += s["capacity"].get<int64_t>();
  EXPECT_GT(kept, 0);

  EXPECT_EQ(resume_at_full_speed(service, path, target(), size), size - kept);
  EXPECT_FALSE(fs::exists(target().string() + ".tesindex"));
  EXPECT_FALSE(fs::exists(target().string() + ".tessera"));
}

// The disk fails every write of the temporary file from the n-th on (a full disk): the
// download fails with the engine's error, and the index it leaves claims only bytes that are
// on disk and right, so a run after the disk recovers fetches exactly the rest.
TEST_F(Download, DiskErrorMidwayFailsTheDownloadAndTheIndexKeepsOnlyWhatIsOnDisk) {
  namespace files = platform::files;
  const int64_t size = 512 * 1024;
  const std::string path = "/gen/" + std::to_string(size);
  struct Case {
    const char* name;
    int32_t cache;   // 0: every body chunk is written straight from the transfer
    int32_t policy;  // what a failed slice keeps
    int fail_from;   // the first failing write (the first one sizes the file)
  } cases[] = {
      {"whole slices from their caches, failed ones dropped", 20 * 1024 * 1024, tessera::DISCARD_UNFINISHED, 5},
      {"chunk by chunk, failed slices kept", 0, tessera::KEEP_ALL, 4},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess service;
    const fs::path out = target("disk" + std::to_string(n++) + ".bin");
    std::atomic<int> writes{0};
    files::SetFaultHookForTesting([&writes, fail_from = c.fail_from](files::Op op, std::wstring_view p) -> uint32_t {
      const bool temporary = p.size() > 8 && p.substr(p.size() - 8) == L".tessera";
      if (op != files::Op::kWrite || !temporary) return 0;
      return ++writes >= fail_from ? files::kErrorDiskFull : 0;
    });
    struct Lift {
      ~Lift() { files::SetFaultHookForTesting({}); }
    } lift;
    tessera::Tessera t;
    Observer obs;
    obs.attach(t);
    t.set_thread_num(2);
    t.options().slice_policy = tessera::FIXED_SIZE;
    t.options().slice_policy_value = 64 * 1024;
    t.options().disk_cache_size = c.cache;
    t.options().partial_slice_policy = c.policy;
    EXPECT_EQ(finish(t.start(service.BaseUrl() + path, win(out), obs.on_result())), tessera::SLICE_DOWNLOAD_FAILED);
    files::SetFaultHookForTesting({});
    EXPECT_GT(writes.load(), c.fail_from);  // the failure came in the middle, and stayed
    EXPECT_FALSE(fs::exists(out));

    const std::string kept_file = ReadFile(out.string() + ".tessera");
    ASSERT_EQ(kept_file.size(), static_cast<size_t>(size));
    auto index = nlohmann::json::parse(ReadFile(out.string() + ".tesindex").substr(29));
    const std::string expected = gen_bytes(size);
    int64_t kept = 0;
    for (const auto& s : index["slices"]) {
      const int64_t begin = s["begin"], capacity = s["capacity"];
      kept += capacity;
      EXPECT_TRUE(same_bytes(kept_file.substr(begin, capacity), expected.substr(begin, capacity)))
          << "slice " << s["index"];
    }
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, size);

    EXPECT_EQ(resume_at_full_speed(service, path, out, size), size - kept);
    EXPECT_FALSE(fs::exists(out.string() + ".tesindex"));
  }
}

TEST_F(Download, KilledDownloadResumesFromTheIndex) {
  const int64_t size = 512 * 1024;
  const std::string path = "/gen/" + std::to_string(size);
  ServiceProcess service({.faults = {path + "=slow:200000"}});
  fs::create_directories(target().parent_path());
  uint32_t error = 0;
  auto child = platform::ChildProcess::StartHost(
      {(testing_support::BuildDir() / "tessera-fetch").string(), service.BaseUrl() + path, target().string(),
       "--threads", "2", "--slice-size", "65536", "--flush-ms", "100"},
      {}, &error);
  ASSERT_TRUE(child) << error;
  // Wait until the index records bytes on disk, then kill the process outright.
  const fs::path index_path = target().string() + ".tesindex";
  int64_t recorded = 0;
  for (int i = 0; i < 6000 && recorded < 100 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string bytes = ReadFile(index_path);
    if (bytes.size() <= 29) continue;
    auto j = nlohmann::json::parse(bytes.substr(29), nullptr, false);
    if (j.is_discarded()) continue;
    recorded = 0;
    for (const auto& s : j["slices"]) recorded += s["capacity"].get<int64_t>();
  }
  ASSERT_TRUE(child->Kill());
  child->Wait(platform::kWaitInfinite);
  ASSERT_GE(recorded, 100 * 1024);

  EXPECT_LE(resume_at_full_speed(service, path, target(), size), size - recorded);
}

TEST_F(Download, StaleForeignOrTamperedIndexStartsClean) {
  const int64_t size = 10000;
  const std::string path = "/gen/" + std::to_string(size);
  ServiceProcess service;
  const std::string url = service.BaseUrl() + path;
  const fs::path decoy = dir / "decoy.bin";
  std::ofstream(decoy, std::ios::binary) << std::string(size, 'D');
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  struct Case {
    const char* name;
    std::function<void(nlohmann::json&, tessera::Options&)> edit;
    bool reused;
  };
  const Case cases[] = {
      {"valid: the stored bytes are trusted", [](auto&, auto&) {}, true},
      {"expired", [&](auto& j, auto& o) { j["update_time"] = now - 1000; o.tmp_file_expired_time = 100; }, false},
      {"foreign url", [](auto& j, auto&) { j["url"] = "http://elsewhere.test/file.bin"; }, false},
      {"temporary file elsewhere", [&](auto& j, auto&) { j["target_tmp_file_path"] = platform::WideToUtf8(win(decoy)); }, false},
      {"slices overlap", [](auto& j, auto&) { j["slices"][1]["begin"] = 4000; }, false},
      {"slices leave a gap", [](auto& j, auto&) { j["slices"][1]["begin"] = 6000; j["slices"][1]["capacity"] = 4000; }, false},
      {"capacity past the slice", [](auto& j, auto&) { j["slices"][0]["capacity"] = 6000; }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = target("t" + std::to_string(n++) + ".bin");
    fs::create_directories(out.parent_path());
    // A complete-looking plan whose temporary file holds the wrong bytes.
    std::ofstream(out.string() + ".tessera", std::ios::binary) << std::string(size, 'X');
    nlohmann::json j = {{"content_md5", ""},
                        {"file_size", size},
                        {"redirect_url", ""},
                        {"slices",
                         {{{"begin", 0}, {"capacity", 5000}, {"end", 4999}, {"index", 1}},
                          {{"begin", 5000}, {"capacity", 5000}, {"end", 9999}, {"index", 2}}}},
                        {"target_tmp_file_path", platform::WideToUtf8(win(out)) + ".tessera"},
                        {"update_time", now},
                        {"url", url}};
    tessera::Tessera t;
    c.edit(j, t.options());
    std::ofstream(out.string() + ".tesindex", std::ios::binary) << "TESSERA:SLICED-DOWNLOADS(2.0)" << j.dump();
    int gets_before = served(service, path).gets;
    ASSERT_EQ(finish(t.start(url, win(out))), tessera::SUCCESSED);
    int gets = served(service, path).gets - gets_before;
    if (c.reused) {
      EXPECT_EQ(gets, 0);
      EXPECT_TRUE(same_bytes(ReadFile(out), std::string(size, 'X')));
    } else {
      EXPECT_GT(gets, 0);
      EXPECT_TRUE(same_bytes(ReadFile(out), gen_bytes(size)));
    }
    EXPECT_EQ(ReadFile(decoy), std::string(size, 'D'));
  }
}

TEST_F(Download, ServerFaults) {
  ServiceProcess service;
  const std::string base = service.BaseUrl();
  const int64_t size = 200000;
  const std::string content = gen_bytes(size);
  const std::string content_md5 = md5_of(content, dir / "scratch");

  struct Case {
    const char* name;
    std::string path;   // what the engine is given
    std::string fault;  // set on `path` for this case only
    std::string hash;   // expected MD5 given to the engine, or ""
    tessera::Result expected;
    int64_t expected_size;  // of the target when the download succeeds
    int64_t reported_total;  // the total in progress samples; 0 when none are expected
  };
  const std::string gen = "/gen/" + std::to_string(size);
  const Case cases[] = {
      {"ranges ignored", gen, "norange", "", tessera::SUCCESSED, size, size},
      {"dropped mid-body once", gen, "drop:30000,times:2", "", tessera::SUCCESSED, size, size},
      {"not found", gen, "status:404", "", tessera::FETCH_FILE_INFO_FAILED, 0, 0},
      {"server error", gen, "status:500", "", tessera::FETCH_FILE_INFO_FAILED, 0, 0},
      {"redirect with a length, then chunked, checked by hash", "/e",
       "redirect:" + gen + "?fault=chunked", content_md5, tessera::SUCCESSED, size, -1},
      {"redirect with a length, then chunked, unchecked", "/f", "redirect:" + gen + "?fault=chunked", "",
       tessera::NOT_CLEARLY_RESULT, 0, -1},
      {"redirect without a length", "/g", "redirect-nolength:" + gen, "", tessera::SUCCESSED, size, size},
      {"unknown size, checked by hash", gen, "nolength", content_md5, tessera::SUCCESSED, size, -1},
      {"unknown size, wrong hash", gen, "nolength", std::string(32, '0'), tessera::HASH_VERIFY_NOT_PASS, 0, -1},
      {"zero length", "/gen/0", "", "", tessera::SUCCESSED, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& serve = c.path;
    service.SetFault(serve, c.fault);
    tessera::Tessera t;
    Observer obs;
    obs.attach(t);
    t.set_thread_num(3);
    t.options().slice_policy = tessera::FIXED_NUM;
    t.options().slice_policy_value = 3;
    t.options().hash_value = c.hash;
    const fs::path out = target("f" + std::to_string(n++) + ".bin");
    tessera::Result r = finish(t.start(base + serve, win(out), obs.on_result(), obs.on_progress()));
    service.SetFault(serve, "");
    EXPECT_EQ(r, c.expected);
    if (c.expected == tessera::SUCCESSED) {
      EXPECT_TRUE(same_bytes(ReadFile(out), content.substr(0, static_cast<size_t>(c.expected_size))));
      EXPECT_TRUE(fs::exists(out));
      EXPECT_FALSE(fs::exists(out.string() + ".tesindex"));
    } else {
      EXPECT_FALSE(fs::exists(out));
    }
    for (auto [total, done] : obs.progress) EXPECT_EQ(total, c.reported_total);
    if (c.expected == tessera::FETCH_FILE_INFO_FAILED) {
      EXPECT_EQ(obs.count("HTTP response code error, code: " + c.fault.substr(7) + ".\n"), 2);
    }
  }
}

TEST_F(Download, PauseFreezesBytesAndResumeCompletes) {
  const int64_t size = 300000;
  const std::string path = "/gen/" + std::to_string(size);
  ServiceProcess service({.faults = {path + "=slow:100000"}});
  tessera::Tessera t;
  Observer obs;
  t.set_thread_num(2);
  t.options().slice_policy = tessera::FIXED_NUM;
  t.options().slice_policy_value = 2;
  auto f = t.start(service.BaseUrl() + path, win(target()), obs.on_result(), obs.on_progress(), obs.on_speed());
  ASSERT_TRUE(obs.wait_downloaded(20000));
  // A second start is refused and leaves the running download alone.
  Observer refused;
  EXPECT_EQ(finish(t.start(service.BaseUrl() + path, win(target("other.bin")), refused.on_result())),
            tessera::ALREADY_DOWNLOADING);
  EXPECT_EQ(refused.results, std::vector<tessera::Result>{tessera::ALREADY_DOWNLOADING});
  EXPECT_EQ(t.state(), tessera::DOWNLOADING);
  t.pause();
  EXPECT_EQ(t.state(), tessera::PAUSED);
  // Let a transfer pass already under way settle, then the count must not move.
  obs.wait_samples(obs.samples() + 2);
  auto frozen = obs.last_progress();
  size_t speeds_at_freeze = obs.speed_samples();
  obs.wait_samples(obs.samples() + 4);
  // Two more speed samples: the later one covers only time after the freeze.
  ASSERT_TRUE(obs.wait_speed_samples(speeds_at_freeze + 2));
  EXPECT_EQ(obs.last_progress(), frozen);
  EXPECT_EQ(obs.last_speed(), 0);
  EXPECT_LT(frozen.second, size);
  t.resume();
  EXPECT_EQ(t.state(), tessera::DOWNLOADING);
  service.SetFault(path, "");
  ASSERT_EQ(finish(f), tessera::SUCCESSED);
  EXPECT_TRUE(same_bytes(ReadFile(target()), gen_bytes(size)));
  // Pausing a finished download changes nothing and the next start is accepted.
  t.pause();
  t.resume();
  EXPECT_EQ(t.state(), tessera::IDLE);
  EXPECT_EQ(finish(t.start(service.BaseUrl() + path, win(target("again.bin")))), tessera::SUCCESSED);
}

TEST_F(Download, StopIsHonouredInEveryPhase) {
  const std::string hung = "/gen/5000";
  const std::string slow = "/gen/400000";
  ServiceProcess service({.faults = {hung + "=delay:600000", slow + "=slow:50000"}});
  struct Case {
    const char* name;
    std::string path;
    bool wait_for_bytes;
  } cases[] = {
      {"right after start", slow, false},
      {"during a hung file-information request", hung, false},
      {"during the transfer", slow, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tessera::Tessera t;
    Observer obs;
    obs.attach(t);
    t.options().fetch_file_info_retry_times = 5;
    auto f = t.start(service.BaseUrl() + c.path, win(target()), obs.on_result(), obs.on_progress());
    if (c.wait_for_bytes) {
      ASSERT_TRUE(obs.wait_downloaded(1));
    }
    if (c.path == hung) {
      // Make sure the request is really hanging before the stop.
      for (int i = 0; i < 6000 && service.RequestsTo(hung).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Without a plan there is nothing to pause.
      t.pause();
      EXPECT_EQ(t.state(), tessera::DOWNLOADING);
    }
    t.stop();
    EXPECT_EQ(finish(f), tessera::CANCELED);
    EXPECT_EQ(obs.results, std::vector<tessera::Result>{tessera::CANCELED});
    EXPECT_EQ(t.state(), tessera::IDLE);
    // No further file-information attempts after the stop.
    EXPECT_LE(obs.count("Fetching file size failed, retry...\n"), 1);
  }
}

TEST_F(Download, SilentServerFailsTheFileInformationRequestWithoutAStop) {
  // Nothing watches the speed before the plan exists: a server that takes the connection and
  // never answers must not hold the download forever.
  const std::string hung = "/gen/5000";
  ServiceProcess service({.faults = {hung + "=delay:600000"}});
  tessera::set_info_request_stall_time(std::chrono::seconds(1));
  tessera::Tessera t;
  Observer obs;
  obs.attach(t);
  auto f = t.start(service.BaseUrl() + hung, win(target()), obs.on_result());
  bool ended = f.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) {
    t.stop();
    f.wait();
  }
  tessera::set_info_request_stall_time(std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "the file-information request waited on a silent server";
  EXPECT_EQ(f.get(), tessera::FETCH_FILE_INFO_FAILED);
  EXPECT_EQ(obs.count("Fetching file size failed, retry...\n"), 2);
  auto requests = service.RequestsTo(hung);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r["method"], "HEAD");
}

TEST_F(Download, TheCallersSpeedBoundAlsoBoundsTheFileInformationRequest) {
  // A caller that gives up on slices silent for 2 s is not held 60 s by the request before them
  // (the engine's own bound stays at its default here).
  const std::string hung = "/gen/5000";
  ServiceProcess service({.faults = {hung + "=delay:600000"}});
  tessera::Tessera t;
  Observer obs;
  obs.attach(t);
  t.options().min_speed = 1;
  t.options().min_speed_duration = 2;
  const auto started = std::chrono::steady_clock::now();
  auto f = t.start(service.BaseUrl() + hung, win(target()), obs.on_result());
  // Two attempts of 2 s each; the bound is only a hang bound, far below two of 60 s.
  const bool ended = f.wait_for(std::chrono::seconds(40)) == std::future_status::ready;
  if (!ended) {
    t.stop();
    f.wait();
  }
  ASSERT_TRUE(ended) << "the file-information request outlived the caller's speed bound";
  EXPECT_EQ(f.get(), tessera::FETCH_FILE_INFO_FAILED);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(obs.count("Fetching file size failed, retry...\n"), 2);
  EXPECT_EQ(service.RequestsTo(hung).size(), 2u);
}

TEST_F(Download, BodyShorterThanAnnouncedWithoutRangesEndsAfterTheFailureLimit) {
  // The server refuses ranges and its HEAD announces more than its GET sends: asking again
  // only gets the same short answer, so the download must give up instead of asking forever.
  const std::string path = "/short.bin";
  ServiceProcess service;
  service.SetRoute(path, 200, gen_bytes(1000), "application/octet-stream", {{"Accept-Ranges", "none"}});
  service.SetFault(path, "headlength:3000");
  tessera::Tessera t;
  Observer obs;
  obs.attach(t);
  auto f = t.start(service.BaseUrl() + path, win(target()), obs.on_result());
  bool ended = f.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) {
    t.stop();
    f.wait();
  }
  ASSERT_TRUE(ended) << "the download kept asking for the missing bytes";
  EXPECT_EQ(f.get(), tessera::SLICE_DOWNLOAD_FAILED);
  int gets = 0;
  for (const auto& r : service.RequestsTo(path)) gets += r["method"] == "GET";
  EXPECT_EQ(gets, 3);
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(Download, NewStartAfterStopDoesNotShareTheEndingRun) {
  const std::string slow = "/gen/400000";
  ServiceProcess service({.faults = {slow + "=slow:50000"}});
  tessera::Tessera t;
  Observer first, second;
  auto f1 = t.start(service.BaseUrl() + slow, win(target("1.bin")), first.on_result(), first.on_progress());
  ASSERT_TRUE(first.wait_downloaded(1));
  t.stop();
  auto f2 = t.start(service.BaseUrl() + "/gen/70000", win(target("2.bin")), second.on_result(), second.on_progress());
  EXPECT_EQ(finish(f1), tessera::CANCELED);
  EXPECT_EQ(finish(f2), tessera::SUCCESSED);
  EXPECT_EQ(first.results, std::vector<tessera::Result>{tessera::CANCELED});
  EXPECT_EQ(second.results, std::vector<tessera::Result>{tessera::SUCCESSED});
  EXPECT_TRUE(same_bytes(ReadFile(target("2.bin")), gen_bytes(70000)));
  for (auto [total, done] : second.progress) EXPECT_EQ(total, 70000);
}

TEST_F(Download, ThreeFailuresOfOneSliceFailTheDownload) {
  const std::string path = "/gen/100000";
  ServiceProcess service({.faults = {path + "=drop:1000"}});
  tessera::Tessera t;
  Observer obs;
  obs.attach(t);
  ASSERT_EQ(finish(t.start(service.BaseUrl() + path, win(target()), obs.on_result())),
            tessera::SLICE_DOWNLOAD_FAILED);
  EXPECT_EQ(obs.count("Re-download slice<1>.\n"), 2);
  EXPECT_EQ(served(service, path).gets, 3);
  EXPECT_FALSE(fs::exists(target()));
  // The index stays for a later run.
  EXPECT_TRUE(fs::exists(target().string() + ".tesindex"));
}

TEST_F(Download, PlansWithoutSlicesEndWithUnknownError) {
  ServiceProcess service;
  struct Case {
    const char* name;
    int32_t threads, policy;
    int64_t value;
  } cases[] = {{"no threads", 0, tessera::AUTO, 0}, {"more slices than bytes", 2, tessera::FIXED_NUM, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tessera::Tessera t;
    Observer obs;
    obs.attach(t);
    t.set_thread_num(c.threads);
    t.options().slice_policy = c.policy;
    t.options().slice_policy_value = c.value;
    EXPECT_EQ(finish(t.start(service.BaseUrl() + "/gen/1000", win(target()))), tessera::UNKNOWN_ERROR);
    EXPECT_EQ(obs.count("No available slice.\n"), 1);
  }
}

TEST_F(Download, WrongHashIsReportedAndTheNextRunStartsOver) {
  const int64_t size = 150000;
  const std::string path = "/gen/" + std::to_string(size);
  ServiceProcess service;
  const std::string right = md5_of(gen_bytes(size), dir / "scratch");
  tessera::Tessera t;
  t.set_thread_num(2);
  t.options().hash_value = std::string(32, 'a');
  EXPECT_EQ(finish(t.start(service.BaseUrl() + path, win(target()))), tessera::HASH_VERIFY_NOT_PASS);
  EXPECT_FALSE(fs::exists(target()));
  // Bytes that failed their check are not offered to the next run as finished work.
  EXPECT_FALSE(fs::exists(target().string() + ".tesindex"));
  int64_t last_seq = served(service, path).last_seq;
  t.options().hash_value = right;
  EXPECT_EQ(finish(t.start(service.BaseUrl() + path, win(target()))), tessera::SUCCESSED);
  EXPECT_EQ(served(service, path, last_seq).body_bytes, size);
  EXPECT_TRUE(same_bytes(ReadFile(target()), gen_bytes(size)));
}

TEST_F(Download, HttpsIsVerified) {
  ServiceProcess service({.https = true});
  const std::string url = service.HttpsBaseUrl() + "/gen/50000";
  {
    unsetenv("VELMORO_CA_FILE");
    tessera::Tessera t;
    EXPECT_EQ(finish(t.start(url, win(target("untrusted.bin")))), tessera::FETCH_FILE_INFO_FAILED);
  }
  setenv("VELMORO_CA_FILE", service.CaFile().c_str(), 1);
  tessera::Tessera t;
  t.set_thread_num(2);
  t.options().slice_policy = tessera::FIXED_NUM;
  t.options().slice_policy_value = 2;
  EXPECT_EQ(finish(t.start(url, win(target("trusted.bin")))), tessera::SUCCESSED);
  EXPECT_TRUE(same_bytes(ReadFile(target("trusted.bin")), gen_bytes(50000)));
  unsetenv("VELMORO_CA_FILE");
}

}  // namespace

namespace {

TEST_F(Download, ServerIgnoringRangeIsReadAsOneStream) {
  // Every slice asks for its range and gets the whole file from byte 0. Reading each answer up
  // to its slice's end would cost several times the file; one stream costs about the file.
  // (Four slices: 2.5 times the file that way.) What the other answers had already sent into
  // their sockets before they were ended counts too.
  const int64_t size = 64 * 1024 * 1024;
  const std::string path = "/gen/" + std::to_string(size);
  ServiceProcess service({.faults = {path + "=norange"}});
  tessera::Tessera t;
  Observer obs;
  obs.attach(t);
  t.set_thread_num(4);
  t.options().slice_policy = tessera::FIXED_NUM;
  t.options().slice_policy_value = 4;
  ASSERT_EQ(finish(t.start(service.BaseUrl() + path, win(target()))), tessera::SUCCESSED);
  EXPECT_TRUE(same_bytes(ReadFile(target()), gen_bytes(size)));
  Served s = served(service, path);
  EXPECT_LT(s.body_bytes, 2 * size) << s.gets << " requests";
  std::printf("served %.2f times the file in %d requests\n", static_cast<double>(s.body_bytes) / size, s.gets);
}

TEST_F(Download, BrokenWholeFileAnswersEndAfterTheFailureLimit) {
  // Ranges ignored and every answer broken off: the download gives up after the failure limit
  // of one slice, not after a full stream per slice.
  const int64_t size = 4 * 1024 * 1024;
  const std::string path = "/gen/" + std::to_string(size);
  ServiceProcess service({.faults = {path + "=norange,drop:1000000"}});
  tessera::Tessera t;
  t.set_thread_num(8);
  t.options().slice_policy = tessera::FIXED_NUM;
  t.options().slice_policy_value = 8;
  EXPECT_EQ(finish(t.start(service.BaseUrl() + path, win(target()))), tessera::SLICE_DOWNLOAD_FAILED);
  EXPECT_FALSE(fs::exists(target()));
  Served s = served(service, path);
  EXPECT_LE(s.gets, 8 + 3);
}

TEST_F(Download, PartialAnswerOfAnotherRangeNeverLands) {
  const int64_t size = 200000;
  const std::string path = "/gen/" + std::to_string(size);
  const std::string right = gen_bytes(size);
  ServiceProcess service;
  struct Case {
    const char* name;
    std::string fault;
    tessera::Result expected;
  };
  const Case cases[] = {
      {"bytes from later in the file", "rangeshift:100", tessera::SLICE_DOWNLOAD_FAILED},
      {"another total", "rangetotal:300000", tessera::SLICE_DOWNLOAD_FAILED},
      {"bytes from later in the file, once", "rangeshift:1000,times:1", tessera::SUCCESSED},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.SetFault(path, c.fault);
    tessera::Tessera t;
    t.set_thread_num(3);
    t.options().slice_policy = tessera::FIXED_NUM;
    t.options().slice_policy_value = 3;
    const fs::path out = target("r" + std::to_string(n++) + ".bin");
    EXPECT_EQ(finish(t.start(service.BaseUrl() + path, win(out))), c.expected);
    service.SetFault(path, "");
    if (c.expected == tessera::SUCCESSED) {
      EXPECT_TRUE(same_bytes(ReadFile(out), right));
      continue;
    }
    // What is in the temporary file is either still empty or the right byte.
    std::string kept = ReadFile(out.string() + ".tessera");
    ASSERT_EQ(kept.size(), right.size());
    int64_t wrong = 0;
    for (size_t i = 0; i < kept.size(); ++i) wrong += kept[i] != 0 && kept[i] != right[i];
    EXPECT_EQ(wrong, 0);
  }
}

// Random bytes, so that two versions of a file differ almost everywhere.
std::string random_bytes(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST_F(Download, FileChangedOnTheServerBetweenAKilledRunAndTheResumeIsNeverMixed) {
  const size_t size = 512 * 1024;
  const std::string old_bytes = random_bytes(size, 1), new_bytes = random_bytes(size, 2);
  struct Case {
    const char* name;
    bool change;
    bool head_shows_old_tag;  // the file changes after the resume's HEAD, before its ranges
  };
  const Case cases[] = {
      {"unchanged: resumed", false, false},
      {"changed: the HEAD tells", true, false},
      {"changed after the HEAD: If-Range tells", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir www;
    const fs::path served_file = www.path() / "f.bin";
    std::ofstream(served_file, std::ios::binary) << old_bytes;
    const std::string path = "/files/f.bin";
    ServiceProcess service({.files = www.path(), .faults = {path + "=slow:200000"}});
    const fs::path out = target("c" + std::to_string(n++) + ".bin");
    fs::create_directories(out.parent_path());
    uint32_t error = 0;
    auto child = platform::ChildProcess::StartHost(
        {(testing_support::BuildDir() / "tessera-fetch").string(), service.BaseUrl() + path, out.string(),
         "--threads", "2", "--slice-size", "65536", "--flush-ms", "100"},
        {}, &error);
    ASSERT_TRUE(child) << error;
    const fs::path index_path = out.string() + ".tesindex";
    int64_t recorded = 0;
    std::string old_tag;
    for (int i = 0; i < 6000 && recorded < 100 * 1024; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::string bytes = ReadFile(index_path);
      if (bytes.size() <= 29) continue;
      auto j = nlohmann::json::parse(bytes.substr(29), nullptr, false);
      if (j.is_discarded()) continue;
      recorded = 0;
      for (const auto& s : j["slices"]) recorded += s["capacity"].get<int64_t>();
      old_tag = j.value("validator", "");
    }
    ASSERT_TRUE(child->Kill());
    child->Wait(platform::kWaitInfinite);
    ASSERT_GE(recorded, 100 * 1024);
    ASSERT_FALSE(old_tag.empty());

    if (c.change) {
      std::ofstream(served_file, std::ios::binary | std::ios::trunc) << new_bytes;
      fs::last_write_time(served_file, fs::last_write_time(served_file) + std::chrono::seconds(5));
    }
    service.SetFault(path, c.head_shows_old_tag ? "headetag:" + old_tag : "");
    const int64_t last_seq = served(service, path).last_seq;
    tessera::Tessera t;
    t.set_thread_num(2);
    t.options().slice_policy = tessera::FIXED_SIZE;
    t.options().slice_policy_value = 64 * 1024;
    ASSERT_EQ(finish(t.start(service.BaseUrl() + path, win(out))), tessera::SUCCESSED);
    EXPECT_TRUE(same_bytes(ReadFile(out), c.change ? new_bytes : old_bytes));
    if (!c.change) {
      // Resumed ranges carry the validator and only the missing bytes are fetched.
      EXPECT_LE(served(service, path, last_seq).body_bytes, static_cast<int64_t>(size) - recorded);
      int guarded = 0;
      for (const auto& r : service.RequestsTo(path))
        if (r.value("seq", 0) > last_seq && r["method"] == "GET") guarded += testing_support::HeaderOf(r, "If-Range") == old_tag;
      EXPECT_GT(guarded, 0);
    }
  }
}

}  // namespace

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Reads "key=value" from the child's output; -1 when missing.
int64_t reported(const std::string& output, const std::string& key) {
  size_t at = output.find(key + "=");
  return at == std::string::npos ? -1 : std::atoll(output.c_str() + at + key.size() + 1);
}

TEST_F(Download, PeakMemoryOfEightConnectionsStaysWithinTheCacheAndAFixedOverhead) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer's shadow memory grows with every byte touched";
  // Sixteen slices, eight at a time, and the first answers break off early, so slices start
  // again while others run. The stand-in's small writes keep the caches in use.
  const int64_t size = 160 * 1024 * 1024;
  const std::string path = "/gen/" + std::to_string(size);
  ServiceProcess service({.faults = {path + "=drop:300000,times:9"}});
  const int64_t cache = 20 * 1024 * 1024;
  // libcurl's receive buffers, the sanitizer's bookkeeping and what a run allocates besides
  // its caches.
  const int64_t overhead = 14 * 1024 * 1024;
  const std::string md5 = md5_of(gen_bytes(size), dir / "scratch");
  fs::create_directories(target().parent_path());
  platform::StartOptions capture;
  capture.capture_output = true;
  uint32_t error = 0;
  auto child = platform::ChildProcess::StartHost(
      {(testing_support::BuildDir() / "tessera-fetch").string(), service.BaseUrl() + path, target().string(),
       "--threads", "8", "--cache", std::to_string(cache), "--hash-md5", md5, "--report-memory"},
      capture, &error);
  ASSERT_TRUE(child) << error;
  ASSERT_EQ(child->Wait(300000), platform::ProcessWait::kExited);
  const std::string& out = child->output();
  ASSERT_EQ(child->exit_code(), 0u) << out;
  const int64_t before = reported(out, "rss_before_kib") * 1024, peak = reported(out, "peak_rss_kib") * 1024;
  ASSERT_GT(before, 0) << out;
  ASSERT_GT(peak, 0) << out;
  EXPECT_LE(peak - before, cache + overhead) << "peak " << (peak >> 10) << " KiB, before " << (before >> 10) << " KiB";
  std::printf("peak grew by %lld KiB\n", static_cast<long long>((peak - before) >> 10));
}

}  // namespace

namespace {

TEST_F(Download, CommandLineFetcherGivesUpOnASilentBody) {
  // Headers, then silence: without a stall limit the fetcher would wait for ever.
  const std::string path = "/gen/100000";
  ServiceProcess service({.faults = {path + "=stall"}});
  fs::create_directories(target().parent_path());
  platform::StartOptions capture;
  capture.capture_output = true;
  uint32_t error = 0;
  auto child = platform::ChildProcess::StartHost(
      {(testing_support::BuildDir() / "tessera-fetch").string(), service.BaseUrl() + path, target().string(),
       "--stall-seconds", "1"},
      capture, &error);
  ASSERT_TRUE(child) << error;
  // A bound only so that a hang fails the test.
  if (child->Wait(120000) != platform::ProcessWait::kExited) {
    child->Kill();
    child->Wait(platform::kWaitInfinite);
    FAIL() << "the fetcher kept waiting on a silent server";
  }
  EXPECT_EQ(child->exit_code(), static_cast<uint32_t>(tessera::SLICE_DOWNLOAD_FAILED)) << child->output();
  EXPECT_EQ(served(service, path).gets, 3);
}

}  // namespace
