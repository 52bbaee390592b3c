#include "marlet_sdk/src/report/transport/transport_mgr.h"
#include "platform/host_path.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tests/marlet/transport_test_util.h"
#include "tests/support/store_lock.h"

using namespace marlet_test;
using Clock = std::chrono::steady_clock;

namespace {

// Counts uploads and how many run at once; each upload waits while the gate is shut and
// then answers what `result` says.
class FakeUploader : public MarletUploader {
 public:
  bool Upload(const std::string&, uint16_t, const std::string& request, std::string& reply) override {
    const int now = ++current;
    for (int peak_seen = peak.load(); now > peak_seen && !peak.compare_exchange_weak(peak_seen, now);) {
    }
    ++calls;
    {
      std::unique_lock lock(mu);
      packages.push_back(request);
      open_signal.wait(lock, [this] { return open; });
    }
    const bool ok = result ? result() : true;
    --current;
    reply.clear();  // an empty reply counts as success
    return ok;
  }
  void Shut() {
    std::lock_guard lock(mu);
    open = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    open_signal.notify_all();
  }

  std::atomic<int> current{0};
  std::atomic<int> peak{0};
  std::atomic<int> calls{0};
  std::function<bool()> result;  // set before the manager starts
  std::mutex mu;
  std::condition_variable open_signal;
  bool open = true;
  std::vector<std::string> packages;
};

// Holds the worker at the start of its passes once armed, until opened.
class PassGate {
 public:
  // The worker's before-pass hook; the gate outlives the manager that calls it.
  std::function<void()> Hook() {
    return [this] {
      std::unique_lock lock(mutex_);
      if (!armed_) return;
      reached_ = true;
      signal_.wait(lock, [&] { return open_; });
    };
  }
  void Arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    signal_.notify_all();
  }
  bool reached() const { return reached_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool armed_ = false, open_ = false;
  std::atomic<bool> reached_{false};
};

// Opens a gate (the uploader's, or a worker's) when the test leaves, before the manager it
// was made after is stopped: a test that fails while work waits at the gate ends instead of
// hanging in Stop.
template <class Gate>
class OpenAtEnd {
 public:
  explicit OpenAtEnd(Gate& gate) : gate_(gate) {}
  ~OpenAtEnd() { gate_.Open(); }
  OpenAtEnd(const OpenAtEnd&) = delete;
  OpenAtEnd& operator=(const OpenAtEnd&) = delete;

 private:
  Gate& gate_;
};

// A steady clock the test moves by hand.
struct ManualClock {
  std::atomic<int64_t> offset_ms{0};
  const Clock::time_point base = Clock::now();
  Clock::time_point Now() const { return base + std::chrono::milliseconds(offset_ms.load()); }
};

constexpr int64_t kNowSeconds = 1800000000;
// The worker and the fake uploader answer within milliseconds; a few seconds is many
// times that on a busy machine.
constexpr std::chrono::seconds kBound(10);
// A store held by another connection makes each write wait out the busy time-out first.
constexpr std::chrono::seconds kBusyStoreBound(20);

// A case of a loop that must be a first opener of the app key, as a fresh process is: a
// namespace of its own (the fixture's tag and `suffix`), removed when the case ends.
struct OwnNamespace {
  OwnNamespace(std::string tag, const std::string& suffix) : tag(std::move(tag)) {
    platform::kobj::SetNamespaceTagForTesting(this->tag + suffix);
  }
  ~OwnNamespace() {
    platform::kobj::RemoveNamespaceForTesting();
    platform::kobj::SetNamespaceTagForTesting(tag);
  }
  const std::string tag;
};

class Transport : public TransportFixture {
 protected:
  std::unique_ptr<TransportMgr> Make(unsigned processors = 4, std::function<void()> before_final_save = {},
                                     std::function<void()> before_pass = {}) {
    TransportOptions options;
    options.before_pass = std::move(before_pass);
    options.processor_count = processors;
    options.steady_now = [this] { return clock_.Now(); };
    options.now_seconds = [] { return kNowSeconds; };
    options.uploader = uploader_;
    options.before_final_save = std::move(before_final_save);
    return std::make_unique<TransportMgr>(options);
  }
  // Lets the worker make `n` more passes.
  static void Passes(TransportMgr& manager, uint64_t n) {
    const uint64_t target = manager.passes() + n;
    ASSERT_TRUE(Within(kBound, std::to_string(n) + " more passes of the worker",
                       [&] { return manager.passes() >= target; }));
  }
  nlohmann::json Rows() { return SqliteRows(DbFile(), "SELECT id, report_count, running, last_upload_failed_time, CAST(event_content AS TEXT) AS content FROM marlet_events ORDER BY id"); }

