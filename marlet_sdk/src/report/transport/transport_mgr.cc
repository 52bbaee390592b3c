#include "marlet_sdk/src/report/transport/transport_mgr.h"

#include <algorithm>
#include <string>
#include <utility>

#include "marlet_sdk/src/report/log/marlet_logger.h"
#include "marlet_sdk/src/report/marlet_config.h"
#include "marlet_sdk/src/report/utils/marletutils.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

constexpr auto kPassPause = std::chrono::milliseconds(300);
// While stopping, passes wait this long for an outcome rather than spin.
constexpr auto kStoppingPause = std::chrono::milliseconds(20);
constexpr auto kLoadInterval = std::chrono::seconds(5);
constexpr uint32_t kRetriesInProcess = 3;
// A stop's store work, counted from the first Keep or Stop, waits this long in all for a
// store that another process holds; what it could not write by then is counted as lost.
constexpr auto kStopStoreBound = std::chrono::seconds(2);
// Keep waits this long past that bound for a worker still busy with other work.
constexpr auto kKeepSettleSlack = std::chrono::milliseconds(500);
// A store that could not be opened is tried again this often while the run lasts.
constexpr auto kReopenInterval = std::chrono::seconds(1);

#define TRANSPORT_LOG(level, function) \
  ::Marlet::LogStream(level, __FILE__, function, __LINE__, static_cast<int>(::platform::CurrentThreadId()))

}  // namespace

TransportMgr& TransportMgr::GetInstance() {
  // Destroyed at exit, which stops it (at once when it never started).
  static TransportMgr instance;
  return instance;
}

TransportMgr::TransportMgr(TransportOptions options)
    : options_(std::move(options)),
      socket_worker_count_(Marlet::SocketPoolSize(options_.processor_count)),
      pool_(socket_worker_count_) {}

TransportMgr::~TransportMgr() {
  Stop();
  pool_.Stop();
}

void TransportMgr::Start() {
  {
    std::lock_guard lock(stop_lock_);
    if (ever_started_) return;  // once per manager; a stopped one stays stopped
    ever_started_ = true;
  }
  started.store(true);
  worker = std::thread(&TransportMgr::WorkerLoop, this);
  pool_.Start();
  std::unique_lock lock(init_mutex_);
  init_signal_.wait(lock, [this] { return initialized.load(); });
}

void TransportMgr::BoundStoreWaits(std::chrono::steady_clock::time_point by) {
  const auto ticks = by.time_since_epoch().count();
  auto current = store_give_up_.load();
  while (ticks < current && !store_give_up_.compare_exchange_weak(current, ticks)) {
  }
}

void TransportMgr::Stop(std::chrono::steady_clock::time_point idle_by) {
  std::lock_guard lock(stop_lock_);
  if (stopped || !ever_started_) return;
  BoundStoreWaits(std::chrono::steady_clock::now() + kStopStoreBound);
  started.store(false);
  Wake();
  const int wait_ms = std::max<int32_t>(0, Marlet::KeptConfig().stop_wait_ms);
  const auto until = std::min(std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms), idle_by);
  {
    std::unique_lock idle(idle_mutex_);
    idle_signal_.wait_until(idle, until, [this] { return idle_; });
  }
  stop_requested.store(true);
  Wake();
  if (worker.joinable()) worker.join();
  // An upload begun before stop keeps its long waits (10 s at most), one begun after it
  // its short ones; their outcomes are settled below, so a send that succeeded meanwhile
  // deletes its row instead of being sent again by a later run.
  pool_.Stop();
  // The end gets one more try of a store that was held: the other writer may be done.
  store_held_ = false;
  RunTasks(true);
  if (options_.before_final_save) options_.before_final_save();
  SaveAtStop();
  Publish();
  stopped = true;
}

