#include "tessera/slice.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tessera/curl_util.h"
#include "tessera/samplers.h"
#include "tessera/slice_manager.h"
#include "tessera/target_file.h"

namespace tessera {

#define SLICE_VERBOSE(...) write_verbose(slice_manager_->options()->verbose_functor, __VA_ARGS__)

Slice::Slice(int32_t idx, int64_t b, int64_t e, int64_t cap, SliceManager* manager)
    : index(idx), begin(b), end(e), capacity(cap), slice_manager_(manager) {
  if (end >= 0 && end - begin + 1 == capacity) status = SliceStatus::COMPLETED;
}

Slice::~Slice() {
  if (curl_) curl_easy_cleanup(curl_);
  if (header_chunk_) curl_slist_free_all(header_chunk_);
  std::free(buffer);
}

bool Slice::is_complete() const { return end >= 0 && end - begin + 1 == capacity.load() + cached.load(); }

void Slice::free_cache() {
  std::free(buffer);
  buffer = nullptr;
  buffer_size = 0;
  cached = 0;
}

Result Slice::start(CURLM* multi, int64_t cache_size, int64_t max_speed) {
  if (!slice_manager_ || !slice_manager_->options()) return UNKNOWN_ERROR;
  Options* options = slice_manager_->options();
  status = SliceStatus::DOWNLOADING;
  buffer_size = cache_size > 0 ? cache_size : 0;
  if (buffer_size > 0) {
    buffer = static_cast<char*>(std::malloc(static_cast<size_t>(buffer_size)));
    if (!buffer) buffer_size = 0;
  }
  cached = 0;

  curl_ = curl_easy_init();
  if (!curl_) {
    SLICE_VERBOSE("curl_easy_init failed.\n");
    free_cache();
    status = SliceStatus::FAILED;
    return INIT_CURL_FAILED;
  }

  CURLcode c;
  if ((c = curl_easy_setopt(curl_, CURLOPT_VERBOSE, 0L)) != CURLE_OK)
    SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_VERBOSE, 0L) failed, return: %ld.\n", (long)c);
  const std::string& redirect_url = slice_manager_->redirect_url;
  const std::string& url = options->url;
  if ((c = curl_easy_setopt(curl_, CURLOPT_URL, (redirect_url.length() > 0 ? redirect_url.c_str() : url.c_str()))) !=
      CURLE_OK)
    SLICE_VERBOSE(
        "curl_easy_setopt(curl_, CURLOPT_URL, (redirect_url.length() > 0 ? redirect_url.c_str() : url.c_str())) "
        "failed, return: %ld.\n",
        (long)c);
  if (!options->proxy.empty() && (c = curl_easy_setopt(curl_, CURLOPT_PROXY, options->proxy.c_str())) != CURLE_OK)
    SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_PROXY, slice_manager_->options()->proxy.c_str()) failed, return: %ld.\n",
                  (long)c);
  if ((c = curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L)) != CURLE_OK)
    SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L) failed, return: %ld.\n", (long)c);
  if ((c = curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L)) != CURLE_OK)
    SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L) failed, return: %ld.\n", (long)c);
  if ((c = apply_tls_settings(curl_)) != CURLE_OK)
    SLICE_VERBOSE("TLS verification settings failed, return: %ld.\n", (long)c);
  if (options->min_speed == -1) {
    if ((c = curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 0L)) != CURLE_OK)
      SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 0L) failed, return: %ld.\n", (long)c);
    if ((c = curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, 0L)) != CURLE_OK)
      SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, 0L) failed, return: %ld.\n", (long)c);
  } else {
    if ((c = curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, (long)options->min_speed)) != CURLE_OK)
      SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, slice_manager_->options()->min_speed) failed, "
                    "return: %ld.\n",
                    (long)c);
    if ((c = curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, (long)options->min_speed_duration)) != CURLE_OK)
      SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, slice_manager_->options()->min_speed_duration) "
                    "failed, return: %ld.\n",
                    (long)c);
  }
  if ((c = curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 1L)) != CURLE_OK)
    SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 1L) failed, return: %ld.\n", (long)c);
  if (max_speed > 0 && (c = curl_easy_setopt(curl_, CURLOPT_MAX_RECV_SPEED_LARGE, (curl_off_t)max_speed)) != CURLE_OK)
    SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_MAX_RECV_SPEED_LARGE, (curl_off_t)max_speed) failed, return: %ld.\n",
                  (long)c);
  if ((c = curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, (long)options->network_conn_timeout)) != CURLE_OK)
    SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, options->network_conn_timeout) failed, return: %ld.\n",
                  (long)c);
  if ((c = curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 0L)) != CURLE_OK)
    SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 0L) failed, return: %ld.\n", (long)c);
  if ((c = curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, __SliceWriteBodyCallback)) != CURLE_OK)
    SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, __SliceWriteBodyCallback) failed, return: %ld.\n",
                  (long)c);
  if ((c = curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this)) != CURLE_OK)
    SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this) failed, return: %ld.\n", (long)c);
  // The status line tells where the body starts: at the asked offset (206) or at 0 (200).
  if ((c = curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, __SliceHeaderCallback)) != CURLE_OK)
    SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, __SliceHeaderCallback) failed, return: %ld.\n",
                  (long)c);
  if ((c = curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this)) != CURLE_OK)
    SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this) failed, return: %ld.\n", (long)c);
  if (!options->request_headers.empty()) {
    for (const auto& [name, value] : options->request_headers)
      header_chunk_ = curl_slist_append(header_chunk_, (name + ": " + value).c_str());
    if ((c = curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, header_chunk_)) != CURLE_OK)
      SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, header_chunk_) failed, return: %ld.\n", (long)c);
  }

  requested_offset_ = begin + capacity.load();
  stream_offset_ = requested_offset_;
  body_accepted_ = true;
  range_filled_ = false;
  auto fail_start = [this](Result r) {
    if (header_chunk_) curl_slist_free_all(header_chunk_);
    header_chunk_ = nullptr;
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
    free_cache();
    status = SliceStatus::FAILED;
    return r;
  };
  if (end == -1) {
    c = curl_easy_setopt(curl_, CURLOPT_RESUME_FROM_LARGE, (curl_off_t)requested_offset_);
    SLICE_VERBOSE("Slice<%d>, Range: %lld-INFINITE.\n", index, (long long)requested_offset_);
    if (c != CURLE_OK) {
      SLICE_VERBOSE("CURLOPT_RESUME_FROM_LARGE failed: %ld(%s).\n", (long)c, curl_easy_strerror(c));
      return fail_start(SET_CURL_OPTION_FAILED);
    }
  } else {
    char range[64];
    std::snprintf(range, sizeof range, "%lld-%lld", (long long)requested_offset_, (long long)end);
    c = curl_easy_setopt(curl_, CURLOPT_RANGE, range);
    SLICE_VERBOSE("Slice<%d>, Range: %s.\n", index, range);
    if (c != CURLE_OK) {
      SLICE_VERBOSE("CURLOPT_RANGE failed: %ld(%s).\n", (long)c, curl_easy_strerror(c));
      return fail_start(SET_CURL_OPTION_FAILED);
    }
  }
  CURLMcode mc = curl_multi_add_handle(multi, curl_);
  if (mc != CURLM_OK) {
    SLICE_VERBOSE("curl_multi_add_handle failed: %ld(%s).\n", (long)mc, curl_multi_strerror(mc));
    return fail_start(ADD_CURL_HANDLE_FAILED);
  }
  return SUCCESSED;
}

