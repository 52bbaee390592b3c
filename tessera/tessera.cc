/*
 * Runs the downloader's front object and its small helpers. start() checks the URL and target path
 * and waits for any earlier task to end. It then copies the stored Options into a per-task copy
 * with a fresh cancel event and hands that copy to a new EntryHandler's async_start. stop, pause
 * and resume act on that task. Impl's mutex guards the task pointer, while the task's atomic state
 * moves between IDLE, DOWNLOADING and PAUSED. A start refused up front creates no task and reports
 * its code through reject.
 */
#include "tessera/tessera.h"

#include "tessera/curl_util.h"
#include "tessera/entry_handler.h"
#include "tessera/target_file.h"

namespace tessera {

namespace {
const char* const kResultNames[] = {
    "SUCCESSED",
    "UNKNOWN_ERROR",
    "INVALID_URL",
    "INVALID_INDEX_FORMAT",
    "INVALID_TARGET_FILE_PATH",
    "INVALID_THREAD_NUM",
    "INVALID_HASH_POLICY",
    "INVALID_SLICE_POLICY",
    "INVALID_NETWORK_CONN_TIMEOUT",
    "INVALID_NETWORK_READ_TIMEOUT",
    "INVALID_FETCH_FILE_INFO_RETRY_TIMES",
    "ALREADY_DOWNLOADING",
    "CANCELED",
    "RENAME_TMP_FILE_FAILED",
    "OPEN_INDEX_FILE_FAILED",
    "TMP_FILE_EXPIRED",
    "INIT_CURL_FAILED",
    "INIT_CURL_MULTI_FAILED",
    "SET_CURL_OPTION_FAILED",
    "ADD_CURL_HANDLE_FAILED",
    "CREATE_TARGET_FILE_FAILED",
    "CREATE_TMP_FILE_FAILED",
    "OPEN_TMP_FILE_FAILED",
    "URL_DIFFERENT",
    "TMP_FILE_SIZE_ERROR",
    "TMP_FILE_CANNOT_RW",
    "FLUSH_TMP_FILE_FAILED",
    "UPDATE_INDEX_FILE_FAILED",
    "SLICE_DOWNLOAD_FAILED",
    "HASH_VERIFY_NOT_PASS",
    "CALCULATE_HASH_FAILED",
    "FETCH_FILE_INFO_FAILED",
    "REDIRECT_URL_DIFFERENT",
    "NOT_CLEARLY_RESULT",
};
// The table must list exactly the 34 Result codes in enum order, and result_name's bound of 34 has
// to change along with it.
static_assert(sizeof(kResultNames) / sizeof(kResultNames[0]) == 34);

// A refusal reports the way a real run does: the functor is called on a std::async thread, and the
// code becomes the future's value. Because the state comes from std::async, dropping the last copy
// of the future waits for that thread.
std::shared_future<Result> reject(Result code, ResultFunctor fn) {
  return std::async(std::launch::async,
                    [code, fn = std::move(fn)] {
                      if (fn) fn(code);
                      return code;
                    })
      .share();
}

std::string trim_blanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}
}  // namespace

const char* result_name(int32_t result) {
  if (result < 0 || result >= 34) return "UNKNOWN";
  return kResultNames[result];
}

void Event::set() {
  std::lock_guard<std::mutex> guard(mutex_);
  set_ = true;
  cond_.notify_all();
}

void Event::reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  set_ = false;
  cond_.notify_all();
}

bool Event::is_set() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return set_;
}

bool Event::wait(int64_t milliseconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // A negative timeout is taken as 0, so the call only checks the flag. The predicate keeps
  // spurious wakeups and reset() from ending the wait early.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
  cond_.wait_until(lock, deadline, [this] { return set_; });
  return set_;
}

bool Options::cancel_requested() const {
  return (user_cancel_event && user_cancel_event->is_set()) || (stop_event && stop_event->is_set());
}

struct Tessera::Impl {
  Options options;
  std::shared_ptr<EntryHandler> task;
  mutable std::mutex mutex;  // guards `task`
};

Tessera::Tessera() : impl_(std::make_unique<Impl>()) { ensure_curl_global_init(); }

Tessera::~Tessera() {
  // The task is moved out under the lock and released after it, so its teardown does not hold the
  // mutex that stop() and state() need.
  std::shared_ptr<EntryHandler> task;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    task = std::move(impl_->task);
  }
  task.reset();  // waits for a run still going
}

std::shared_future<Result> Tessera::start(const std::string& url, const std::wstring& target_file_path,
                                          ResultFunctor result_functor, ProgressFunctor progress_functor,
                                          SpeedFunctor speed_functor) {
  std::shared_ptr<EntryHandler> previous;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    if (impl_->task && impl_->task->state.load() != IDLE) return reject(ALREADY_DOWNLOADING, std::move(result_functor));
    previous = impl_->task;
  }
  if (url.empty()) return reject(INVALID_URL, std::move(result_functor));
  std::wstring absolute;
  if (!validate_target_path(target_file_path, absolute)) return reject(INVALID_TARGET_FILE_PATH, std::move(result_functor));

  // A stopped run may still be writing its caches and index: let it end before the next one
  // touches the same files.
  if (previous) previous->wait();

  std::lock_guard<std::mutex> guard(impl_->mutex);
  // Another start may have replaced the task while the lock was dropped. Its state is then checked
  // again, and it is waited for, this time with the mutex held.
  if (impl_->task != previous) {
    if (impl_->task && impl_->task->state.load() != IDLE) return reject(ALREADY_DOWNLOADING, std::move(result_functor));
    previous = impl_->task;
    if (previous) previous->wait();
  }
  Options& o = impl_->options;
  o.url = trim_blanks(url);
  o.target_file_path = absolute;
  o.result_functor = std::move(result_functor);
  o.progress_functor = std::move(progress_functor);
  o.speed_functor = std::move(speed_functor);

  auto task_options = std::make_shared<Options>(o);
  // The default event in Options starts set, which cancel_requested() would read as a cancel at
  // once, so the run gets an unset event of its own.
  task_options->user_cancel_event = std::make_shared<Event>(false);
  impl_->task.reset();
  auto task = std::make_shared<EntryHandler>();
  // The state is DOWNLOADING before the task is published, so a start racing in behind sees it
  // running and gets ALREADY_DOWNLOADING.
  task->state = DOWNLOADING;
  impl_->task = task;
  return task->async_start(std::move(task_options));
}

void Tessera::stop() {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  // Only asks the task to stop; it does not wait for the run to end.
  if (impl_->task) impl_->task->request_stop();
}

void Tessera::pause() {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  auto& task = impl_->task;
  // Nothing happens without a task or while has_plan() is false.
  if (!task || !task->has_plan()) return;
  int32_t expected = DOWNLOADING;
  task->paused = true;
  // Only a running download can be paused; a finished or stopped one keeps its IDLE state.
  if (!task->state.compare_exchange_strong(expected, PAUSED) && expected != PAUSED) task->paused = false;
}

void Tessera::resume() {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  auto& task = impl_->task;
  if (!task || !task->has_plan()) return;
  int32_t expected = PAUSED;
  // The flag is cleared in any state. Only PAUSED goes back to DOWNLOADING, and IDLE stays IDLE.
  task->paused = false;
  task->state.compare_exchange_strong(expected, DOWNLOADING);
}

DownloadState Tessera::state() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->task ? static_cast<DownloadState>(impl_->task->state.load()) : IDLE;
}

Options& Tessera::options() { return impl_->options; }

void Tessera::set_thread_num(int32_t n) { impl_->options.thread_num = n; }

}  // namespace tessera
