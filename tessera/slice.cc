#include "tessera/slice.h"
#include "platform/curl_sockets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tessera/curl_util.h"
#include "tessera/samplers.h"
#include "tessera/slice_manager.h"
#include "tessera/target_file.h"

namespace tessera {

#define SLICE_VERBOSE(...) write_verbose(slice_manager_->options()->verbose_functor, __VA_ARGS__)

namespace {
// libcurl's receive buffer per transfer: its 16 KiB default costs a recv and a poll every
// 16 KiB on a fast link.
constexpr long kReceiveBufferSize = 512 * 1024;

std::string trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n')) --e;
  return text.substr(b, e - b);
}

// A plain decimal number of at most 18 digits; -1 otherwise.
int64_t parse_decimal(const std::string& text) {
  if (text.empty() || text.size() > 18) return -1;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "bytes FIRST-LAST/TOTAL" with TOTAL a number or "*" (-1). False for anything else.
bool parse_content_range(const std::string& value, int64_t& first, int64_t& last, int64_t& total) {
  if (value.size() < 6 || to_lower(value.substr(0, 6)) != "bytes ") return false;
  std::string rest = trim(value.substr(6));
  size_t dash = rest.find('-'), slash = rest.find('/');
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
  first = parse_decimal(rest.substr(0, dash));
  last = parse_decimal(rest.substr(dash + 1, slash - dash - 1));
  std::string t = rest.substr(slash + 1);
  total = t == "*" ? -1 : parse_decimal(t);
  if (first < 0 || last < first || (t != "*" && (total < 0 || last >= total))) return false;
  return true;
}
}  // namespace

Slice::Slice(int32_t idx, int64_t b, int64_t e, int64_t cap, SliceManager* manager)
    : index(idx), begin(b), end(e), capacity(cap), slice_manager_(manager) {
  if (end >= 0 && end - begin + 1 == capacity) status = SliceStatus::COMPLETED;
}

Slice::~Slice() {
  if (curl_) curl_easy_cleanup(curl_);
  if (header_chunk_) curl_slist_free_all(header_chunk_);
  SliceManager::unmap_cache(buffer);
}

bool Slice::is_complete() const { return end >= 0 && end - begin + 1 == capacity.load() + cached.load(); }

void Slice::free_cache() {
  if (buffer) slice_manager_->return_cache(buffer);
  buffer = nullptr;
  buffer_size = 0;
  cached = 0;
}

Result Slice::start(CURLM* multi, int64_t cache_size, int64_t max_speed) {
  if (!slice_manager_ || !slice_manager_->options()) return UNKNOWN_ERROR;
  Options* options = slice_manager_->options();
  status = SliceStatus::DOWNLOADING;
  buffer_size = std::clamp<int64_t>(cache_size, 0, kSliceCacheMax);
  if (buffer_size > 0) {
    buffer = slice_manager_->take_cache();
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
  platform::OpenSocketsCloseOnExec(curl_);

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
  if ((c = curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, kReceiveBufferSize)) != CURLE_OK)
    SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, kReceiveBufferSize) failed, return: %ld.\n", (long)c);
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
  requested_offset_ = begin + capacity.load();
  for (const auto& [name, value] : options->request_headers)
    header_chunk_ = curl_slist_append(header_chunk_, (name + ": " + value).c_str());
  // A range of another version of the file must never join the bytes already here: with the
  // validator the server answers a changed file with the whole new file instead.
  const std::string& validator = slice_manager_->validator;
  if (!validator.empty() && (end >= 0 || requested_offset_ > 0))
    header_chunk_ = curl_slist_append(header_chunk_, ("If-Range: " + validator).c_str());
  if (header_chunk_ && (c = curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, header_chunk_)) != CURLE_OK)
    SLICE_VERBOSE("curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, header_chunk_) failed, return: %ld.\n", (long)c);

  stream_offset_ = requested_offset_;
  response_ = Response{};
  body_started_ = false;
  body_accepted_ = true;
  whole_file_ = false;
  pause_requested_ = false;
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

void Slice::abandon(CURLM* multi) {
  if (curl_) {
    if (multi) curl_multi_remove_handle(multi, curl_);
    if (header_chunk_) curl_slist_free_all(header_chunk_);
    header_chunk_ = nullptr;
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
  }
  std::lock_guard<std::mutex> guard(lock_);
  free_cache();
  capacity = 0;
  cached = 0;
  // Failed without a failure of its own: it is started again only by the failed-slice rule, so
  // a server that keeps breaking its whole-file answers ends the download after the failure
  // limit instead of being asked once more per slice.
  status = SliceStatus::FAILED;
}

void Slice::drop_bytes() {
  std::lock_guard<std::mutex> guard(lock_);
  free_cache();
  capacity = 0;
  cached = 0;
}

