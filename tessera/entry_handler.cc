#include "tessera/entry_handler.h"
#include "platform/curl_sockets.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include "platform/text.h"
#include "tessera/samplers.h"
#include "tessera/slice_manager.h"
#include "tessera/target_file.h"

namespace tessera {

#define TASK_VERBOSE(...) write_verbose(options_->verbose_functor, __VA_ARGS__)

namespace {
std::atomic<int64_t> g_flush_interval_ms{10000};
std::atomic<int64_t> g_info_stall_s{60};

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A Content-Length that is not a plain decimal number tells nothing about the size.
int64_t parse_length(const std::string& value) {
  size_t i = 0, n = value.size();
  while (i < n && (value[i] == ' ' || value[i] == '\t')) ++i;
  while (n > i && (value[n - 1] == ' ' || value[n - 1] == '\t' || value[n - 1] == '\r' || value[n - 1] == '\n')) --n;
  if (i == n || n - i > 18) return -1;
  int64_t v = 0;
  for (; i < n; ++i) {
    if (value[i] < '0' || value[i] > '9') return -1;
    v = v * 10 + (value[i] - '0');
  }
  return v;
}

struct InfoRequest {
  FileInfo* info;
  const EntryHandler* task;
  const Options* options;
};

int info_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* req = static_cast<InfoRequest*>(user);
  // Ends a request in progress (even a hung one) as soon as a stop is asked for.
  return req->task->stop_requested.load() || req->options->cancel_requested() ? 1 : 0;
}
}  // namespace

void set_index_flush_interval(std::chrono::milliseconds interval) { g_flush_interval_ms = interval.count(); }
std::chrono::milliseconds index_flush_interval() { return std::chrono::milliseconds(g_flush_interval_ms.load()); }
void set_info_request_stall_time(std::chrono::seconds limit) { g_info_stall_s = limit.count(); }

EntryHandler::~EntryHandler() { wait(); }

void EntryHandler::wait() const {
  if (run_future.valid()) run_future.wait();
}

std::shared_future<Result> EntryHandler::async_start(std::shared_ptr<Options> options) {
  options_holder_ = std::move(options);
  options_ = options_holder_.get();
  run_future = std::async(std::launch::async, [this] { return run(); }).share();
  return run_future;
}

void EntryHandler::request_stop() {
  stop_requested = true;
  if (options_holder_) options_holder_->user_cancel_event->set();
  state = IDLE;
}

bool EntryHandler::cancelled() const { return stop_requested.load() || options_->cancel_requested(); }

Result EntryHandler::run() {
  // The cancel event, the flags and the state were prepared by start, so a stop issued before
  // this thread got going still counts.
  Result result = download();
  options_->user_cancel_event->set();
  speed_handler.reset();
  progress_handler.reset();
  if (slice_manager_) {
    slice_manager_->slices.clear();
    slice_manager_->target_file.reset();
    slice_manager_.reset();
  }
  state = IDLE;
  if (options_->result_functor) options_->result_functor(result);
  return result;
}

Result EntryHandler::download() {
  TASK_VERBOSE("URL: %s.\n", options_->url.c_str());
  TASK_VERBOSE("Thread number: %d.\n", options_->thread_num);
  TASK_VERBOSE("Disk Cache Size: %ld.\n", (long)options_->disk_cache_size);
  TASK_VERBOSE("Target file path: %s.\n", platform::WideToUtf8(options_->target_file_path).c_str());
  TASK_VERBOSE("Fetching file size...\n");

  FileInfo info;
  for (int attempt = 0;;) {
    if (cancelled()) return CANCELED;
    if (fetch_file_info(options_->url, info)) break;
    TASK_VERBOSE("Fetching file size failed, retry...\n");
    if (++attempt > options_->fetch_file_info_retry_times) {
      TASK_VERBOSE("Fetch file size failed.\n");
      return cancelled() ? CANCELED : FETCH_FILE_INFO_FAILED;
    }
  }
  TASK_VERBOSE("File size: %lld.\n", (long long)info.file_size);
  if (cancelled()) return CANCELED;

  if (info.file_size == 0) {
    if (!create_fixed_size_file(options_->target_file_path, 0)) return CREATE_TARGET_FILE_FAILED;
    return SUCCESSED;
  }
  TASK_VERBOSE("Content MD5: %s.\n", info.content_md5.c_str());
  TASK_VERBOSE("Redirect URL: %s.\n", info.redirect_url.c_str());

  slice_manager_ = std::make_shared<SliceManager>(options_, info.redirect_url);
  slice_manager_->validator = info.validator();
  if (slice_manager_->load_index(info.file_size, info.content_md5) != SUCCESSED) {
    slice_manager_->file_size = info.file_size;
    slice_manager_->content_md5 = info.content_md5;
    slice_manager_->validator = info.validator();
    Result r = slice_manager_->make_slices(info.accept_ranges);
    if (r != SUCCESSED) return r;
  }
  has_plan_ = true;

  if (slice_manager_->verify(false) == SUCCESSED) {
    TASK_VERBOSE("All of slices have been downloaded.\n");
    // The hash is checked here too: bytes left by an interrupted run were never checked.
    Result r = slice_manager_->finish(true, nullptr);
    if (r != SUCCESSED && cancelled()) return CANCELED;
    return r;
  }
  return transfer_loop();
}

