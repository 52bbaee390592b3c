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

// Opens the gate when the test leaves, before the manager it was made after is stopped:
// a test that fails while uploads wait at the gate ends instead of hanging in Stop.
class OpenAtEnd {
 public:
  explicit OpenAtEnd(FakeUploader& uploader) : uploader_(uploader) {}
  ~OpenAtEnd() { uploader_.Open(); }
  OpenAtEnd(const OpenAtEnd&) = delete;
  OpenAtEnd& operator=(const OpenAtEnd&) = delete;

 private:
  FakeUploader& uploader_;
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
  std::mutex gate_mutex;
  std::condition_variable gate_signal;
  bool armed = false, open = false;
  std::atomic<bool> at_gate{false};
  auto manager = Make(4, {}, [&] {
    std::unique_lock lock(gate_mutex);
    if (!armed) return;
    at_gate = true;
    gate_signal.wait(lock, [&] { return open; });
  });
  auto open_gate = [&] {
    {
      std::lock_guard lock(gate_mutex);
      open = true;
    }
    gate_signal.notify_all();
  };
  manager->Start();
  {
    std::lock_guard lock(gate_mutex);
    armed = true;
  }
  // Opened however the test leaves: the stop joins the worker.
  struct OpenGate {
    std::function<void()> open;
    ~OpenGate() { open(); }
  } open_at_end{open_gate};
  ASSERT_TRUE(Within(kBound, "the worker's next pass at the gate", [&] { return at_gate.load(); }));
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
  open_gate();
  keep.join();
  EXPECT_TRUE(in_bound);
  EXPECT_EQ(stored, 0u);
  ASSERT_TRUE(Within(kBound, "the kept requests stored once the worker came round", [&] { return StoredRows() == 5; }));
  manager->Stop();
  EXPECT_EQ(manager->lost_at_stop(), 0u);
  EXPECT_EQ(StoredRows(), 5);
  EXPECT_EQ(uploader_->calls.load(), 0);
}

}  // namespace