void Slice::on_header_line(const std::string& raw) {
  std::lock_guard<std::mutex> guard(lock_);
  std::string line = trim(raw);
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new response begins (an interim answer or a redirect was followed): only the last counts.
    response_ = Response{};
    size_t sp = line.find(' ');
    if (sp != std::string::npos) {
      size_t e = sp + 1;
      while (e < line.size() && e < sp + 4 && line[e] >= '0' && line[e] <= '9') ++e;
      if (e == sp + 4) response_.code = std::stol(line.substr(sp + 1, 3));
    }
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  std::string name = to_lower(trim(line.substr(0, colon)));
  std::string value = trim(line.substr(colon + 1));
  if (name == "content-length") {
    response_.length = parse_decimal(value);
  } else if (name == "content-range") {
    response_.has_range =
        parse_content_range(value, response_.range_first, response_.range_last, response_.range_total);
  } else if (name == "etag") {
    // A weak tag does not promise the same bytes.
    response_.etag = value.compare(0, 2, "W/") == 0 ? std::string() : value;
  } else if (name == "last-modified") {
    response_.last_modified = value;
  }
  response_.validator = response_.etag.empty() ? response_.last_modified : response_.etag;
}

Slice::Verdict Slice::check_response() {
  const int64_t size = slice_manager_->file_size_now();
  if (response_.code == 206) {
    // The bytes must be the ones asked for, of a file of the size the plan was made for.
    if (!response_.has_range) {
      SLICE_VERBOSE("Slice<%d>: partial answer without a single Content-Range.\n", index);
      return Verdict::kRefused;
    }
    if (response_.range_first != requested_offset_ || (response_.range_total >= 0 && size >= 0 && response_.range_total != size)) {
      SLICE_VERBOSE("Slice<%d>: Content-Range %lld-%lld/%lld does not answer %lld-%lld of %lld.\n", index,
                    (long long)response_.range_first, (long long)response_.range_last,
                    (long long)response_.range_total, (long long)requested_offset_, (long long)end, (long long)size);
      return Verdict::kRefused;
    }
    return Verdict::kRanged;
  }
  if (response_.code == 200) {
    // A whole-file answer to a range: either the server ignores ranges or the file changed
    // (If-Range). Without a known end the slice already runs from byte 0 and libcurl checks a resume.
    if (end < 0) return Verdict::kRanged;
    if (response_.length >= 0 && size >= 0 && response_.length != size) {
      SLICE_VERBOSE("Slice<%d>: whole-file answer of %lld bytes, expected %lld.\n", index,
                    (long long)response_.length, (long long)size);
      return Verdict::kRefused;
    }
    return Verdict::kWholeFile;
  }
  // Any other status (an error page) carries no file bytes at all.
  return Verdict::kRefused;
}

int64_t Slice::write_direct_locked(const char* data, int64_t length) {
  auto file = slice_manager_->target_file;
  int64_t written = file ? file->write_at(begin + capacity.load(), data, length) : 0;
  capacity += written;
  return written;
}

bool Slice::on_body_data(const char* data, int64_t length) {
  if (!data || length == 0) return true;
  std::lock_guard<std::mutex> guard(lock_);
  auto file = slice_manager_->target_file;
  if (!file) return false;
  if (!body_started_) {
    body_started_ = true;
    switch (check_response()) {
      case Verdict::kRefused: body_accepted_ = false; break;
      case Verdict::kWholeFile:
        whole_file_ = true;
        stream_offset_ = 0;
        break;
      case Verdict::kRanged:
        stream_offset_ = response_.code == 206 ? requested_offset_ : 0;
        break;
    }
  }
  if (!body_accepted_) return false;

  if (whole_file_) {
    // Nothing is written until the transfer loop has stopped the other slices; libcurl keeps
    // the chunk and hands it over again after the pause.
    if (slice_manager_->stream_slice() != this || !slice_manager_->stream_granted()) {
      slice_manager_->request_stream(this);
      pause_requested_ = true;
      return false;
    }
    if (!slice_manager_->write_stream(stream_offset_, data, length)) return false;
    stream_offset_ += length;
    return true;
  }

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
    if (buffer_size > 0 && length <= buffer_size) {
      if (buffer_size - cached.load() < length && !write_cache_locked()) return false;
      std::memcpy(buffer + cached.load(), data, static_cast<size_t>(length));
      cached += length;
    } else {
      // Larger than the whole cache: straight from libcurl's buffer, after what the cache holds.
      if (!write_cache_locked()) return false;
      if (int64_t written = write_direct_locked(data, length); written != length) {
        SLICE_VERBOSE("Warning: only write a part of buffer to file: %lld/%lld.\n", (long long)written,
                      (long long)length);
        ok = false;
      }
    }
    stream_offset_ += length;
  }
  if (overflow) {
    // The range is full but the server keeps sending: end this transfer.
    range_filled_ = ok;
    return false;
  }
  return ok;
}

size_t __SliceWriteBodyCallback(char* data, size_t size, size_t count, void* user) {
  Slice* slice = static_cast<Slice*>(user);
  size_t n = size * count;
  if (!slice) return 0;
  if (slice->on_body_data(data, static_cast<int64_t>(n))) return n;
  return slice->take_pause_request() ? CURL_WRITEFUNC_PAUSE : 0;
}

size_t __SliceHeaderCallback(char* data, size_t size, size_t count, void* user) {
  size_t n = size * count;
  Slice* slice = static_cast<Slice*>(user);
  // libcurl's header buffer is not NUL-terminated.
  if (slice && data && n > 0) slice->on_header_line(std::string(data, n));
  return n;
}

}  // namespace tessera
