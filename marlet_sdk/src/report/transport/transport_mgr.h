// The report transport: one transport worker that records every new request in the
// request store, keeps at most as many requests in flight as the socket pool has
// workers, and reacts to each outcome (a success deletes the row, with the pass's other
// successes in one write; a failure is retried
// at once up to the third attempt, then handed back to the store, from which due rows
// are reloaded every five seconds, or as fast as they go out while loads come back full
// and none fails). Stop gives work in flight a bounded time, stops the pool, settles the
// outcomes that arrived meanwhile and saves what is left.
//
// Threads: callers of Enqueue take only the intake lock; the transport worker owns the
// lists and every store operation; socket workers run uploads and post outcomes under the
// task lock; Start and Stop come from one controlling thread (Stop is also safe twice, or
// from several threads). A manager is started once; Stop of one never started returns at
// once. Every row exists (written with synchronous=FULL) before its first send, so a
// killed process loses nothing that was stored. A store that another process holds costs
// a pass one wait (its other writes are left to the next pass, new requests are sent
// without a row meanwhile) and a stop two seconds in all. A store that could not be opened
// at start is tried again once a second while the run lasts (without a wait) and once more
// at the final save, within the stop's bound; until then requests are sent from memory and
// those that fail their tries wait in memory for it. Every request that ends neither sent
// nor stored is counted in lost_at_stop.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "marlet_sdk/src/report/storage/request_storage.h"
#include "marlet_sdk/src/report/transport/marlet_request.h"
#include "marlet_sdk/src/report/transport/socket_pool.h"

struct TransportOptions {
  // Sizes the socket pool (2, 3 or 4 workers).
  unsigned processor_count = std::thread::hardware_concurrency();
  // The clock of the five-second store loads; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // Seconds since 1970 for the store; the system clock when empty.
  std::function<int64_t()> now_seconds;
  // Tests: every request dispatched uses this uploader.
  std::shared_ptr<MarletUploader> uploader;
  // Tests: runs in Stop once the worker and the pool have ended, before the final save.
  std::function<void()> before_final_save;
  // Tests: runs at the start of every pass of the worker (a slow disk, a busy machine).
  std::function<void()> before_pass;
};

class TransportMgr {
 public:
  static TransportMgr& GetInstance();

  explicit TransportMgr(TransportOptions options = {});
  ~TransportMgr();
  TransportMgr(const TransportMgr&) = delete;
  TransportMgr& operator=(const TransportMgr&) = delete;

  // Starts the worker and the pool; returns once the store is open (or known unusable).
  void Start();
  // Waits for the work in hand at most the configured stop wait, and not past `idle_by`
  // (a caller with an exit bound of its own); what is not done by then stays stored. A
  // store held by another process is waited for two seconds in all from the first Keep or
  // Stop; what could not be stored by then is counted (lost_at_stop) and logged in one line.
  void Stop(std::chrono::steady_clock::time_point idle_by = std::chrono::steady_clock::time_point::max());

  // Intake: the request joins new_requests and wakes the worker, which takes it at once.
  void Enqueue(std::shared_ptr<MarletRequest> request);
  // Requests that are not to be sent by this process: stored as waiting (running 0), all
  // in one transaction on the worker, for a later run to load and send. Never dispatched
  // here, nor are other stored rows from then on (no more loads from the store). The
  // caller is on its way out: from this call on, the store waits for another process that
  // holds it two seconds in all (as from Stop). Returns once that write is
  // done, or once that bound has passed with the worker not yet at it: how many are stored
  // now (all or none). Those not stored are written again on later passes or at the final
  // save (counted as lost if that fails too); handed in after the final save, or to a
  // manager never started, they are counted as lost at once. Not to be called from the
  // worker.
  size_t Keep(std::vector<std::shared_ptr<MarletRequest>> requests);
  // Requests that end neither sent nor stored: what Stop could not store (no store, or a
  // write that failed), what failed its tries in a run with the store switched off, and
  // what was handed in after the final save.
  size_t lost_at_stop() const { return lost_at_stop_.load(); }
  // Why the store could not be opened at start (the SQLite error text and the file), once:
  // later calls, and calls when it opened, return "". Set before Start returns.
  std::string TakeStoreOpenError();

  // Outcomes, from socket workers.
  void PostSuccess(const std::shared_ptr<MarletRequest>& request);
  void PostFailure(const std::shared_ptr<MarletRequest>& request);

  // Set by Start, cleared as Stop begins; exchanges begun once it is clear use short waits.
  const std::atomic<bool>& started_flag() const { return started; }
  int socket_worker_count() const { return socket_worker_count_; }

  // Observation for tests and diagnostics (updated by the worker after each pass).
  size_t pending_count() const { return pending_size_.load(); }
  size_t in_flight_count() const { return in_flight_size_.load(); }
  uint64_t passes() const { return passes_.load(); }
  bool worker_ended() const { return worker_ended_.load(); }
  bool has_storage() const { return has_storage_.load(); }
  // Tries to open the store so far (1 when it opened at start).
  uint64_t store_open_tries() const { return store_open_tries_.load(); }
  // Write transactions of the store so far (each one a flush of the disk).
  uint64_t store_writes() const { return store_writes_.load(); }