Result Slice::stop(CURLM* multi) {
  if (curl_) {
    if (multi) {
      CURLMcode mc = curl_multi_remove_handle(multi, curl_);
      if (mc != CURLM_OK && mc != CURLM_CALL_MULTI_PERFORM)
        SLICE_VERBOSE("curl_multi_remove_handle failed: %ld(%s).\n", (long)mc, curl_multi_strerror(mc));
    }
    if (header_chunk_) curl_slist_free_all(header_chunk_);
    header_chunk_ = nullptr;
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
  }
  int32_t policy = slice_manager_->options()->partial_slice_policy;
  bool discard = false;
  if (status == SliceStatus::DOWNLOADING) discard = policy == DISCARD_UNFINISHED;
  if (status == SliceStatus::FAILED) discard = policy == DISCARD_UNFINISHED || policy == DISCARD_FAILED;
  Result r = SUCCESSED;
  if (discard) {
    std::lock_guard<std::mutex> guard(lock_);
    capacity = 0;
    cached = 0;
  } else if (!flush_to_disk()) {
    r = FLUSH_TMP_FILE_FAILED;
  }
  free_cache();
  return r;
}

bool Slice::write_cache_locked() {
  int64_t n = cached.exchange(0);
  if (n < 1) return true;
  auto file = slice_manager_->target_file;
  int64_t written = file ? file->write_at(begin + capacity.load(), buffer, n) : 0;
  capacity += written;
  if (written != n) {
    SLICE_VERBOSE("Slice[%d] flush to disk failed: %lld/%lld.\n", index, (long long)written, (long long)n);
    return false;
  }
  return true;
}