  std::shared_ptr<FakeUploader> uploader_ = std::make_shared<FakeUploader>();
  ManualClock clock_;
};

TEST_F(Transport, InFlightMaximumFollowsThePoolTable) {
  const struct {
    unsigned processors;
    int in_flight;
  } cases[] = {{1, 2}, {3, 3}, {16, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.processors);
    uploader_ = std::make_shared<FakeUploader>();
    uploader_->Shut();
    auto manager = Make(c.processors);
    const OpenAtEnd gate(*uploader_);
    EXPECT_EQ(manager->socket_worker_count(), c.in_flight);
    manager->Start();
    for (int i = 0; i < 10; ++i) manager->Enqueue(NewRequest(i));
    ASSERT_TRUE(Within(kBound, std::to_string(c.in_flight) + " uploads at once",
                       [&] { return uploader_->current.load() == c.in_flight; }));
    Passes(*manager, 5);
    EXPECT_EQ(uploader_->current.load(), c.in_flight);
    EXPECT_EQ(manager->in_flight_count(), static_cast<size_t>(c.in_flight));
    EXPECT_EQ(manager->pending_count(), static_cast<size_t>(10 - c.in_flight));
    uploader_->Open();
    ASSERT_TRUE(Within(kBound, "10 uploads done once the gate opened",
                       [&] { return uploader_->calls.load() == 10 && manager->in_flight_count() == 0; }));
    EXPECT_EQ(uploader_->peak.load(), c.in_flight);
    manager->Stop();
    // Every success deleted its row.
    EXPECT_EQ(Rows().size(), 0u);
  }
}

// A process killed mid-send loses nothing: the row is written before the first send.
TEST_F(Transport, EveryRequestIsStoredBeforeItsFirstSend) {
  uploader_->Shut();
  auto manager = Make();
  const OpenAtEnd gate(*uploader_);
  manager->Start();
  for (int i = 0; i < 3; ++i) manager->Enqueue(NewRequest(i));
  ASSERT_TRUE(Within(kBound, "3 uploads waiting at the gate", [&] { return uploader_->current.load() == 3; }));
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_EQ(row["running"], 1);
    EXPECT_EQ(row["report_count"], 0);
  }
  uploader_->Open();
  manager->Stop();
}

TEST_F(Transport, ThreeFailuresThenTheStoreTakesItBack) {
  uploader_->result = [] { return false; };
  auto manager = Make();
  manager->Start();
  manager->Enqueue(NewRequest(1));
  ASSERT_TRUE(Within(kBound, "3 failed uploads and none in flight",
                     [&] { return uploader_->calls.load() == 3 && manager->in_flight_count() == 0; }));
  Passes(*manager, 5);
  EXPECT_EQ(uploader_->calls.load(), 3);  // not sent again before a load picks it
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["report_count"], 3);
  EXPECT_EQ(rows[0]["running"], 0);
  EXPECT_EQ(rows[0]["last_upload_failed_time"], kNowSeconds);
  EXPECT_EQ(nlohmann::json::parse(rows[0]["content"].get<std::string>())["report_count"], "3");

  clock_.offset_ms = 5000;  // the next load picks it again; one attempt, then back
  ASSERT_TRUE(Within(kBound, "a fourth upload after the store's next load",
                     [&] { return uploader_->calls.load() == 4 && manager->in_flight_count() == 0; }));
  manager->Stop();
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["report_count"], 4);
  EXPECT_EQ(rows[0]["running"], 0);
  const std::string log = SdkLog();
  EXPECT_EQ(Count(log, "] Request_Failed, event_code=velmoro_test_event"), 4u) << log;
  EXPECT_EQ(Count(log, "] Run_Request, event_code="), 4u) << log;
}

TEST_F(Transport, WithoutAStoreARequestIsDroppedAfterItsThirdFailure) {
  Configure([](MarletConfig& c) { c.use_db = 0; });
  uploader_->result = [] { return false; };
  auto manager = Make();
  manager->Start();
  EXPECT_FALSE(manager->has_storage());
  manager->Enqueue(NewRequest(1));
  ASSERT_TRUE(Within(kBound, "3 failed uploads and none in flight",
                     [&] { return uploader_->calls.load() == 3 && manager->in_flight_count() == 0; }));
  clock_.offset_ms = 60000;
  Passes(*manager, 5);
  EXPECT_EQ(uploader_->calls.load(), 3);
  EXPECT_EQ(manager->pending_count(), 0u);
  manager->Stop();
  EXPECT_FALSE(std::filesystem::exists(DbFile()));
  // Dropped, and counted as such.
  EXPECT_EQ(manager->lost_at_stop(), 1u);
}

TEST_F(Transport, FirstStoreLoadComesFiveSecondsAfterStart) {
  {
    RequestStorage store([] { return kNowSeconds; });
    ASSERT_TRUE(store.Init(kDbDir, Marlet::KeptConfig()));
    int64_t id = 0;
    ASSERT_TRUE(store.RecordRequest(NewRequest(1), 0, id));
  }
  auto manager = Make();
  manager->Start();
  Passes(*manager, 3);
  clock_.offset_ms = 4999;
  Passes(*manager, 3);
  EXPECT_EQ(uploader_->calls.load(), 0);
  clock_.offset_ms = 5000;
  ASSERT_TRUE(Within(kBound, "the stored request's upload five seconds after start",
                     [&] { return uploader_->calls.load() == 1 && manager->in_flight_count() == 0; }));
  manager->Stop();
  EXPECT_EQ(Rows().size(), 0u);
}

// Rows an earlier run kept (more than one load's ten) go out as fast as they are sent,
// not ten every five seconds: a full load is followed by the next once its rows are out.
TEST_F(Transport, AStoreBacklogIsLoadedAsFastAsItGoesOut) {
  constexpr int kRows = 35;
  {
    RequestStorage store([] { return kNowSeconds; });
    ASSERT_TRUE(store.Init(kDbDir, Marlet::KeptConfig()));
    std::vector<std::shared_ptr<MarletRequest>> kept;
    for (int i = 0; i < kRows; ++i) kept.push_back(NewRequest(i));
    ASSERT_TRUE(store.RecordRequests(kept, 0));
    for (int i = 0; i < kRows; ++i) EXPECT_GT(kept[i]->id, 0) << i;
  }
  EXPECT_EQ(StoredRows(), kRows);
  auto manager = Make();
  manager->Start();
  Passes(*manager, 2);
  clock_.offset_ms = 5000;  // the first load is due; the clock stays here
  ASSERT_TRUE(Within(kBound, "all 35 stored rows sent with the load clock standing still", [&] {
    return uploader_->calls.load() == kRows && manager->in_flight_count() == 0 && manager->pending_count() == 0;
  })) << uploader_->calls.load() << " sent";
  manager->Stop();
  EXPECT_EQ(Rows().size(), 0u);
}