Result EntryHandler::transfer_loop() {
  multi = curl_multi_init();
  if (!multi) {
    TASK_VERBOSE("curl_multi_init failed.\n");
    return INIT_CURL_MULTI_FAILED;
  }
  auto cleanup_group = [this] {
    for (auto& slice : slice_manager_->slices)
      if (slice->handle()) slice->stop(multi);
    curl_multi_cleanup(multi);
    multi = nullptr;
  };
  auto& slices = slice_manager_->slices;
  int64_t todo = 0;
  for (auto& s : slices)
    if (s->status == SliceStatus::PENDING && !s->is_complete()) ++todo;
  int64_t n = std::min<int64_t>(options_->thread_num, todo);
  int64_t cache_per_slice = options_->disk_cache_size;
  int64_t speed_per_slice = options_->max_speed;
  if (n > 0) {
    cache_per_slice /= n;
    if (speed_per_slice != -1) speed_per_slice /= n;
  }
  TASK_VERBOSE("Disk cache per slice: %lld.\n", (long long)cache_per_slice);
  TASK_VERBOSE("Max speed per slice: %lld.\n", (long long)speed_per_slice);
  if (options_->thread_num < 1) {
    TASK_VERBOSE("No available slice.\n");
    cleanup_group();
    return UNKNOWN_ERROR;
  }

  int started = 0;
  while (started < options_->thread_num) {
    std::shared_ptr<Slice> next;
    for (auto& s : slices)
      if (s->status == SliceStatus::PENDING) {
        next = s;
        break;
      }
    if (!next) break;
    next->status = SliceStatus::SCHEDULED;
    Result r = next->start(multi, slice_manager_->cache_for_new_slice(cache_per_slice), speed_per_slice);
    if (r != SUCCESSED) {
      TASK_VERBOSE("Slice<%d> start downloading failed: %s.\n", next->index, result_name(r));
      cleanup_group();
      return r;
    }
    TASK_VERBOSE("Slice<%d> start downloading.\n", next->index);
    ++started;
  }
  if (started == 0) {
    TASK_VERBOSE("No available slice.\n");
    cleanup_group();
    return UNKNOWN_ERROR;
  }

  if (options_->progress_functor) progress_handler = std::make_shared<ProgressHandler>(options_, slice_manager_);
  if (options_->speed_functor)
    speed_handler = std::make_shared<SpeedHandler>(slice_manager_->total_downloaded(), options_, slice_manager_);

  // libcurl's own timers (a reused connection, a request still to send) are not descriptors:
  // waiting longer than it asks stalls every new transfer, so the wait follows it each pass.
  auto wait_time = [this] {
    long timeout_ms = -1;
    curl_multi_timeout(multi, &timeout_ms);
    return timeout_ms < 0 ? 100 : (timeout_ms >= 2000 ? 1000 : static_cast<int>(timeout_ms));
  };

  int running = 0;
  curl_multi_perform(multi, &running);
  take_over_stream();
  TASK_VERBOSE("Start downloading.\n");
  int64_t last_flush = steady_ms();
  bool started_last_pass = false;

  for (;;) {
    if (paused.load() && !options_->user_cancel_event->wait(50)) {
      while (paused.load() && !options_->cancel_requested()) options_->user_cancel_event->wait(50);
    }
    if (options_->cancel_requested()) break;
    if (steady_ms() - last_flush >= g_flush_interval_ms.load()) {
      slice_manager_->flush_all_slices();
      slice_manager_->write_index();
      last_flush = steady_ms();
    }
    int numfds = 0;
    // A transfer started in the last pass may have ended already; then there is nothing to wait on.
    CURLMcode mc = curl_multi_poll(multi, nullptr, 0, started_last_pass ? 0 : wait_time(), &numfds);
    if (mc != CURLM_OK && mc != CURLM_CALL_MULTI_PERFORM) {
      TASK_VERBOSE("curl_multi_fdset failed, code: %ld(%s).\n", (long)mc, curl_multi_strerror(mc));
      break;
    }
    running = 0;
    bool started_now = false;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK && mc != CURLM_CALL_MULTI_PERFORM) {
      TASK_VERBOSE("curl_multi_fdset failed, code: %ld(%s).\n", (long)mc, curl_multi_strerror(mc));
      break;
    }
    take_over_stream();
    if (running < options_->thread_num) {
      check_done_slices();
      // While one stream carries the whole file nothing else starts; once the server has
      // answered a range with the whole file, one transfer at a time.
      const bool streaming =
          slice_manager_->stream_slice() != nullptr || (slice_manager_->ranges_ignored() && running > 0);
      std::shared_ptr<Slice> chosen;
      for (auto& s : slices)
        if (!streaming && s->status == SliceStatus::PENDING) {
          chosen = s;
          break;
        }
      if (!chosen && !streaming) {
        for (auto& s : slices)
          if (s->status == SliceStatus::FAILED) {
            if (s->failed_times < options_->slice_max_failed_times) {
              chosen = s;
              TASK_VERBOSE("Re-download slice<%d>.\n", s->index);
            }
            break;
          }
      }
      bool any_failed = false, any_downloading = false;
      for (auto& s : slices) {
        any_failed |= s->status == SliceStatus::FAILED;
        any_downloading |= s->status == SliceStatus::DOWNLOADING;
      }
      if (!chosen && !streaming && !any_failed && !any_downloading) {
        for (auto& s : slices)
          if (s->status == SliceStatus::FINISHED_UNKNOWN_SIZE) {
            if (slice_manager_->file_size_now() < 0 || slice_manager_->verify(false) == SUCCESSED) {
              s->status = SliceStatus::COMPLETED;
            } else if (++s->failed_times < options_->slice_max_failed_times) {
              // The body ended short of (or past) the announced size. Asking again may get the
              // same answer, so this counts as a failed transfer and the retries are bounded.
              chosen = s;
              TASK_VERBOSE("Re-download slice<%d>.\n", s->index);
            }
            break;
          }
      }
      if (chosen) {
        started_now = true;
        chosen->status = SliceStatus::SCHEDULED;
        int64_t cache = slice_manager_->cache_for_new_slice(options_->disk_cache_size / (running + 1));
        int64_t speed = options_->max_speed == -1 ? -1 : options_->max_speed / (running + 1);
        Result r = chosen->start(multi, cache, speed);
        if (running <= 0) {
          if (r != SUCCESSED) {
            running = 1;
            TASK_VERBOSE("Slice<%d> start downloading failed: %s.\n", chosen->index, result_name(r));
          } else {
            curl_multi_perform(multi, &running);
            take_over_stream();
            TASK_VERBOSE("Slice<%d> start downloading.\n", chosen->index);
          }
        }
      }
    }
    // A transfer started in this pass may already have ended inside the perform above; the
    // next pass collects it and goes on.
    if (running <= 0 && !started_now && !paused.load()) break;
    started_last_pass = started_now;
  }

  TASK_VERBOSE("Downloading end.\n");
  Result r = slice_manager_->finish(true, multi);
  curl_multi_cleanup(multi);
  multi = nullptr;
  state = IDLE;
  if (r == SUCCESSED) {
    TASK_VERBOSE("All success!\n");
    return SUCCESSED;
  }
  return cancelled() ? CANCELED : r;
}

void EntryHandler::take_over_stream() {
  Slice* stream = slice_manager_->stream_slice();
  if (!stream || slice_manager_->stream_granted()) return;
  TASK_VERBOSE("Slice<%d> got the whole file instead of its range: going on as one stream.\n", stream->index);
  // The answer may be another version of the file (If-Range), so no byte of the plan is kept:
  // the stream passes every offset and rewrites them all.
  for (auto& s : slice_manager_->slices)
    if (s.get() != stream) s->abandon(multi);
  stream->drop_bytes();
  if (!stream->response_validator().empty()) slice_manager_->validator = stream->response_validator();
  slice_manager_->grant_stream();
  curl_easy_pause(stream->handle(), CURLPAUSE_CONT);
}

void EntryHandler::check_done_slices() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    std::shared_ptr<Slice> slice;
    for (auto& s : slice_manager_->slices)
      if (s->handle() == msg->easy_handle) {
        slice = s;
        break;
      }
    if (!slice) continue;
    CURLcode code = msg->data.result;
    if (slice.get() == slice_manager_->stream_slice()) {
      // The whole-file stream filled every slice it passed; each full one is done.
      slice_manager_->end_stream();
      bool all = true;
      for (auto& s : slice_manager_->slices) {
        if (s->is_complete())
          s->status = SliceStatus::COMPLETED;
        else
          all = false;
      }
      if (!all) {
        if (code != CURLE_OK)
          TASK_VERBOSE("Slice<%d> download failed %ld(%s).\n", slice->index, (long)code, curl_easy_strerror(code));
        // The stream was the transfer of every slice it had still to fill.
        for (auto& s : slice_manager_->slices)
          if (!s->is_complete()) {
            s->status = SliceStatus::FAILED;
            ++s->failed_times;
          }
      }
      slice->stop(multi);
      continue;
    }
    if (code != CURLE_OK && !(slice->range_filled() && slice->is_complete())) {
      TASK_VERBOSE("Slice<%d> download failed %ld(%s).\n", slice->index, (long)code, curl_easy_strerror(code));
      slice->status = SliceStatus::FAILED;
      ++slice->failed_times;
    } else if (slice->end >= 0) {
      if (slice->is_complete()) {
        slice->status = SliceStatus::COMPLETED;
      } else {
        slice->status = SliceStatus::FAILED;
        ++slice->failed_times;
      }
    } else {
      slice->status = SliceStatus::FINISHED_UNKNOWN_SIZE;
    }
    slice->stop(multi);
  }
}