bool Slice::flush_to_disk() {
  if (!buffer) return true;
  std::lock_guard<std::mutex> guard(lock_);
  return write_cache_locked();
}

void Slice::on_status_line(long code) {
  std::lock_guard<std::mutex> guard(lock_);
  // A 200 answer carries the whole file from offset 0, whatever range was asked for; any
  // other status (an error page) carries no file bytes at all.
  body_accepted_ = code == 200 || code == 206;
  stream_offset_ = code == 206 ? requested_offset_ : 0;
}

bool Slice::on_body_data(const char* data, int64_t length) {
  if (!data || length == 0) return true;
  std::lock_guard<std::mutex> guard(lock_);
  auto file = slice_manager_->target_file;
  if (!file) return false;
  if (!body_accepted_) return false;

  // Bytes that lie before this slice's next missing byte are skipped; a slice never writes
  // outside its own range.
  int64_t next = begin + capacity.load() + cached.load();
  if (stream_offset_ < next) {
    int64_t skip = std::min(length, next - stream_offset_);
    data += skip;
    length -= skip;
    stream_offset_ += skip;
    if (length == 0) return true;
  }
  if (stream_offset_ != next) return false;
  bool overflow = false;
  if (end >= 0) {
    int64_t room = end + 1 - next;
    if (length > room) {
      length = room;
      overflow = true;
    }
  }
  bool ok = true;
  if (length > 0) {
    if (buffer_size > 0) {
      if (buffer_size - cached.load() >= length) {
        std::memcpy(buffer + cached.load(), data, static_cast<size_t>(length));
        cached += length;
      } else {
        if (!write_cache_locked()) return false;
        if (length <= buffer_size) {
          std::memcpy(buffer, data, static_cast<size_t>(length));
          cached = length;
        } else {
          int64_t written = file->write_at(begin + capacity.load(), data, length);
          capacity += written;
          if (written != length) {
            SLICE_VERBOSE("Warning: only write a part of buffer to file: %lld/%lld.\n", (long long)written,
                          (long long)length);
            ok = false;
          }
        }
      }
    } else {
      int64_t written = file->write_at(begin + capacity.load(), data, length);
      capacity += written;
      ok = written == length;
    }
    stream_offset_ += length;
  }
  if (overflow) {
    // The range is full but the server keeps sending (it ignored Range): end this transfer.
    range_filled_ = ok;
    return false;
  }
  return ok;
}

size_t __SliceWriteBodyCallback(char* data, size_t size, size_t count, void* user) {
  Slice* slice = static_cast<Slice*>(user);
  size_t n = size * count;
  return slice && slice->on_body_data(data, static_cast<int64_t>(n)) ? n : 0;
}

size_t __SliceHeaderCallback(char* data, size_t size, size_t count, void* user) {
  size_t n = size * count;
  Slice* slice = static_cast<Slice*>(user);
  if (slice && n > 5 && std::strncmp(data, "HTTP/", 5) == 0) {
    const char* sp = static_cast<const char*>(std::memchr(data, ' ', n));
    if (sp) slice->on_status_line(std::strtol(sp + 1, nullptr, 10));
  }
  return n;
}

}  // namespace tessera