// Requests kept for a later run are stored as waiting in one write and never sent by this
// process; kept after the final save, they are counted as lost.
TEST_F(Transport, KeptRequestsAreStoredAsWaitingAndNotSent) {
  auto manager = Make();
  manager->Start();
  std::vector<std::shared_ptr<MarletRequest>> kept;
  for (int i = 0; i < 5; ++i)
    kept.push_back(std::make_shared<MarletRequest>("velmoro_kept", EventParams(i), MarletRequest::StoreOnly{}));
  EXPECT_EQ(manager->Keep(kept), 5u);
  EXPECT_EQ(StoredRows(), 5);
  // A store load due between the keep and the stop leaves them waiting.
  clock_.offset_ms = 5000;
  Passes(*manager, 3);
  manager->Stop();
  EXPECT_EQ(uploader_->calls.load(), 0);
  const auto rows = SqliteRows(DbFile(), "SELECT running, event_code FROM marlet_events ORDER BY id");
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& row : rows) {
    EXPECT_EQ(row["running"], 0);
    EXPECT_EQ(row["event_code"], "velmoro_kept");
  }
  EXPECT_EQ(manager->lost_at_stop(), 0u);
  EXPECT_EQ(manager->Keep({std::make_shared<MarletRequest>("velmoro_late", EventParams(9), MarletRequest::StoreOnly{})}),
            0u);
  EXPECT_EQ(manager->lost_at_stop(), 1u);
  EXPECT_EQ(StoredRows(), 5);
}

// Keep returns once its rows exist, read through a connection of their own, even when the
// worker is slow to come round (a quit logs "kept" right after it returns); what it returns
// is the number stored.
TEST_F(Transport, KeepReturnsOnceItsRowsAreStored) {
  auto manager = Make(4, {}, [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });
  manager->Start();
  for (int round = 1; round <= 2; ++round) {
    std::vector<std::shared_ptr<MarletRequest>> kept;
    for (int i = 0; i < 40; ++i)
      kept.push_back(std::make_shared<MarletRequest>("velmoro_kept", EventParams(i), MarletRequest::StoreOnly{}));
    EXPECT_EQ(manager->Keep(kept), 40u);
    EXPECT_EQ(StoredRows(), 40 * round);
  }
  manager->Stop();
  EXPECT_EQ(uploader_->calls.load(), 0);
}

// A backlog's successes are deleted together, once a pass: each write is a flush of the
// disk, which on a busy machine takes long enough to set the pace of the whole sending.
TEST_F(Transport, ABacklogsSuccessesAreDeletedOncePerPass) {
  constexpr int kRows = 40;
  {
    RequestStorage store([] { return kNowSeconds; });
    ASSERT_TRUE(store.Init(kDbDir, Marlet::KeptConfig()));
    std::vector<std::shared_ptr<MarletRequest>> kept;
    for (int i = 0; i < kRows; ++i) kept.push_back(NewRequest(i));
    ASSERT_TRUE(store.RecordRequests(kept, 0));
  }
  // A slow disk: every pass takes a while, so the uploads in flight end within one.
  auto manager = Make(4, {}, [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
  manager->Start();
  Passes(*manager, 2);
  const uint64_t writes_before = manager->store_writes();
  clock_.offset_ms = 5000;
  ASSERT_TRUE(Within(kBound, "all stored rows sent", [&] {
    return uploader_->calls.load() == kRows && manager->in_flight_count() == 0 && manager->pending_count() == 0 &&
           StoredRows() == 0;
  })) << uploader_->calls.load() << " sent";
  const uint64_t writes = manager->store_writes() - writes_before;
  manager->Stop();
  // One write a row would be 40 deletes and the loads besides.
  EXPECT_LT(writes, static_cast<uint64_t>(kRows)) << writes << " store writes to send " << kRows << " rows";
}

TEST_F(Transport, StopIsSafeTwiceAndBeforeStart) {
  auto idle = Make();
  idle->Stop();  // never started: returns at once
  idle->Stop();
  auto manager = Make();
  manager->Start();
  manager->Enqueue(NewRequest(1));
  ASSERT_TRUE(Within(kBound, "the request's upload", [&] { return uploader_->calls.load() == 1; }));
  manager->Stop();
  manager->Stop();
  EXPECT_TRUE(manager->worker_ended());
  manager.reset();  // the destructor stops nothing more
}

TEST_F(Transport, IntakeAfterTheWorkerEndedIsSavedAsWaiting) {
  std::unique_ptr<TransportMgr> manager;
  manager = Make(4, [&] { manager->Enqueue(NewRequest(9)); });
  manager->Start();
  manager->Stop();
  EXPECT_EQ(uploader_->calls.load(), 0);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["running"], 0);
  EXPECT_EQ(rows[0]["report_count"], 0);
}

// An upload that ends only after the worker left: its outcome is still settled.
TEST_F(Transport, OutcomesArrivingDuringStopAreSettled) {
  const struct {
    bool succeeds;
    size_t rows_left;
  } cases[] = {{true, 0}, {false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.succeeds);
    if (std::filesystem::exists(DbFile())) SqliteTool(DbFile(), "DELETE FROM marlet_events", false);
    uploader_ = std::make_shared<FakeUploader>();
    Configure([](MarletConfig& config) { config.stop_wait_ms = 0; });
    std::atomic<TransportMgr*> seen{nullptr};
    uploader_->result = [&, ok = c.succeeds] {
      EXPECT_TRUE(Within(kBound, "the worker's end while an upload is out",
                         [&] { return seen.load() && seen.load()->worker_ended(); }));
      return ok;
    };
    auto manager = Make();
    seen = manager.get();
    manager->Start();
    manager->Enqueue(NewRequest(1));
    ASSERT_TRUE(Within(kBound, "the request's upload", [&] { return uploader_->calls.load() == 1; }));
    manager->Stop();
    EXPECT_EQ(uploader_->calls.load(), 1);  // never dispatched again
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), c.rows_left);
    if (!c.succeeds) {
      EXPECT_EQ(rows[0]["running"], 0);
      EXPECT_EQ(rows[0]["report_count"], 1);
    }
  }
}

