#include "marlet_sdk/src/report/transport/transport_mgr.h"

#include <algorithm>
#include <string>

#include "marlet_sdk/src/report/log/marlet_logger.h"
#include "marlet_sdk/src/report/marlet_config.h"
#include "marlet_sdk/src/report/utils/marletutils.h"
#include "platform/process.h"

namespace {

constexpr auto kPassPause = std::chrono::milliseconds(300);
// While stopping, passes wait this long for an outcome rather than spin.
constexpr auto kStoppingPause = std::chrono::milliseconds(20);
constexpr auto kLoadInterval = std::chrono::seconds(5);
constexpr uint32_t kRetriesInProcess = 3;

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

void TransportMgr::Stop(std::chrono::steady_clock::time_point idle_by) {
  std::lock_guard lock(stop_lock_);
  if (stopped || !ever_started_) return;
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
  const MarletConfig config = Marlet::KeptConfig();
  if (config.use_db != 0) {
    auto store = std::make_shared<RequestStorage>(options_.now_seconds);
    if (store->Init(config.db_dir, config))
      storage = std::move(store);
    else
      TRANSPORT_LOG(3, "TransportMgr::InitDB") << "Storage init failed";
  }
  has_storage_.store(storage != nullptr);
  {
    std::lock_guard lock(init_mutex_);
    initialized.store(true);
  }
  init_signal_.notify_all();
}

void TransportMgr::TakeNewRequests(int running) {
  std::vector<RequestPtr> taken;
  {
    std::lock_guard lock(intake_lock);
    taken.swap(new_requests);
  }
  for (auto& request : taken) {
    if (storage) {
      int64_t id = 0;
      request->id = storage->RecordRequest(request, running, id) ? id : 0;
    }
    pending.push_back(std::move(request));
  }
}

void TransportMgr::LoadStoredRequests() {
  if (!storage) return;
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
  storage->LoadPendingRequests(pending);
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
    if (!storage) {
      // Without a store they cannot wait for a later run: counted, as at stop.
      lost_at_stop_.fetch_add(batch->requests.size());
      TRANSPORT_LOG(3, "TransportMgr::RecordKept") << "kept requests not saved: "
                                                   << static_cast<uint64_t>(batch->requests.size());
    } else if (storage->RecordRequests(batch->requests, 0)) {
      stored = batch->requests.size();
    } else {
      // A write that failed (another process holds the file, a full disk) is tried again
      // row by row with the other requests that have no row yet; at stop what still fails
      // is counted.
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
  if (!storage) return;
  // A request that could not be recorded (full disk, locked file) keeps id 0 until a
  // later pass records it; in flight it is the socket worker's, so only pending ones.
  for (auto& request : pending) {
    if (request->id != 0) continue;
    int64_t id = 0;
    if (storage->RecordRequest(request, 1, id)) request->id = id;
  }
  for (auto it = unsaved_.begin(); it != unsaved_.end();) {
    int64_t id = 0;
    if (storage->RecordRequest(*it, 0, id)) {
      it = unsaved_.erase(it);
    } else {
      ++it;
    }
  }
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
  if (succeeded_.empty() || !storage) return;
  // A write that fails leaves the rows; they are sent again by a later run, as a success
  // whose outcome came too late is.
  storage->DeleteRequests(succeeded_);
  succeeded_.clear();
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
    if (storage) {
      if (request->id != 0) {
        storage->UpdateRequest(request);
      } else {
        int64_t id = 0;
        if (storage->RecordRequest(request, 1, id)) request->id = id;
      }
    }
    // Logged before it goes out again: once queued, a socket worker owns its count.
    utils::LogRequest("Request_Failed", request);
    Dispatch(request);
    return;
  } else {
    // Back to the store's back-off; without a store the request ends here.
    RemoveInFlight(request);
    if (storage) {
      if (request->id != 0) {
        storage->UpdateFailedRequest(request);
      } else {
        int64_t id = 0;
        if (storage->RecordRequest(request, 0, id))
          request->id = id;
        else
          unsaved_.push_back(request);
      }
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
  {
    std::lock_guard lock(intake_lock);
    late.swap(new_requests);
    intake_closed_ = true;
  }
  RecordKept();
  // Rows of requests in hand keep running 1 (the next first opener clears it); what has
  // no row yet is recorded as waiting.
  std::vector<RequestPtr> unsaved;
  for (auto* list : {&pending, &in_flight})
    for (auto& request : *list)
      if (request->id == 0) unsaved.push_back(request);
  unsaved.insert(unsaved.end(), unsaved_.begin(), unsaved_.end());
  unsaved.insert(unsaved.end(), late.begin(), late.end());
  unsaved_.clear();
  size_t lost = 0;
  for (auto& request : unsaved) {
    int64_t id = 0;
    if (storage && storage->RecordRequest(request, 0, id))
      request->id = id;
    else
      ++lost;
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