void TransportMgr::Enqueue(std::shared_ptr<MarletRequest> request) {
  if (!request) return;
  {
    std::lock_guard lock(intake_lock);
    if (intake_closed_) {
      // After the final save nothing takes it: counted, never left in a list nobody reads.
      lost_at_stop_.fetch_add(1);
      TRANSPORT_LOG(3, "TransportMgr::Enqueue") << "request handed in after stop, lost: " << request->event_code;
      return;
    }
    // Handed in before stop: its first exchange keeps the long waits even when it can only
    // begin once stop has, so an event the collector is answering is not cut off and sent
    // again.
    request->handed_in_running = started.load();
    new_requests.push_back(std::move(request));
  }
  // At once rather than on the next pass: events handed in just before stop are then
  // under way before it.
  Wake();
}

size_t TransportMgr::Keep(std::vector<std::shared_ptr<MarletRequest>> requests) {
  if (requests.empty()) return 0;
  // A process keeps events on its way out: from here its store work has the stop's bound,
  // and what waits in the store stays there for the later run.
  keeping_.store(true);
  const auto give_up = std::chrono::steady_clock::now() + kStopStoreBound;
  BoundStoreWaits(give_up);
  auto batch = std::make_shared<KeptBatch>();
  batch->requests = std::move(requests);
  bool taken = false;
  {
    std::lock_guard lock(intake_lock);
    // Only a worker that ran (or the final save after it) ever settles a batch.
    if (!intake_closed_ && initialized.load()) {
      kept_.push_back(batch);
      taken = true;
    }
  }
  if (!taken) {
    lost_at_stop_.fetch_add(batch->requests.size());
    TRANSPORT_LOG(3, "TransportMgr::Keep") << "requests kept after stop, lost: "
                                           << static_cast<uint64_t>(batch->requests.size());
    return 0;
  }
  Wake();
  // The caller says "kept" only for rows that exist.
  std::unique_lock lock(keep_mutex_);
  if (keep_signal_.wait_until(lock, give_up + kKeepSettleSlack, [&] { return batch->done; })) return batch->stored;
  lock.unlock();
  {
    // A worker still on other work: the batch stays queued for it (a later pass or the
    // final save writes it, or counts it as lost), and the caller is not held.
    std::lock_guard intake(intake_lock);
    if (std::find(kept_.begin(), kept_.end(), batch) != kept_.end()) return 0;
  }
  // Taken: its one write is under way, and a held store ends it by the bound.
  lock.lock();
  keep_signal_.wait(lock, [&] { return batch->done; });
  return batch->stored;
}

void TransportMgr::PostSuccess(const std::shared_ptr<MarletRequest>& request) {
  {
    std::lock_guard lock(task_lock);
    tasks.push_back([this, request](bool) { OnRequestSucceeded(request); });
  }
  Wake();
}

void TransportMgr::PostFailure(const std::shared_ptr<MarletRequest>& request) {
  {
    std::lock_guard lock(task_lock);
    tasks.push_back([this, request](bool final_drain) { OnRequestFailed(request, final_drain); });
  }
  Wake();
}

void TransportMgr::Wake() {
  {
    std::lock_guard lock(wake_mutex_);
    wake_ = true;
  }
  wake_signal_.notify_one();
}

void TransportMgr::WorkerLoop() {
  InitDB();
  for (;;) {
    if (options_.before_pass) options_.before_pass();
    // Running, every pass tries the store once more; stopping, a held store is left
    // alone until the final save.
    if (started.load()) store_held_ = false;
    if (started.load()) RetryStore();
    RunTasks(false);
    if (started.load()) {
      TakeNewRequests(1);
      LoadStoredRequests();
    }
    RecordUnsaved();
    RecordKept();
    while (!pending.empty() && in_flight.size() < static_cast<size_t>(socket_worker_count_)) {
      RequestPtr next = pending.front();
      pending.erase(pending.begin());
      in_flight.push_back(next);
      Dispatch(next);
    }
    Publish();
    passes_.fetch_add(1);
    const bool running = started.load();
    if (!running) {
      TakeNewRequests(1);
      Publish();
      if (pending.empty() && in_flight.empty()) {
        {
          std::lock_guard idle(idle_mutex_);
          idle_ = true;
        }
        idle_signal_.notify_all();
        break;
      }
    }
    if (stop_requested.load()) break;
    std::unique_lock lock(wake_mutex_);
    wake_signal_.wait_for(lock, running ? kPassPause : kStoppingPause, [this] { return wake_; });
    wake_ = false;
  }
  worker_ended_.store(true);
}