// A request that could not be recorded stays in memory with id 0 and is recorded on a
// later pass; what is still unsaved at stop is counted.
TEST_F(Transport, RequestsTheStoreCouldNotRecordAreKeptAndRecordedLater) {
  {
    RequestStorage store;  // made and marks cleared before the lock is taken
    ASSERT_TRUE(store.Init(kDbDir, Marlet::KeptConfig()));
  }
  const struct {
    bool release_before_stop;
    size_t rows;
  } cases[] = {{true, 1}, {false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release_before_stop);
    SqliteTool(DbFile(), "DELETE FROM marlet_events", false);
    Marlet::Logger::ResetForTesting();
    std::filesystem::remove(platform::ToHostPath(machine_.machine(), kLogFolder) / "marlet_report.log");
    uploader_ = std::make_shared<FakeUploader>();
    uploader_->result = [] { return false; };
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(DbFile().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto manager = Make();
    manager->Start();
    manager->Enqueue(NewRequest(1));
    ASSERT_TRUE(Within(kBusyStoreBound, "3 failed uploads and none in flight",
                       [&] { return uploader_->calls.load() == 3 && manager->in_flight_count() == 0; }));
    if (c.release_before_stop) {
      sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
      ASSERT_TRUE(Within(kBusyStoreBound, "the unsaved request recorded once the store is free",
                         [&] { return Rows().size() == 1; }));
    }
    manager->Stop();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), c.rows);
    if (c.rows) {
      EXPECT_EQ(rows[0]["running"], 0);
      EXPECT_EQ(rows[0]["report_count"], 3);
    }
    const std::string log = SdkLog();
    EXPECT_EQ(Count(log, "requests not saved at stop: 1"), c.release_before_stop ? 0u : 1u) << log;
  }
}


// Kept requests whose one write found the store held by another process are recorded on a
// later pass once it is free, none sent; held through the stop, they are counted as lost.
TEST_F(Transport, KeptRequestsTheStoreCouldNotRecordAreRecordedLater) {
  {
    RequestStorage store;  // made before the lock is taken
    ASSERT_TRUE(store.Init(kDbDir, Marlet::KeptConfig()));
  }
  for (const bool release_before_stop : {true, false}) {
    SCOPED_TRACE(release_before_stop);
    SqliteTool(DbFile(), "DELETE FROM marlet_events", false);
    Marlet::Logger::ResetForTesting();
    std::filesystem::remove(platform::ToHostPath(machine_.machine(), kLogFolder) / "marlet_report.log");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(DbFile().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto manager = Make();
    manager->Start();
    std::vector<std::shared_ptr<MarletRequest>> kept;
    for (int i = 0; i < 5; ++i)
      kept.push_back(std::make_shared<MarletRequest>("velmoro_kept", EventParams(i), MarletRequest::StoreOnly{}));
    const uint64_t before = manager->passes();
    // All or none: the one write failed, so none of them is there yet, and Keep says so.
    EXPECT_EQ(manager->Keep(kept), 0u);
    EXPECT_EQ(StoredRows(), 0);
    // Two passes: the one that took the kept requests tried their write.
    ASSERT_TRUE(Within(kBusyStoreBound, "the kept requests' write tried", [&] { return manager->passes() >= before + 2; }));
    if (release_before_stop) {
      sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
      ASSERT_TRUE(Within(kBusyStoreBound, "the kept requests recorded once the store is free",
                         [&] { return Rows().size() == 5; }));
    }
    manager->Stop();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(uploader_->calls.load(), 0);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), release_before_stop ? 5u : 0u);
    for (const auto& row : rows) EXPECT_EQ(row["running"], 0);
    EXPECT_EQ(manager->lost_at_stop(), release_before_stop ? 0u : 5u);
  }
}

