// The installer's resumable multi-connection HTTP(S) downloader.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tessera {

enum Result : int32_t {
  SUCCESSED = 0,
  UNKNOWN_ERROR = 1,
  INVALID_URL = 2,
  INVALID_INDEX_FORMAT = 3,
  INVALID_TARGET_FILE_PATH = 4,
  INVALID_THREAD_NUM = 5,
  INVALID_HASH_POLICY = 6,
  INVALID_SLICE_POLICY = 7,
  INVALID_NETWORK_CONN_TIMEOUT = 8,
  INVALID_NETWORK_READ_TIMEOUT = 9,
  INVALID_FETCH_FILE_INFO_RETRY_TIMES = 10,
  ALREADY_DOWNLOADING = 11,
  CANCELED = 12,
  RENAME_TMP_FILE_FAILED = 13,
  OPEN_INDEX_FILE_FAILED = 14,
  TMP_FILE_EXPIRED = 15,
  INIT_CURL_FAILED = 16,
  INIT_CURL_MULTI_FAILED = 17,
  SET_CURL_OPTION_FAILED = 18,
  ADD_CURL_HANDLE_FAILED = 19,
  CREATE_TARGET_FILE_FAILED = 20,
  CREATE_TMP_FILE_FAILED = 21,
  OPEN_TMP_FILE_FAILED = 22,
  URL_DIFFERENT = 23,
  TMP_FILE_SIZE_ERROR = 24,
  TMP_FILE_CANNOT_RW = 25,
  FLUSH_TMP_FILE_FAILED = 26,
  UPDATE_INDEX_FILE_FAILED = 27,
  SLICE_DOWNLOAD_FAILED = 28,
  HASH_VERIFY_NOT_PASS = 29,
  CALCULATE_HASH_FAILED = 30,
  FETCH_FILE_INFO_FAILED = 31,
  REDIRECT_URL_DIFFERENT = 32,
  NOT_CLEARLY_RESULT = 33,
};

// The name of a result code ("SUCCESSED", "CANCELED" ...); "UNKNOWN" outside the table.
const char* result_name(int32_t result);

enum SlicePolicy : int32_t { AUTO = 0, FIXED_SIZE = 1, FIXED_NUM = 2 };
enum HashVerifyPolicy : int32_t { ALWAYS = 0, ONLY_NO_FILESIZE = 1 };
enum HashType : int32_t { MD5 = 0, CRC32 = 1, SHA1 = 2, SHA256 = 3 };
enum PartialSlicePolicy : int32_t { DISCARD_UNFINISHED = 0, DISCARD_FAILED = 1, KEEP_ALL = 2 };
enum DownloadState : int32_t { IDLE = 0, DOWNLOADING = 1, PAUSED = 2 };

// Manual-reset event.
class Event {
 public:
  explicit Event(bool initially_set = false) : set_(initially_set) {}
  void set();
  void reset();
  bool is_set() const;
  // Waits until the event is set or `milliseconds` have passed; returns the flag.
  bool wait(int64_t milliseconds) const;

 private:
  bool set_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
};

using ResultFunctor = std::function<void(Result)>;
using ProgressFunctor = std::function<void(int64_t total, int64_t downloaded)>;
using SpeedFunctor = std::function<void(int64_t bytes)>;
using VerboseFunctor = std::function<void(const std::string&)>;

struct Options {
  bool check_redirect_url = true;
  bool use_content_md5 = false;
  bool fetch_file_info_head_method = true;
  int32_t thread_num = 1;
  int32_t disk_cache_size = 20 * 1024 * 1024;
  int32_t max_speed = -1;
  int32_t min_speed = -1;
  int32_t min_speed_duration = 0;
  int32_t tmp_file_expired_time = -1;
  int32_t fetch_file_info_retry_times = 1;
  int32_t network_conn_timeout = 3000;
  int32_t slice_max_failed_times = 3;
  int32_t slice_policy = AUTO;
  int64_t slice_policy_value = 0;
  int32_t hash_verify_policy = ALWAYS;
  int32_t hash_type = MD5;
  std::string hash_value;
  ResultFunctor result_functor;
  ProgressFunctor progress_functor;
  SpeedFunctor speed_functor;
  VerboseFunctor verbose_functor;
  // Each download task gets a fresh event of its own, so a run that is still ending never
  // shares its cancel flag with the next one.
  std::shared_ptr<Event> user_cancel_event = std::make_shared<Event>(true);
  Event* stop_event = nullptr;  // caller-owned, optional
  std::string url;
  // A Windows path ("C:\..."), as the file facility takes it.
  std::wstring target_file_path;
  std::map<std::string, std::string> request_headers;
  std::string proxy;
  int32_t partial_slice_policy = DISCARD_UNFINISHED;

  // True when either the task's own cancel event or the caller's stop event is set.
  bool cancel_requested() const;
};

class EntryHandler;

class Tessera {
 public:
  Tessera();
  ~Tessera();
  Tessera(const Tessera&) = delete;
  Tessera& operator=(const Tessera&) = delete;

  // `target_file_path` is a Windows path ("C:\..."); a relative one is INVALID_TARGET_FILE_PATH.
  std::shared_future<Result> start(const std::string& url, const std::wstring& target_file_path,
                                   ResultFunctor result_functor = {}, ProgressFunctor progress_functor = {},
                                   SpeedFunctor speed_functor = {});
  void stop();
  void pause();
  void resume();

  // IDLE when no task exists.
  DownloadState state() const;

  // Options of the next download. Change them only while state() is IDLE; a running task works
  // on its own copy.
  Options& options();
  void set_thread_num(int32_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessera
