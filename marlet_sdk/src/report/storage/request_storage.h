// The report request store: every request stays in an SQLite file until it was sent,
// so events survive failures, stops and crashes. Rows carry a back-off (due rows are
// loaded highest priority first, oldest first, ten at a time) and a running mark while a
// process holds them; the first process of an app key to open the store clears stale
// marks (a presence object tells who is first).
//
// One thread uses an object (the transport worker); several processes may share the
// file (write-ahead journal; a write that finds the file locked waits a second, never past
// the give-up time its owner set, then fails without a throw: held() says so). Every
// operation returns false after writing an Error line to the SDK log, and never throws.
// Row contents are hostile on reading: a damaged row is deleted, never trusted.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "marlet_sdk/src/report/marlet_config.h"
#include "platform/named_objects.h"

namespace SQLite {
class Database;
}
class MarletRequest;

class RequestStorage {
 public:
  // `now_seconds`: seconds since 1970 for failure times and the back-off (tests inject
  // one); the system clock when empty.
  explicit RequestStorage(std::function<int64_t()> now_seconds = {});
  ~RequestStorage();

  // Opens (creating) "mc_<app_key>_0e.db" in `db_dir`, a Windows path, UTF-8; an empty or
  // unusable folder falls back to <roaming app data>\Obrisk\marlet. False when no folder
  // or file can be used, or the file is held by another connection past the busy wait
  // (open_error() says why). A failed Init may be tried again on the same object: the
  // first opener of the app key still clears the stale marks once it gets the file.
  bool Init(const std::string& db_dir, const MarletConfig& config);
  bool CreateTableIfNotExist();
  bool UpdateRequestState();
  // Inserts the request with `running` (0 or 1); `id` gets the row id.
  bool RecordRequest(const std::shared_ptr<MarletRequest>& request, int running, int64_t& id);
  // Inserts every request with `running` in one transaction (one write to disk for all)
  // and sets each one's `id`; on failure none is inserted and every `id` stays as it was.
  bool RecordRequests(const std::vector<std::shared_ptr<MarletRequest>>& requests, int running);
  // True when exactly one row went.
  bool DeleteRequest(int64_t id);
  // Deletes the rows in one transaction; true when it was written (rows already gone
  // count as deleted).
  bool DeleteRequests(const std::vector<int64_t>& ids);
  // Content, count and failure time (now); true when the row exists.
  bool UpdateRequest(const std::shared_ptr<MarletRequest>& request);
  // The same, and the row goes back to the store (running 0).
  bool UpdateFailedRequest(const std::shared_ptr<MarletRequest>& request);
  // Appends up to ten due rows as requests, marked running, in one transaction. On
  // failure the transaction is rolled back and nothing is appended.
  bool LoadPendingRequests(std::vector<std::shared_ptr<MarletRequest>>& out);

  // Tests: runs SQL on the store's own connection (connection settings such as
  // max_page_count); false when it fails.
  bool ExecForTesting(const std::string& sql);

  // Write transactions begun on the file so far (each one a flush of the disk).
  uint64_t writes() const { return writes_; }
  // The last write found the file held by another connection for as long as it waited.
  bool held() const { return held_; }
  // Why the last Init failed (the SQLite error text, or the folder's or file's fault);
  // empty after one that succeeded.
  const std::string& open_error() const { return open_error_; }
  // How long a statement waits for a file held elsewhere (kBusyTimeoutMs unless set);
  // never past the give-up time.
  void SetBusyWait(std::chrono::milliseconds wait) { busy_wait_ = wait; }
  // Init's failures write their Error lines to the SDK log (on by default); a caller that
  // tries again every second turns them off after the first.
  void SetOpenErrorsLogged(bool logged) { open_errors_logged_ = logged; }
  // Waits for a file held elsewhere end by this steady-clock time (its ticks since the
  // clock's epoch), whatever the busy time-out leaves: its owner may set it from any
  // thread, even while a write waits. It must outlive the store.
  void SetGiveUpTime(const std::atomic<std::chrono::steady_clock::rep>* ticks) { give_up_at_ = ticks; }

  // The database file as a Windows path (empty before Init).
  const std::wstring& path() const { return path_; }

  static std::string FileName(const std::string& app_key) { return "mc_" + app_key + "_0e.db"; }
  static std::string PresenceName(const std::string& app_key) { return "TMarletClient_" + app_key; }
  // A locked file is waited for this long before a statement fails.
  static constexpr int kBusyTimeoutMs = 1000;
  // Rows one load returns at most.
  static constexpr size_t kLoadBatch = 10;

 private:
  bool Update(const std::shared_ptr<MarletRequest>& request, bool hand_back, const char* function);
  // One statement of Init, run without a throw; on failure notes and logs SQLite's reason.
  bool OpenStep(const char* sql, const char* function);
  uint32_t NowSeconds() const;
  // SQLite's busy handler: true (wait on) until the busy time-out or the give-up time.
  static int BusyWait(void* self, int count);
  // Notes whether a write found the file held elsewhere; when it did, logs the one line.
  bool HeldElsewhere(bool held, const char* function, const char* prefix);

  std::function<int64_t()> now_seconds_;
  std::shared_ptr<SQLite::Database> db_;
  std::string app_key_;
  std::wstring path_;
  uint64_t writes_ = 0;
  bool held_ = false;
  std::string open_error_;
  bool open_errors_logged_ = true;
  std::chrono::milliseconds busy_wait_{kBusyTimeoutMs};
  // Whether this object has asked who is first of the app key, and, when it was first,
  // whether clearing the stale marks is still owed (the file was held when it tried).
  bool presence_settled_ = false;
  bool reset_owed_ = false;
  std::chrono::steady_clock::time_point busy_since_{};
  const std::atomic<std::chrono::steady_clock::rep>* give_up_at_ = nullptr;
};