size_t __WriteBodyCallback(char*, size_t size, size_t count, void*) { return size * count; }

size_t __WriteHeaderCallback(char* data, size_t size, size_t count, void* userdata) {
  size_t n = size * count;
  if (!userdata) return static_cast<size_t>(-1);
  FileInfo& info = *static_cast<FileInfo*>(userdata);
  if (n <= 1) return n;
  std::string line(data, n);
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new response begins (a redirect was followed): only the last one describes the file.
    info.accept_ranges = true;
    info.file_size = -1;
    info.content_md5.clear();
    info.etag.clear();
    info.last_modified.clear();
    return n;
  }
  size_t sep = line.find(": ");
  if (sep == std::string::npos) return n;
  std::string name = to_lower(line.substr(0, sep));
  std::string value = line.substr(sep + 2);
  // Lines end in CR LF, or in a bare LF from a lax server.
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  if (name == "content-length") {
    info.file_size = parse_length(value);
  } else if (name == "content-md5") {
    info.content_md5 = value;
  } else if (name == "accept-ranges") {
    if (value.size() == 4 && iequals(value, "none")) info.accept_ranges = false;
  } else if (name == "etag") {
    // A weak tag does not promise the same bytes, so it cannot guard a resumed range.
    info.etag = value.compare(0, 2, "W/") == 0 ? std::string() : value;
  } else if (name == "last-modified") {
    info.last_modified = value;
  }
  return n;
}