void TransportMgr::InitDB() {
  store_config_ = Marlet::KeptConfig();
  if (store_config_.use_db != 0) {
    closed_store_ = std::make_shared<RequestStorage>(options_.now_seconds);
    closed_store_->SetGiveUpTime(&store_give_up_);
    if (!OpenStore()) {
      TRANSPORT_LOG(3, "TransportMgr::InitDB") << "Storage init failed";
      std::lock_guard lock(store_error_mutex_);
      store_error_ = closed_store_->open_error() + " (" + platform::WideToUtf8(closed_store_->path()) + ")";
      // Tried again every second: its lines once are enough.
      closed_store_->SetOpenErrorsLogged(false);
      next_open_try_ = (options_.steady_now ? options_.steady_now() : std::chrono::steady_clock::now()) + kReopenInterval;
    }
  }
  has_storage_.store(storage != nullptr);
  {
    std::lock_guard lock(init_mutex_);
    initialized.store(true);
  }
  init_signal_.notify_all();
}

bool TransportMgr::OpenStore() {
  if (!closed_store_) return storage != nullptr;
  store_open_tries_.fetch_add(1);
  if (!closed_store_->Init(store_config_.db_dir, store_config_)) return false;
  storage = std::move(closed_store_);
  storage->SetBusyWait(std::chrono::milliseconds(RequestStorage::kBusyTimeoutMs));
  storage->SetOpenErrorsLogged(true);
  has_storage_.store(true);
  if (store_open_tries_.load() > 1)
    TRANSPORT_LOG(3, "TransportMgr::OpenStore") << "Storage opened at try " << store_open_tries_.load();
  return true;
}

void TransportMgr::RetryStore() {
  if (!closed_store_) return;
  const auto now = options_.steady_now ? options_.steady_now() : std::chrono::steady_clock::now();
  if (now < next_open_try_) return;
  next_open_try_ = now + kReopenInterval;
  // A pass never waits for the other process: the requests in hand go on without a row.
  closed_store_->SetBusyWait(std::chrono::milliseconds(0));
  OpenStore();
}

std::string TransportMgr::TakeStoreOpenError() {
  std::lock_guard lock(store_error_mutex_);
  return std::exchange(store_error_, {});
}

void TransportMgr::TakeNewRequests(int running) {
  std::vector<RequestPtr> taken;
  {
    std::lock_guard lock(intake_lock);
    taken.swap(new_requests);
  }
  if (taken.empty()) return;
  // One write for all: a store held by another process is then waited for once, not once
  // a request. What it could not record keeps id 0 and is sent all the same.
  if (StoreWritable()) Wrote(storage->RecordRequests(taken, running));
  for (auto& request : taken) pending.push_back(std::move(request));
}

bool TransportMgr::StoreWritable() const { return storage && !store_held_; }

bool TransportMgr::Wrote(bool ok) {
  if (!ok && storage->held()) store_held_ = true;
  return ok;
}

void TransportMgr::LoadStoredRequests() {
  // Once events are kept, a load would hand rows just stored as waiting (kept ones among
  // them) to this process's last moments, marked in hand, instead of to the later run.
  if (!StoreWritable() || keeping_.load()) return;
  const auto now = options_.steady_now ? options_.steady_now() : std::chrono::steady_clock::now();
  if (!load_clock_started_) {
    load_clock_started_ = true;
    last_load_ = now;
  }
  const size_t free_slots = static_cast<size_t>(socket_worker_count_) - std::min(in_flight.size(), size_t(socket_worker_count_));
  if (backlog_) {
    // The rows loaded last go out before more are loaded.
    if (pending.size() >= free_slots) return;
  } else {
    if (now - last_load_ < kLoadInterval) return;
    last_load_ = now;
    if (pending.size() >= free_slots) return;
  }
  last_load_ = now;
  const size_t before = pending.size();
  Wrote(storage->LoadPendingRequests(pending));
  backlog_ = pending.size() - before >= RequestStorage::kLoadBatch;
}