// Another process holds the store's write lock across a quit: requests that got no row
// while it held it, then a thousand kept ones, then the stop. Keep and Stop together end
// within the stop's bound (here a hang bound: a wait a row would take a thousand seconds),
// the rows stored before stay as they were, and every request without a row is counted
// as lost once, in one line.
TEST_F(Transport, AStoreHeldByAnotherProcessHoldsKeepAndStopOnlyForTheirBound) {
  constexpr int kStoredBefore = 10, kRowless = 50, kKept = 1000;
  constexpr std::chrono::seconds kHeldBound(15);
  uploader_->result = [] { return false; };
  auto manager = Make();
  manager->Start();
  for (int i = 0; i < kStoredBefore; ++i) manager->Enqueue(NewRequest(i));
  ASSERT_TRUE(Within(kBound, "the first requests back in the store after three attempts", [&] {
    const auto waiting = SqliteRows(DbFile(), "SELECT COUNT(*) AS n FROM marlet_events WHERE running = 0 AND report_count = 3");
    return waiting[0]["n"] == kStoredBefore && manager->in_flight_count() == 0;
  }));
  testing_support::StoreLock lock(DbFile());
  ASSERT_TRUE(lock.HeldWithin(std::chrono::seconds(30))) << "the sqlite3 tool did not take the write lock";
  for (int i = 0; i < kRowless; ++i) manager->Enqueue(NewRequest(kStoredBefore + i));
  std::vector<std::shared_ptr<MarletRequest>> kept;
  for (int i = 0; i < kKept; ++i)
    kept.push_back(std::make_shared<MarletRequest>("velmoro_kept", EventParams(i), MarletRequest::StoreOnly{}));

  std::atomic<bool> done{false};
  size_t stored = 0;
  std::thread quit([&] {
    stored = manager->Keep(kept);
    manager->Stop();
    done = true;
  });
  const bool in_bound = Within(kHeldBound, "Keep and Stop with the store held", [&] { return done.load(); });
  // A fault that waits for the lock ends soon once it is gone.
  ASSERT_TRUE(lock.Release(std::chrono::seconds(30)));
  quit.join();
  EXPECT_TRUE(in_bound);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(manager->lost_at_stop(), static_cast<size_t>(kRowless + kKept));
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kStoredBefore));
  for (const auto& row : rows) EXPECT_EQ(row["report_count"], 3);
  const std::string log = SdkLog();
  EXPECT_EQ(Count(log, "requests not saved at stop: "), 1u) << log;
  EXPECT_EQ(Count(log, "requests not saved at stop: " + std::to_string(kRowless + kKept)), 1u) << log;
  // A failed write a pass or so, not one a request.
  const size_t held_lines = Count(log, "database is locked");
  std::printf("writes that found the store held: %zu\n", held_lines);
  EXPECT_LT(held_lines, static_cast<size_t>(kRowless / 2)) << log;
}

// A worker held up by other work (a slow disk) when the quit keeps its requests: Keep
// returns once the stop's bound has passed, saying none is stored yet, and the worker
// stores them once it comes round, before the stop.
TEST_F(Transport, KeepIsNotHeldByAWorkerStuckInOtherWork) {
  constexpr std::chrono::seconds kKeepBound(10);
  PassGate gate;
  auto manager = Make(4, {}, gate.Hook());
  manager->Start();
  gate.Arm();
  // Opened however the test leaves: the stop joins the worker.
  const OpenAtEnd open_at_end(gate);
  ASSERT_TRUE(Within(kBound, "the worker's next pass at the gate", [&] { return gate.reached(); }));
  std::vector<std::shared_ptr<MarletRequest>> kept;
  for (int i = 0; i < 5; ++i)
    kept.push_back(std::make_shared<MarletRequest>("velmoro_kept", EventParams(i), MarletRequest::StoreOnly{}));
  std::atomic<bool> returned{false};
  size_t stored = 99;
  std::thread keep([&] {
    stored = manager->Keep(kept);
    returned = true;
  });
  const bool in_bound = Within(kKeepBound, "Keep with the worker held up", [&] { return returned.load(); });
  gate.Open();
  keep.join();
  EXPECT_TRUE(in_bound);
  EXPECT_EQ(stored, 0u);
  ASSERT_TRUE(Within(kBound, "the kept requests stored once the worker came round", [&] { return StoredRows() == 5; }));
  manager->Stop();
  EXPECT_EQ(manager->lost_at_stop(), 0u);
  EXPECT_EQ(StoredRows(), 5);
  EXPECT_EQ(uploader_->calls.load(), 0);
}

// The store's file as another program left it: an empty file, or the store of an earlier
// run (its table, its index, write-ahead journal) with a row a killed run left marked in
// hand. Made with the sqlite3 tool, not the store's own code.
void MakeForeignStore(const std::filesystem::path& file, bool earlier_run) {
  std::filesystem::create_directories(file.parent_path());
  if (!earlier_run) return;  // the holder's own open makes the empty file
  const std::string content = nlohmann::json(EventParams(500)).dump();
  SqliteTool(file,
             "CREATE TABLE marlet_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority INTEGER,"
             "report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running "
             "INTEGER);"
             "CREATE INDEX marlet_events_due ON marlet_events(running, priority DESC, id);"
             "PRAGMA journal_mode=WAL;"
             "INSERT INTO marlet_events (event_code, priority, report_count, event_time, event_content, "
             "last_upload_failed_time, running) VALUES ('velmoro_stale', 0, 0, 1700000000500, CAST('" +
                 content + "' AS BLOB), 0, 1);",
             false);
}

