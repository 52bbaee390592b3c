// One download task: file information, plan, the transfer loop over a libcurl multi handle, and
// the final flush, check and move.
#pragma once
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "tessera/curl_util.h"
#include "tessera/tessera.h"

namespace tessera {

class SliceManager;
class SpeedHandler;
class ProgressHandler;

struct FileInfo {
  bool accept_ranges = true;
  int64_t file_size = -1;
  std::string content_md5;
  std::string redirect_url;
  std::string etag;  // strong ETags only
  std::string last_modified;
  // What identifies this version of the file: the ETag, else Last-Modified.
  std::string validator() const { return etag.empty() ? last_modified : etag; }
};

// How often caches and the index are written during the transfer loop (10 s); tests shorten it.
void set_index_flush_interval(std::chrono::milliseconds interval);
std::chrono::milliseconds index_flush_interval();
// How long the file-information request may receive nothing before it counts as failed (60 s),
// unless the task's options bound the speed (min_speed and min_speed_duration above 0): the
// request then takes that bound, as the slices do. Tests shorten it.
void set_info_request_stall_time(std::chrono::seconds limit);

class EntryHandler {
 public:
  EntryHandler() = default;
  virtual ~EntryHandler();  // waits until the run has ended
  EntryHandler(const EntryHandler&) = delete;
  EntryHandler& operator=(const EntryHandler&) = delete;

  // Takes the task's own copy of the options and runs the task on a worker thread.
  std::shared_future<Result> async_start(std::shared_ptr<Options> options);
  Result run();
  bool fetch_file_info(const std::string& url, FileInfo& info);
  void check_done_slices();

  // Called from the caller's threads.
  void request_stop();
  bool has_plan() const { return has_plan_.load(); }
  void wait() const;

  std::atomic<bool> stop_requested{false};
  std::atomic<bool> paused{false};
  std::atomic<int32_t> state{IDLE};

 private:
  Result download();
  Result transfer_loop();
  // Lets a slice that got the whole file instead of its range carry the download alone.
  void take_over_stream();
  bool cancelled() const;

  std::shared_future<Result> run_future;
  std::shared_ptr<Options> options_holder_;
  Options* options_ = nullptr;
  std::shared_ptr<SliceManager> slice_manager_;
  std::shared_ptr<ProgressHandler> progress_handler;
  std::shared_ptr<SpeedHandler> speed_handler;
  CURLM* multi = nullptr;
  std::shared_ptr<ScopedCurl> info_curl;
  std::atomic<bool> has_plan_{false};
};

size_t __WriteHeaderCallback(char* data, size_t size, size_t count, void* userdata);
size_t __WriteBodyCallback(char* data, size_t size, size_t count, void* userdata);

}  // namespace tessera