void TransportMgr::RecordKept() {
  std::vector<std::shared_ptr<KeptBatch>> batches;
  {
    std::lock_guard lock(intake_lock);
    batches.swap(kept_);
  }
  for (auto& batch : batches) {
    size_t stored = 0;
    if (!storage && closed_store_) {
      // The store may open on a later pass or at the final save.
      unsaved_.insert(unsaved_.end(), batch->requests.begin(), batch->requests.end());
    } else if (!storage) {
      // Without a store they cannot wait for a later run: counted, as at stop.
      lost_at_stop_.fetch_add(batch->requests.size());
      TRANSPORT_LOG(3, "TransportMgr::RecordKept") << "kept requests not saved: "
                                                   << static_cast<uint64_t>(batch->requests.size());
    } else if (StoreWritable() && Wrote(storage->RecordRequests(batch->requests, 0))) {
      stored = batch->requests.size();
    } else {
      // Not written (another process holds the file, a full disk): tried again with the
      // other requests that have no row yet; at stop what still fails is counted.
      unsaved_.insert(unsaved_.end(), batch->requests.begin(), batch->requests.end());
    }
    {
      std::lock_guard lock(keep_mutex_);
      batch->stored = stored;
      batch->done = true;
    }
    keep_signal_.notify_all();
  }
}

void TransportMgr::RecordUnsaved() {
  // Stopping, they wait for the final save: its one write is bounded, a write a pass
  // would not be.
  if (!started.load()) return;
  // A request that could not be recorded (full disk, locked file) keeps id 0 until a
  // later pass records it; in flight it is the socket worker's, so only pending ones.
  std::vector<RequestPtr> rowless;
  for (auto& request : pending)
    if (request->id == 0) rowless.push_back(request);
  if (!rowless.empty() && StoreWritable()) Wrote(storage->RecordRequests(rowless, 1));
  if (!unsaved_.empty() && StoreWritable() && Wrote(storage->RecordRequests(unsaved_, 0))) unsaved_.clear();
}

void TransportMgr::Dispatch(const RequestPtr& request) {
  request->transport = this;
  if (options_.uploader) request->uploader = options_.uploader;
  pool_.Post([request] { request->Run(); });
}

void TransportMgr::RunTasks(bool final_drain) {
  std::vector<std::function<void(bool)>> taken;
  {
    std::lock_guard lock(task_lock);
    taken.swap(tasks);
  }
  for (auto& task : taken) task(final_drain);
  DeleteSucceeded();
}

void TransportMgr::DeleteSucceeded() {
  if (succeeded_.empty() || !StoreWritable()) return;
  // A store held elsewhere: tried again on a later pass and at stop. Any other failure
  // leaves the rows, to be sent again by a later run, as a success whose outcome came too
  // late is.
  if (Wrote(storage->DeleteRequests(succeeded_)) || !store_held_) succeeded_.clear();
}

void TransportMgr::OnRequestSucceeded(const RequestPtr& request) {
  // Deleted with the pass's other successes, in one write: a write costs the disk a
  // flush, and at one a success the flushes set the pace of a backlog's sending.
  if (storage && request->id != 0) succeeded_.push_back(request->id);
  RemoveInFlight(request);
  Publish();
  utils::LogRequest("Request_Succeed", request);
}