 private:
  using RequestPtr = std::shared_ptr<MarletRequest>;

  void WorkerLoop();
  void InitDB();
  // One try at opening the store still closed; true once it is open.
  bool OpenStore();
  // While running: a store that could not be opened is tried again, at most once a
  // second, without waiting for another process that holds it.
  void RetryStore();
  void TakeNewRequests(int running);
  void LoadStoredRequests();
  void RecordUnsaved();
  void RecordKept();
  void Dispatch(const RequestPtr& request);
  void RunTasks(bool final_drain);
  void DeleteSucceeded();
  void OnRequestSucceeded(const RequestPtr& request);
  void OnRequestFailed(const RequestPtr& request, bool final_drain);
  void RemoveInFlight(const RequestPtr& request);
  void SaveAtStop();
  void Publish();
  void Wake();
  // Waits for a store held by another process end by `by` (or earlier, if set so before).
  void BoundStoreWaits(std::chrono::steady_clock::time_point by);
  // A store to write to, not found held by another process in this pass (while stopping:
  // since the stop began): each write would wait for it again.
  bool StoreWritable() const;
  // Notes a write that failed because the store was held; returns `ok`.
  bool Wrote(bool ok);

  const TransportOptions options_;
  const int socket_worker_count_;

  std::atomic<bool> initialized{false};
  bool stopped = false;  // guarded by stop_lock_
  std::atomic<bool> started{false};
  std::atomic<bool> stop_requested{false};
  // Set by the first Keep: the process is on its way out, and loads from the store end.
  std::atomic<bool> keeping_{false};
  bool ever_started_ = false;  // guarded by stop_lock_

  std::mutex init_mutex_;
  std::condition_variable init_signal_;
  std::mutex idle_mutex_;
  std::condition_variable idle_signal_;
  bool idle_ = false;  // guarded by idle_mutex_
  std::mutex wake_mutex_;
  std::condition_variable wake_signal_;
  bool wake_ = false;  // guarded by wake_mutex_
  std::mutex stop_lock_;

  std::thread worker;
  std::mutex task_lock;
  std::mutex intake_lock;
  std::vector<std::function<void(bool)>> tasks;  // guarded by task_lock
  std::vector<RequestPtr> new_requests;          // guarded by intake_lock
  // One Keep call's requests and its outcome; `done` and `stored` guarded by keep_mutex_.
  struct KeptBatch {
    std::vector<RequestPtr> requests;
    bool done = false;
    size_t stored = 0;
  };
  std::vector<std::shared_ptr<KeptBatch>> kept_;  // guarded by intake_lock
  std::mutex keep_mutex_;
  std::condition_variable keep_signal_;
  bool intake_closed_ = false;                   // guarded by intake_lock; set by the final save
  std::vector<RequestPtr> pending;               // worker only (Stop once it is joined)
  std::vector<RequestPtr> in_flight;             // worker only (Stop once it is joined)
  // Rows of requests sent in this pass, deleted together at its end.
  std::vector<int64_t> succeeded_;               // worker only (Stop once it is joined)
  // Handed back to a store that could not record them: recorded again on later passes.
  std::vector<RequestPtr> unsaved_;              // worker only (Stop once it is joined)
  // When the store's waits for another process end (steady-clock ticks); set by the first
  // Keep or Stop, read by the store while it waits. Declared before the store it outlives.
  std::atomic<std::chrono::steady_clock::rep> store_give_up_{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  std::shared_ptr<RequestStorage> storage;       // worker only (Stop once it is joined)
  // The store while it could not be opened yet (use_db on), tried again until it opens.
  std::shared_ptr<RequestStorage> closed_store_;  // worker only (Stop once it is joined)
  MarletConfig store_config_;                     // worker only (Stop once it is joined)
  std::chrono::steady_clock::time_point next_open_try_{};  // worker only
  std::mutex store_error_mutex_;
  std::string store_error_;                       // guarded by store_error_mutex_
  bool store_held_ = false;                      // worker only (Stop once it is joined)
  std::chrono::steady_clock::time_point last_load_{};
  bool load_clock_started_ = false;
  // The last load filled its batch and nothing failed since: the store holds a backlog
  // (events kept by an earlier run), so the next load need not wait its five seconds.
  bool backlog_ = false;

  SocketPool pool_;

  std::atomic<size_t> pending_size_{0};
  std::atomic<size_t> in_flight_size_{0};
  std::atomic<uint64_t> passes_{0};
  std::atomic<bool> worker_ended_{false};
  std::atomic<bool> has_storage_{false};
  std::atomic<uint64_t> store_open_tries_{0};
  std::atomic<uint64_t> store_writes_{0};
  std::atomic<size_t> lost_at_stop_{0};
};