bool EntryHandler::fetch_file_info(const std::string& url, FileInfo& info) {
  if (!options_) return false;
  if (!info_curl) info_curl = std::make_shared<ScopedCurl>();
  CURL* curl = info_curl->get();
  if (!curl) return false;
  curl_easy_reset(curl);
  platform::OpenSocketsCloseOnExec(curl);

  CURLcode c;
  if ((c = curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L)) != CURLE_OK)
    TASK_VERBOSE("curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L) failed, return: %ld.\n", (long)c);
  if ((c = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L)) != CURLE_OK)
    TASK_VERBOSE("curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) failed, return: %ld.\n", (long)c);
  if ((c = curl_easy_setopt(curl, CURLOPT_URL, url.c_str())) != CURLE_OK)
    TASK_VERBOSE("curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) failed, return: %ld.\n", (long)c);
  if (options_->fetch_file_info_head_method) {
    if ((c = curl_easy_setopt(curl, CURLOPT_NOBODY, 1L)) != CURLE_OK)
      TASK_VERBOSE("curl_easy_setopt(curl, CURLOPT_NOBODY, 1L) failed, return: %ld.\n", (long)c);
  } else if ((c = curl_easy_setopt(curl, CURLOPT_NOBODY, 0L)) != CURLE_OK) {
    TASK_VERBOSE("curl_easy_setopt(curl, CURLOPT_NOBODY, 0L) failed, return: %ld.\n", (long)c);
  }
  if ((c = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L)) != CURLE_OK)
    TASK_VERBOSE("curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) failed, return: %ld.\n", (long)c);
  if ((c = apply_tls_settings(curl)) != CURLE_OK)
    TASK_VERBOSE("TLS verification settings failed, return: %ld.\n", (long)c);
  if ((c = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, (long)options_->network_conn_timeout)) != CURLE_OK)
    TASK_VERBOSE("curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_->network_conn_timeout) failed, return: %ld.\n",
                 (long)c);
  // A server that takes the connection and then says nothing would hold the task forever: no
  // sampler runs yet, so the caller's speed watchdog cannot notice it. A caller that bounds its
  // slices' speed has said how long silence may last: the request takes the same bound, so no
  // request of the download waits longer than its slices would.
  const bool caller_bound = options_->min_speed > 0 && options_->min_speed_duration > 0;
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, caller_bound ? static_cast<long>(options_->min_speed) : 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(caller_bound ? options_->min_speed_duration : g_info_stall_s.load()));
  if ((c = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, __WriteBodyCallback)) != CURLE_OK)
    TASK_VERBOSE("curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, __WriteBodyCallback) failed, return: %ld.\n", (long)c);
  if ((c = curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, __WriteHeaderCallback)) != CURLE_OK)
    TASK_VERBOSE("curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, __WriteHeaderCallback) failed, return: %ld.\n", (long)c);
  if ((c = curl_easy_setopt(curl, CURLOPT_HEADERDATA, (void*)&info)) != CURLE_OK)
    TASK_VERBOSE("curl_easy_setopt(curl, CURLOPT_HEADERDATA, (void*)&fileInfo) failed, return: %ld.\n", (long)c);
  if (!options_->proxy.empty() && (c = curl_easy_setopt(curl, CURLOPT_PROXY, options_->proxy.c_str())) != CURLE_OK)
    TASK_VERBOSE("curl_easy_setopt(curl, CURLOPT_PROXY, options_->proxy.c_str()) failed, return: %ld.\n", (long)c);
  InfoRequest request{&info, this, options_};
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, info_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_slist* headerChunk = nullptr;
  if (!options_->request_headers.empty()) {
    for (const auto& [name, value] : options_->request_headers)
      headerChunk = curl_slist_append(headerChunk, (name + ": " + value).c_str());
    if ((c = curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerChunk)) != CURLE_OK)
      TASK_VERBOSE("curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerChunk) failed, return: %ld.\n", (long)c);
  }

  c = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headerChunk);
  if (c != CURLE_OK) {
    TASK_VERBOSE("curl_easy_perform failed, CURLcode: %ld(%s).\n", (long)c, curl_easy_strerror(c));
    return false;
  }
  char* redirect = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect && *redirect)
    info.redirect_url = redirect;
  long code = 0;
  if ((c = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code)) != CURLE_OK) {
    TASK_VERBOSE("Get CURLINFO_RESPONSE_CODE failed, CURLcode: %ld(%s).\n", (long)c, curl_easy_strerror(c));
    return false;
  }
  if (code == 200 || code == 350) return true;
  TASK_VERBOSE("HTTP response code error, code: %ld.\n", code);
  return false;
}

}  // namespace tessera