// Another process holds the store from before the transport's first open (an empty file,
// or an earlier run's store whose marks a first opener must clear) and lets go a while
// later: the store opens on a later pass, what failed its tries meanwhile waited in memory
// and is stored then, nothing is lost, and the earlier run's stale mark is cleared. The
// failed open is said once, with SQLite's reason.
TEST_F(Transport, AStoreHeldAtTheFirstOpenOpensOnALaterPass) {
  constexpr int kRequests = 20;
  for (const bool earlier_run : {false, true}) {
    SCOPED_TRACE(earlier_run ? "an earlier run's store" : "an empty file");
    std::filesystem::remove_all(DbFile().parent_path());
    Marlet::Logger::ResetForTesting();
    std::filesystem::remove(platform::ToHostPath(machine_.machine(), kLogFolder) / "marlet_report.log");
    OwnNamespace own_namespace(tag_, earlier_run ? "b" : "a");
    MakeForeignStore(DbFile(), earlier_run);
    testing_support::StoreLock lock(DbFile());
    ASSERT_TRUE(lock.HeldWithin(std::chrono::seconds(30))) << "the sqlite3 tool did not take the write lock";

    uploader_ = std::make_shared<FakeUploader>();
    std::atomic<int> succeeded{0};
    // Every fourth upload succeeds: some requests are sent, the others fail their three tries.
    uploader_->result = [this, &succeeded] {
      const bool ok = uploader_->calls.load() % 4 == 0;
      if (ok) ++succeeded;
      return ok;
    };
    auto manager = Make();
    manager->Start();
    EXPECT_FALSE(manager->has_storage());
    const std::string said = manager->TakeStoreOpenError();
    EXPECT_NE(said.find("database is locked"), std::string::npos) << said;
    EXPECT_NE(said.find(RequestStorage::FileName(kAppKey)), std::string::npos) << said;
    EXPECT_EQ(manager->TakeStoreOpenError(), "") << "said twice";
    for (int i = 0; i < kRequests; ++i) manager->Enqueue(NewRequest(i));
    // Every request taken (each went out once) and none in hand: each was sent or failed
    // its three tries.
    ASSERT_TRUE(Within(kBound, "every request sent or through its three tries", [&] {
      return uploader_->calls.load() >= kRequests && manager->in_flight_count() == 0 && manager->pending_count() == 0;
    }));
    // Retries come once a second by the transport's clock: it stands still, so none yet.
    Passes(*manager, 3);
    EXPECT_FALSE(manager->has_storage());
    const uint64_t tries = manager->store_open_tries();
    clock_.offset_ms += 1000;
    ASSERT_TRUE(Within(kBound, "another try at the store a second on", [&] { return manager->store_open_tries() > tries; }));
    EXPECT_FALSE(manager->has_storage());
    ASSERT_TRUE(lock.Release(std::chrono::seconds(30)));
    clock_.offset_ms += 1000;
    ASSERT_TRUE(Within(kBound, "the store opened once it was free", [&] { return manager->has_storage(); }));
    const size_t failed = static_cast<size_t>(kRequests - succeeded.load());
    ASSERT_TRUE(Within(kBound, "the requests that failed their tries stored",
                       [&] { return StoredRows() == static_cast<int64_t>(failed + (earlier_run ? 1 : 0)); }));
    if (earlier_run) {
      const auto stale = SqliteRows(DbFile(), "SELECT running FROM marlet_events WHERE event_code = 'velmoro_stale'");
      ASSERT_EQ(stale.size(), 1u);
      EXPECT_EQ(stale[0]["running"], 0) << "the earlier run's mark was not cleared by the first opener";
    }
    manager->Stop();
    EXPECT_EQ(manager->lost_at_stop(), 0u);
    const auto rows = SqliteRows(DbFile(), "SELECT report_count, running FROM marlet_events WHERE event_code = 'velmoro_test_event'");
    ASSERT_EQ(rows.size(), failed);
    for (const auto& row : rows) {
      EXPECT_EQ(row["report_count"], 3);
      EXPECT_EQ(row["running"], 0);
    }
    const std::string log = SdkLog();
    EXPECT_EQ(Count(log, "Storage init failed"), 1u) << log;
    EXPECT_EQ(Count(log, "database is locked"), 1u) << "a failed try logged each time\n" << log;
    EXPECT_EQ(Count(log, "Storage opened at try "), 1u) << log;
  }
}

// Held for the whole run, from before the first open through the stop: every request
// ends sent or counted as lost (those that failed their tries, kept ones, those handed in
// as the worker ended), exactly, and the stop's last try at the store ends within its bound.
TEST_F(Transport, AStoreHeldForTheWholeRunCountsEveryRequestNotSent) {
  constexpr int kRequests = 40, kKept = 5, kLate = 3;
  constexpr std::chrono::seconds kStopBound(15);
  std::filesystem::create_directories(DbFile().parent_path());
  testing_support::StoreLock lock(DbFile());
  ASSERT_TRUE(lock.HeldWithin(std::chrono::seconds(30))) << "the sqlite3 tool did not take the write lock";
  std::atomic<int> succeeded{0};
  uploader_->result = [this, &succeeded] {
    const bool ok = uploader_->calls.load() % 3 == 0;
    if (ok) ++succeeded;
    return ok;
  };
  std::unique_ptr<TransportMgr> manager;
  manager = Make(4, [&] {
    for (int i = 0; i < kLate; ++i) manager->Enqueue(NewRequest(200 + i));
  });
  manager->Start();
  ASSERT_FALSE(manager->has_storage());
  for (int i = 0; i < kRequests; ++i) manager->Enqueue(NewRequest(i));
  ASSERT_TRUE(Within(kBound, "every request sent or through its three tries", [&] {
    return uploader_->calls.load() >= kRequests && manager->in_flight_count() == 0 && manager->pending_count() == 0;
  }));
  const uint64_t tries = manager->store_open_tries();
  clock_.offset_ms += 1000;  // a retry while running, which finds the store held too
  ASSERT_TRUE(Within(kBound, "another try at the store", [&] { return manager->store_open_tries() > tries; }));
  std::vector<std::shared_ptr<MarletRequest>> kept;
  for (int i = 0; i < kKept; ++i)
    kept.push_back(std::make_shared<MarletRequest>("velmoro_kept", EventParams(100 + i), MarletRequest::StoreOnly{}));
  std::atomic<bool> done{false};
  size_t stored = 99;
  std::thread quit([&] {
    stored = manager->Keep(kept);
    manager->Stop();
    done = true;
  });
  const bool in_bound = Within(kStopBound, "Keep and Stop with the store held", [&] { return done.load(); });
  ASSERT_TRUE(lock.Release(std::chrono::seconds(30)));
  quit.join();
  EXPECT_TRUE(in_bound);
  EXPECT_EQ(stored, 0u);
  EXPECT_FALSE(manager->has_storage());
  const size_t sent = static_cast<size_t>(succeeded.load());
  std::printf("handed in %d, kept %d, late %d; sent %zu, counted lost %zu\n", kRequests, kKept, kLate, sent,
              manager->lost_at_stop());
  EXPECT_EQ(manager->lost_at_stop(), kRequests + kKept + kLate - sent) << "the lost count is not handed in minus sent";
  EXPECT_LT(sent, static_cast<size_t>(kRequests)) << "no request failed its tries";
  // Handed in after the final save: counted at once.
  manager->Enqueue(NewRequest(300));
  EXPECT_EQ(manager->lost_at_stop(), kRequests + kKept + kLate + 1 - sent);
  const auto rows = SqliteRows(DbFile(), "SELECT name FROM sqlite_master WHERE name = 'marlet_events'");
  EXPECT_EQ(rows.size(), 0u) << "the held file was written";
}

