// One byte range of the file and its transfer.
#pragma once
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "tessera/tessera.h"

namespace tessera {

class SliceManager;

// The most a slice caches before writing. Larger caches are written less often, but their
// memory has left the processor's caches between the copy in and the write, which costs more
// than the writes saved.
inline constexpr int64_t kSliceCacheMax = 256 * 1024;

enum class SliceStatus : int32_t {
  PENDING = 0,
  SCHEDULED = 1,
  DOWNLOADING = 2,
  FAILED = 3,
  COMPLETED = 4,
  FINISHED_UNKNOWN_SIZE = 5,
};

class Slice {
 public:
  // `manager` owns the slice and outlives it.
  Slice(int32_t index, int64_t begin, int64_t end, int64_t capacity, SliceManager* manager);
  virtual ~Slice();
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  Result start(CURLM* multi, int64_t cache_size, int64_t max_speed);
  Result stop(CURLM* multi);
  bool flush_to_disk();
  bool on_body_data(const char* data, int64_t length);

  // True when the end is known and every byte is on disk or in the cache.
  bool is_complete() const;
  // The transfer was ended by us because the server sent past the end of the range.
  bool range_filled() const { return range_filled_; }
  CURL* handle() const { return curl_; }
  int64_t cache_size() const { return buffer_size; }
  // Ends the transfer and forgets every byte of the slice, whatever the partial-slice policy:
  // another stream rewrites them. The slice is left FAILED (its failure count unchanged).
  void abandon(CURLM* multi);
  // Forgets the slice's bytes and its cache but keeps the transfer.
  void drop_bytes();
  // Validator of the current response (strong ETag, else Last-Modified).
  const std::string& response_validator() const { return response_.validator; }

  int32_t index;
  int64_t begin;
  int64_t end;
  std::atomic<int64_t> capacity;
  std::atomic<int64_t> cached{0};
  SliceStatus status = SliceStatus::PENDING;
  int32_t failed_times = 0;

 private:
  friend size_t __SliceWriteBodyCallback(char*, size_t, size_t, void*);
  friend size_t __SliceHeaderCallback(char*, size_t, size_t, void*);
  void on_header_line(const std::string& line);
  // Decides at the first body byte whether the response carries the bytes that were asked for.
  enum class Verdict { kRanged, kWholeFile, kRefused };
  Verdict check_response();
  void free_cache();
  // Writes the cache at begin + capacity; caller holds lock_. False on a short write.
  bool write_cache_locked();
  // Writes `length` bytes at begin + capacity and counts them; returns the bytes written.
  int64_t write_direct_locked(const char* data, int64_t length);
  bool take_pause_request() {
    bool p = pause_requested_;
    pause_requested_ = false;
    return p;
  }

  struct Response {
    long code = 0;
    int64_t length = -1;  // Content-Length
    bool has_range = false;
    int64_t range_first = -1, range_last = -1, range_total = -1;  // total -1 for "*"
    std::string etag, last_modified, validator;
  };

  CURL* curl_ = nullptr;
  curl_slist* header_chunk_ = nullptr;
  int64_t buffer_size = 0;
  char* buffer = nullptr;
  SliceManager* slice_manager_;
  std::mutex lock_;
  // File offset of the next body byte of the current response.
  int64_t stream_offset_ = 0;
  int64_t requested_offset_ = 0;
  Response response_;
  bool body_started_ = false;
  bool body_accepted_ = true;
  // The answer is the whole file from byte 0; its bytes go to every slice by offset.
  bool whole_file_ = false;
  bool pause_requested_ = false;
  bool range_filled_ = false;
};

size_t __SliceWriteBodyCallback(char* data, size_t size, size_t count, void* user);
size_t __SliceHeaderCallback(char* data, size_t size, size_t count, void* user);

}  // namespace tessera