void TransportMgr::OnRequestFailed(const RequestPtr& request, bool final_drain) {
  // A collector that refuses is not asked again faster than every five seconds.
  backlog_ = false;
  request->params["report_count"] = std::to_string(request->report_count);
  request->BuildPackage();
  if (request->report_count < kRetriesInProcess && !final_drain) {
    if (StoreWritable()) {
      if (request->id != 0) {
        Wrote(storage->UpdateRequest(request));
      } else {
        int64_t id = 0;
        if (Wrote(storage->RecordRequest(request, 1, id))) request->id = id;
      }
    }
    // Logged before it goes out again: once queued, a socket worker owns its count.
    utils::LogRequest("Request_Failed", request);
    Dispatch(request);
    return;
  } else {
    // Back to the store's back-off.
    RemoveInFlight(request);
    // A held store leaves a row marked in hand, cleared by the next first opener.
    if (storage) {
      if (request->id != 0) {
        if (StoreWritable()) Wrote(storage->UpdateFailedRequest(request));
      } else {
        int64_t id = 0;
        if (StoreWritable() && Wrote(storage->RecordRequest(request, 0, id)))
          request->id = id;
        else
          unsaved_.push_back(request);
      }
    } else if (closed_store_) {
      // A store that could not be opened yet: it waits in memory for the store to open.
      unsaved_.push_back(request);
    } else {
      // The store switched off: the request ends here, and is counted.
      lost_at_stop_.fetch_add(1);
      TRANSPORT_LOG(3, "TransportMgr::OnRequestFailed") << "request dropped without a store: " << request->event_code;
    }
    Publish();
  }
  utils::LogRequest("Request_Failed", request);
}

void TransportMgr::RemoveInFlight(const RequestPtr& request) {
  // By identity: requests without a row all have id 0.
  auto it = std::find(in_flight.begin(), in_flight.end(), request);
  if (it != in_flight.end()) in_flight.erase(it);
}

void TransportMgr::SaveAtStop() {
  std::vector<RequestPtr> late;
  std::vector<std::shared_ptr<KeptBatch>> batches;
  {
    std::lock_guard lock(intake_lock);
    late.swap(new_requests);
    batches.swap(kept_);
    intake_closed_ = true;
  }
  // Rows of requests in hand keep running 1 (the next first opener clears it); what has
  // no row yet is recorded as waiting, all in one write: a store held by another process
  // costs the stop what is left of its bound once, and what it could not take is counted.
  std::vector<RequestPtr> unsaved;
  for (auto* list : {&pending, &in_flight})
    for (auto& request : *list)
      if (request->id == 0) unsaved.push_back(request);
  unsaved.insert(unsaved.end(), unsaved_.begin(), unsaved_.end());
  unsaved_.clear();
  for (const auto& batch : batches) unsaved.insert(unsaved.end(), batch->requests.begin(), batch->requests.end());
  unsaved.insert(unsaved.end(), late.begin(), late.end());
  // A store that never opened gets its last try here, within what is left of the stop's
  // bound (the give-up time ends its waits).
  if (!unsaved.empty() && !storage && closed_store_) {
    closed_store_->SetBusyWait(std::chrono::milliseconds(RequestStorage::kBusyTimeoutMs));
    OpenStore();
  }
  const bool saved = unsaved.empty() || (StoreWritable() && Wrote(storage->RecordRequests(unsaved, 0)));
  const size_t lost = saved ? 0 : unsaved.size();
  for (const auto& batch : batches) {
    {
      std::lock_guard lock(keep_mutex_);
      batch->stored = saved ? batch->requests.size() : 0;
      batch->done = true;
    }
    keep_signal_.notify_all();
  }
  if (lost) {
    lost_at_stop_.fetch_add(lost);
    TRANSPORT_LOG(3, "TransportMgr::Stop") << "requests not saved at stop: " << static_cast<uint64_t>(lost);
  }
}

void TransportMgr::Publish() {
  if (storage) store_writes_.store(storage->writes());
  pending_size_.store(pending.size());
  in_flight_size_.store(in_flight.size());
}