// A store found held in the last pass before the stop and free when the stop saves: the
// final save tries it again, so the requests that failed their tries are stored, none lost.
TEST_F(Transport, AStoreHeldEarlierAndFreeAtTheStopTakesTheUnsentRequests) {
  constexpr int kRequests = 6;
  uploader_->result = [] { return false; };
  PassGate gate;
  auto manager = Make(4, {}, gate.Hook());
  const OpenAtEnd open_at_end(gate);
  manager->Start();
  ASSERT_TRUE(manager->has_storage());
  testing_support::StoreLock lock(DbFile());
  ASSERT_TRUE(lock.HeldWithin(std::chrono::seconds(30))) << "the sqlite3 tool did not take the write lock";
  for (int i = 0; i < kRequests; ++i) manager->Enqueue(NewRequest(i));
  ASSERT_TRUE(Within(kBusyStoreBound, "every request through its three tries", [&] {
    return uploader_->calls.load() == 3 * kRequests && manager->in_flight_count() == 0 && manager->pending_count() == 0;
  }));
  // The worker stops at its next pass, after one that found the store held.
  Passes(*manager, 1);
  gate.Arm();
  ASSERT_TRUE(Within(kBusyStoreBound, "the worker at the gate", [&] { return gate.reached(); }));
  EXPECT_EQ(StoredRows(), 0);
  ASSERT_TRUE(lock.Release(std::chrono::seconds(30)));
  std::thread stop([&] { manager->Stop(); });
  ASSERT_TRUE(Within(kBound, "the stop begun", [&] { return !manager->started_flag().load(); }));
  gate.Open();
  stop.join();
  EXPECT_EQ(manager->lost_at_stop(), 0u);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRequests));
  for (const auto& row : rows) {
    EXPECT_EQ(row["running"], 0);
    EXPECT_EQ(row["report_count"], 3);
  }
}

// Another connection of this process that holds the store's write lock (its own in-process
// locks are SQLite's, as another program's are) and lets go of it on request, at once or
// a while later from a thread of its own.
class InProcessLock {
 public:
  explicit InProcessLock(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) return;
    sqlite3_busy_timeout(db_, 30000);
    held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~InProcessLock() {
    if (later_.joinable()) later_.join();
    Release();
    sqlite3_close(db_);
  }
  InProcessLock(const InProcessLock&) = delete;
  InProcessLock& operator=(const InProcessLock&) = delete;

  bool held() const { return held_; }
  // Takes the lock again after a release.
  bool Take() {
    if (later_.joinable()) later_.join();
    held_ = held_ || sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    return held_;
  }
  void Release() {
    if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    held_ = false;
  }
  // Lets go `after` from now, on another thread; released() says when it did.
  void ReleaseAfter(std::chrono::milliseconds after) {
    released_ = false;
    later_ = std::thread([this, after] {
      std::this_thread::sleep_for(after);
      Release();
      released_ = true;
    });
  }
  bool released() const { return released_.load(); }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
  std::thread later_;
  std::atomic<bool> released_{false};
};

// Runs `what` once, on the worker's next pass, at its start (before the pass's first store
// work). Installed as the manager's before-pass hook.
class OnNextPass {
 public:
  std::function<void()> Hook() {
    return [this] {
      std::function<void()> what;
      {
        std::lock_guard lock(mutex_);
        what.swap(what_);
      }
      if (what) {
        what();
        ran_ = true;
      }
    };
  }
  void Set(std::function<void()> what) {
    ran_ = false;
    std::lock_guard lock(mutex_);
    what_ = std::move(what);
  }
  bool ran() const { return ran_.load(); }

 private:
  std::mutex mutex_;
  std::function<void()> what_;
  std::atomic<bool> ran_{false};
};

// A write lock that another connection holds for a moment: long enough that the write it
// meets has begun, well short of the store's one-second wait for it.
constexpr std::chrono::milliseconds kMomentaryHold(300);

// Another process holds the store from before the first open, and lets go in the run's last
// second: requests that failed their tries waited in memory, and so did requests kept while
// the store was closed. Let go while the run goes on, a later pass stores them all; let go
// just before the stop (no pass tries the store again), the final save's own try opens it
// and stores them. Either way none is lost.
TEST_F(Transport, AStoreFreedInTheLastSecondTakesWhatWaitedAndWhatWasKept) {
  constexpr int kRequests = 6, kKept = 4;
  for (const bool freed_before_the_stop : {false, true}) {
    SCOPED_TRACE(freed_before_the_stop ? "freed just before the stop" : "freed while the run goes on");
    std::filesystem::remove_all(DbFile().parent_path());
    OwnNamespace own_namespace(tag_, freed_before_the_stop ? "s" : "r");
    InProcessLock lock(DbFile());
    ASSERT_TRUE(lock.held());
    uploader_ = std::make_shared<FakeUploader>();
    uploader_->result = [] { return false; };
    auto manager = Make();
    manager->Start();
    ASSERT_FALSE(manager->has_storage());
    for (int i = 0; i < kRequests; ++i) manager->Enqueue(NewRequest(i));
    ASSERT_TRUE(Within(kBound, "every request through its three tries", [&] {
      return uploader_->calls.load() == 3 * kRequests && manager->in_flight_count() == 0 &&
             manager->pending_count() == 0;
    }));
    std::vector<std::shared_ptr<MarletRequest>> kept;
    for (int i = 0; i < kKept; ++i)
      kept.push_back(std::make_shared<MarletRequest>("velmoro_kept", EventParams(100 + i), MarletRequest::StoreOnly{}));
    EXPECT_EQ(manager->Keep(kept), 0u) << "stored with the store closed";
    Passes(*manager, 2);
    EXPECT_EQ(manager->lost_at_stop(), 0u) << "counted lost while the store could still open";
    lock.Release();
    if (!freed_before_the_stop) {
      clock_.offset_ms += 1000;  // the next try at the store
      ASSERT_TRUE(Within(kBound, "what waited stored once the store opened",
                         [&] { return manager->has_storage() && StoredRows() == kRequests + kKept; }));
    } else {
      EXPECT_FALSE(manager->has_storage()) << "tried again with the clock standing still";
    }
    manager->Stop();
    EXPECT_TRUE(manager->has_storage());
    EXPECT_EQ(manager->lost_at_stop(), 0u);
    EXPECT_EQ(uploader_->calls.load(), 3 * kRequests) << "a kept request was sent";
    const auto rows = SqliteRows(DbFile(), "SELECT event_code, report_count, running FROM marlet_events ORDER BY id");
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRequests + kKept));
    int kept_rows = 0;
    for (const auto& row : rows) {
      EXPECT_EQ(row["running"], 0);
      if (row["event_code"] == "velmoro_kept") {
        ++kept_rows;
        EXPECT_EQ(row["report_count"], 0);
      } else {
        EXPECT_EQ(row["report_count"], 3);
      }
    }
    EXPECT_EQ(kept_rows, kKept);
  }
}

// A store opened late (held at the first open) waits for a write lock that another process
// holds for a moment, as a store opened at once does: a request handed in meanwhile has its
// row before its first send. Only the tries at opening it go without that wait.
TEST_F(Transport, AStoreOpenedLateWaitsForAWriterOfAMoment) {
  InProcessLock lock(DbFile());
  ASSERT_TRUE(lock.held());
  OnNextPass next_pass;
  auto manager = Make(4, {}, next_pass.Hook());
  manager->Start();
  ASSERT_FALSE(manager->has_storage());
  lock.Release();
  clock_.offset_ms += 1000;
  ASSERT_TRUE(Within(kBound, "the store opened on a later try", [&] { return manager->has_storage(); }));
  ASSERT_TRUE(lock.Take());
  uploader_->Shut();
  const OpenAtEnd open_at_end(*uploader_);
  // Handed in at the start of a pass, which takes it at once: its row's write meets the lock.
  next_pass.Set([&] {
    manager->Enqueue(NewRequest(1));
    lock.ReleaseAfter(kMomentaryHold);
  });
  ASSERT_TRUE(Within(kBound, "the request's first send", [&] { return uploader_->calls.load() == 1; }));
  ASSERT_TRUE(Within(kBound, "the lock let go", [&] { return lock.released(); }));
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u) << "the request went out without its row\n" << SdkLog();
  EXPECT_EQ(rows[0]["running"], 1);
  uploader_->Open();
  manager->Stop();
  EXPECT_EQ(StoredRows(), 0);
  EXPECT_EQ(Count(SdkLog(), "database is locked"), 1u) << "only the first open found it held";
}

// A try at opening a store another process holds never waits for it: the try a second on
// fails at once, though the holder lets go a moment later, and the store opens at the try
// after. (One that waited would hold the requests in hand a second each time.)
TEST_F(Transport, ATryAtOpeningAHeldStoreDoesNotWaitForIt) {
  InProcessLock lock(DbFile());
  ASSERT_TRUE(lock.held());
  OnNextPass next_pass;
  auto manager = Make(4, {}, next_pass.Hook());
  manager->Start();
  ASSERT_FALSE(manager->has_storage());
  const uint64_t tries = manager->store_open_tries();
  next_pass.Set([&] {
    clock_.offset_ms += 1000;  // this pass tries the store again
    lock.ReleaseAfter(kMomentaryHold);
  });
  ASSERT_TRUE(Within(kBound, "the lock let go after the try", [&] { return next_pass.ran() && lock.released(); }));
  Passes(*manager, 3);
  EXPECT_EQ(manager->store_open_tries(), tries + 1);
  EXPECT_FALSE(manager->has_storage()) << "the try waited for the holder to let go";
  clock_.offset_ms += 1000;
  ASSERT_TRUE(Within(kBound, "the store opened at the try after", [&] { return manager->has_storage(); }));
  EXPECT_EQ(manager->store_open_tries(), tries + 2);
  manager->Stop();
}

}  // namespace
