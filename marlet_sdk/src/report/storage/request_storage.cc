#include "marlet_sdk/src/report/storage/request_storage.h"

#include <sqlite3.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "marlet_sdk/src/report/log/marlet_logger.h"
#include "marlet_sdk/src/report/transport/marlet_request.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS marlet_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority "
    "INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running "
    "INTEGER)";
// The due rows in the order a load takes them: a load reads its ten rows, not the whole
// table, so a backlog of thousands costs no more per load than a few rows do.
constexpr char kCreateDueIndex[] =
    "CREATE INDEX IF NOT EXISTS marlet_events_due ON marlet_events(running, priority DESC, id)";
constexpr char kPragmas[] = "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;";
constexpr char kResetRunning[] = "UPDATE marlet_events SET running = 0";
constexpr char kInsert[] =
    "INSERT INTO marlet_events (event_code, priority, report_count, event_time, event_content, "
    "last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr char kDelete[] = "DELETE FROM marlet_events WHERE id=";
constexpr char kUpdate[] =
    "UPDATE marlet_events SET event_content = ?, report_count = ?, last_upload_failed_time = ? WHERE id=";
constexpr char kUpdateFailed[] =
    "UPDATE marlet_events SET event_content = ?, report_count = ?, last_upload_failed_time = ?, running = ? WHERE "
    "id=";
constexpr char kSelectHead[] = "SELECT * FROM marlet_events WHERE running = 0 AND  ( report_count < 10 OR ";
constexpr char kSelectTail[] = " )  ORDER BY priority DESC  , id ASC  , report_count DESC  LIMIT ";
constexpr char kMarkRunning[] = "UPDATE marlet_events SET running=1 WHERE id=?";

#define STORE_LOG(function) \
  ::Marlet::LogStream(3, __FILE__, function, __LINE__, static_cast<int>(::platform::CurrentThreadId()))

void Power(sqlite3_context* context, int, sqlite3_value** args) {
  sqlite3_result_double(context, std::pow(sqlite3_value_double(args[0]), sqlite3_value_double(args[1])));
}

// The mark reset belongs to the first process of an app key: the object is held until the
// process ends, whatever becomes of the store that took it.
bool HoldPresence(const std::string& name, bool* already_existed) {
  static std::mutex* mu = new std::mutex;
  static auto* held = new std::vector<std::unique_ptr<platform::kobj::PresenceObject>>;
  std::lock_guard lock(*mu);
  auto object = std::make_unique<platform::kobj::PresenceObject>();
  if (!object->Hold(name, already_existed)) return false;
  held->push_back(std::move(object));
  return true;
}

// Values that are not UTF-8 become U+FFFD: no map fails to store.
std::string Content(const Marlet::ParamMap& params) {
  return nlohmann::json(params).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A folder that exists or was made. Not one that is no absolute drive path, on the
// read-only Z: drive, or cannot be made: the facility refuses those.
bool UsableFolder(const std::wstring& windows_dir) {
  return platform::files::CreateDirectories(windows_dir) == 0 && platform::files::FolderExists(windows_dir);
}

// A write transaction begun without a throw: another connection holding the file is a
// state the caller expects (a second process, a copy being taken), not a fault, and every
// throw of the executable shows in the crash trace.
class WriteTransaction {
 public:
  explicit WriteTransaction(SQLite::Database& db) : db_(db), code_(db.tryExec("BEGIN IMMEDIATE")) {}
  ~WriteTransaction() {
    if (code_ == SQLITE_OK && !committed_) db_.tryExec("ROLLBACK");
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  bool begun() const { return code_ == SQLITE_OK; }
  bool held_elsewhere() const { return (code_ & 0xff) == SQLITE_BUSY; }
  void Commit() {
    db_.exec("COMMIT");
    committed_ = true;
  }

 private:
  SQLite::Database& db_;
  const int code_;
  bool committed_ = false;
};

// One request as a new row of kInsert; throws when no row was made.
void InsertRow(SQLite::Statement& insert, const MarletRequest& request, int running) {
  const std::string content = Content(request.params);
  insert.bind(1, request.event_code);
  insert.bind(2, request.priority);
  insert.bind(3, request.report_count);
  insert.bind(4, static_cast<int64_t>(request.event_time));
  insert.bind(5, content.data(), static_cast<int>(content.size()));
  insert.bind(6, 0);
  insert.bind(7, running);
  if (insert.exec() != 1) throw std::runtime_error("row not inserted");
}

}  // namespace

RequestStorage::RequestStorage(std::function<int64_t()> now_seconds) : now_seconds_(std::move(now_seconds)) {}

int RequestStorage::BusyWait(void* self, int count) {
  auto& store = *static_cast<RequestStorage*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) store.busy_since_ = now;
  auto until = store.busy_since_ + store.busy_wait_;
  if (store.give_up_at_)
    until = std::min(until, std::chrono::steady_clock::time_point(
                                std::chrono::steady_clock::duration(store.give_up_at_->load())));
  if (now >= until) return 0;
  // Short steps at first: a writer that holds the file only for its own short transaction
  // lets go within a few milliseconds.
  const auto step = std::chrono::milliseconds(std::min(count + 1, 10));
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, until - now));
  return 1;
}

bool RequestStorage::HeldElsewhere(bool held, const char* function, const char* prefix) {
  held_ = held;
  if (held) STORE_LOG(function) << prefix << db_->getErrorMsg();
  return held;
}

RequestStorage::~RequestStorage() = default;

uint32_t RequestStorage::NowSeconds() const {
  const int64_t now = now_seconds_ ? now_seconds_()
                                   : std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
  return static_cast<uint32_t>(now);
}

bool RequestStorage::Init(const std::string& db_dir, const MarletConfig& config) {
  app_key_ = config.app_key;
  db_.reset();
  open_error_.clear();
  std::wstring dir = platform::Utf8ToWide(db_dir);
  bool usable = !dir.empty() && UsableFolder(dir);
  if (!usable) {
    // Never the current directory: the default folder, or no store.
    dir = platform::Machine::Current().KnownFolderPath(platform::KnownFolder::kRoamingAppData) + L"\\Obrisk\\marlet";
    usable = UsableFolder(dir);
  }
  if (!dir.empty() && dir.back() != L'\\') dir += L'\\';
  const std::string name = FileName(app_key_);
  path_ = dir + platform::Utf8ToWide(name);
  try {
    if (!usable) throw std::runtime_error("no usable folder");
    uint32_t error = 0;
    const std::string file = platform::files::LibraryPath(path_, true, &error);
    if (file.empty()) throw std::runtime_error("file refused, error " + std::to_string(error));
    db_ = std::make_shared<SQLite::Database>(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    sqlite3_busy_handler(db_->getHandle(), &RequestStorage::BusyWait, this);
  } catch (const std::exception& e) {
    db_.reset();
    open_error_ = e.what();
    if (open_errors_logged_)
      STORE_LOG("RequestStorage::Init") << "db init error:" << e.what() << ", path: " << platform::WideToUtf8(path_);
    return false;
  }
  // A store that is only half set up (another process held the file) is no store: the
  // next Init opens it again from the start.
  if (!CreateTableIfNotExist() || !UpdateRequestState()) {
    db_.reset();
    return false;
  }
  return true;
}

bool RequestStorage::OpenStep(const char* sql, const char* function) {
  if (db_->tryExec(sql) == SQLITE_OK) return true;
  open_error_ = db_->getErrorMsg();
  if (open_errors_logged_) STORE_LOG(function) << "db query error:" << open_error_;
  return false;
}

bool RequestStorage::CreateTableIfNotExist() {
  try {
    db_->createFunction("POWER", 2, false, nullptr, &Power);
    // Without a throw: a file another process holds is a state an open expects (it is
    // tried again), and every throw of the executable shows in the crash trace.
    if (!OpenStep(kCreateTable, "RequestStorage::CreateTableIfNotExist") ||
        !OpenStep(kCreateDueIndex, "RequestStorage::CreateTableIfNotExist"))
      return false;
    SQLite::Statement check(*db_, "SELECT POWER(2, 2)");
    if (!check.executeStep() || check.getColumn(0).getDouble() != 4.0) throw std::runtime_error("POWER self-test failed");
    return OpenStep(kPragmas, "RequestStorage::CreateTableIfNotExist");
  } catch (const std::exception& e) {
    open_error_ = e.what();
    if (open_errors_logged_) STORE_LOG("RequestStorage::CreateTableIfNotExist") << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::UpdateRequestState() {
  try {
    if (!presence_settled_) {
      bool existed = false;
      // Without the object nobody can tell who is first: the marks are left alone.
      if (!HoldPresence(PresenceName(app_key_), &existed)) throw std::runtime_error("presence object unavailable");
      presence_settled_ = true;
      reset_owed_ = !existed;
    }
    // The object is held from the first try on: a try that found the file held still owes
    // the reset, which no other process will do now.
    if (!reset_owed_) return true;
    if (!OpenStep(kResetRunning, "RequestStorage::UpdateRequestState")) return false;
    reset_owed_ = false;
    STORE_LOG("RequestStorage::UpdateRequestState") << "update db state........";
    return true;
  } catch (const std::exception& e) {
    open_error_ = e.what();
    if (open_errors_logged_) STORE_LOG("RequestStorage::UpdateRequestState") << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::RecordRequest(const std::shared_ptr<MarletRequest>& request, int running, int64_t& id) {
  try {
    if (!db_) throw std::runtime_error("no database");
    ++writes_;
    WriteTransaction transaction(*db_);
    if (HeldElsewhere(transaction.held_elsewhere(), "RequestStorage::RecordRequest", "db query error:")) return false;
    if (!transaction.begun()) throw std::runtime_error(db_->getErrorMsg());
    SQLite::Statement insert(*db_, kInsert);
    InsertRow(insert, *request, running);
    const int64_t row = db_->getLastInsertRowid();
    transaction.Commit();
    id = row;
    return true;
  } catch (const std::exception& e) {
    STORE_LOG("RequestStorage::RecordRequest") << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::RecordRequests(const std::vector<std::shared_ptr<MarletRequest>>& requests, int running) {
  if (requests.empty()) return true;
  std::vector<int64_t> ids;
  ids.reserve(requests.size());
  try {
    if (!db_) throw std::runtime_error("no database");
    ++writes_;
    WriteTransaction transaction(*db_);
    if (HeldElsewhere(transaction.held_elsewhere(), "RequestStorage::RecordRequests", "db query error:")) return false;
    if (!transaction.begun()) throw std::runtime_error(db_->getErrorMsg());
    SQLite::Statement insert(*db_, kInsert);
    for (const auto& request : requests) {
      InsertRow(insert, *request, running);
      insert.reset();
      ids.push_back(db_->getLastInsertRowid());
    }
    transaction.Commit();
  } catch (const std::exception& e) {
    STORE_LOG("RequestStorage::RecordRequests") << "db query error:" << e.what();
    return false;
  }
  for (size_t i = 0; i < requests.size(); ++i) requests[i]->id = ids[i];
  return true;
}

bool RequestStorage::DeleteRequest(int64_t id) {
  try {
    if (!db_) throw std::runtime_error("no database");
    ++writes_;
    WriteTransaction transaction(*db_);
    if (HeldElsewhere(transaction.held_elsewhere(), "RequestStorage::DeleteRequest", "db query error:")) return false;
    if (!transaction.begun()) throw std::runtime_error(db_->getErrorMsg());
    const int changed = db_->exec(kDelete + std::to_string(id));
    transaction.Commit();
    return changed == 1;
  } catch (const std::exception& e) {
    STORE_LOG("RequestStorage::DeleteRequest") << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::DeleteRequests(const std::vector<int64_t>& ids) {
  if (ids.empty()) return true;
  try {
    if (!db_) throw std::runtime_error("no database");
    ++writes_;
    WriteTransaction transaction(*db_);
    if (HeldElsewhere(transaction.held_elsewhere(), "RequestStorage::DeleteRequests", "db query error:")) return false;
    if (!transaction.begun()) throw std::runtime_error(db_->getErrorMsg());
    SQLite::Statement remove(*db_, "DELETE FROM marlet_events WHERE id=?");
    for (const int64_t id : ids) {
      remove.bind(1, static_cast<int64_t>(id));
      remove.exec();
      remove.reset();
    }
    transaction.Commit();
    return true;
  } catch (const std::exception& e) {
    STORE_LOG("RequestStorage::DeleteRequests") << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::Update(const std::shared_ptr<MarletRequest>& request, bool hand_back, const char* function) {
  try {
    if (!db_) throw std::runtime_error("no database");
    const std::string content = Content(request->params);
    ++writes_;
    WriteTransaction transaction(*db_);
    if (HeldElsewhere(transaction.held_elsewhere(), function, "db query error:")) return false;
    if (!transaction.begun()) throw std::runtime_error(db_->getErrorMsg());
    SQLite::Statement update(*db_, std::string(hand_back ? kUpdateFailed : kUpdate) + std::to_string(request->id));
    update.bind(1, content.data(), static_cast<int>(content.size()));
    update.bind(2, request->report_count);
    update.bind(3, NowSeconds());
    if (hand_back) update.bind(4, 0);
    const int changed = update.exec();
    transaction.Commit();
    return changed == 1;
  } catch (const std::exception& e) {
    STORE_LOG(function) << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::UpdateRequest(const std::shared_ptr<MarletRequest>& request) {
  return Update(request, false, "RequestStorage::UpdateRequest");
}

bool RequestStorage::UpdateFailedRequest(const std::shared_ptr<MarletRequest>& request) {
  return Update(request, true, "RequestStorage::UpdateFailedRequest");
}

bool RequestStorage::LoadPendingRequests(std::vector<std::shared_ptr<MarletRequest>>& out) {
  const size_t kept = out.size();
  try {
    if (!db_) throw std::runtime_error("no database");
    const std::string select = std::string(kSelectHead) + " ( " + std::to_string(NowSeconds()) +
                               " - last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  ) " +
                               kSelectTail + std::to_string(kLoadBatch);
    // Immediate: a second process cannot mark the same rows between the select and the marks.
    ++writes_;
    WriteTransaction transaction(*db_);
    if (HeldElsewhere(transaction.held_elsewhere(), "RequestStorage::LoadPendingRequests", "LoadPendingRequests db error:"))
      return false;
    if (!transaction.begun()) throw std::runtime_error(db_->getErrorMsg());
    SQLite::Statement rows(*db_, select);
    SQLite::Statement mark(*db_, kMarkRunning);
    std::vector<int64_t> damaged;
    while (rows.executeStep()) {
      const int64_t id = rows.getColumn(0).getInt64();
      const std::string code = rows.getColumn(1).getString();
      const std::string content = rows.getColumn(5).getString();
      Marlet::ParamMap params;
      bool usable = false;
      const nlohmann::json json = nlohmann::json::parse(content, nullptr, false);
      if (json.is_object()) {
        usable = true;
        for (const auto& [key, value] : json.items()) {
          if (!value.is_string()) {
            usable = false;
            break;
          }
          params[key] = value.get<std::string>();
        }
      }
      if (!usable || code.empty()) {
        // Only a damaged file holds such a row; kept, it would end every later load here.
        STORE_LOG("RequestStorage::LoadPendingRequests")
            << "LoadPendingRequests json parse error, id=" << id << ", event_code=" << code << ", row deleted";
        damaged.push_back(id);
        continue;
      }
      auto request = std::make_shared<MarletRequest>(code, params);
      request->id = id;
      request->priority = rows.getColumn(2).getInt();
      request->report_count = static_cast<uint32_t>(rows.getColumn(3).getInt64());
      request->event_time = rows.getColumn(4).getInt64();
      out.push_back(std::move(request));
      mark.bind(1, static_cast<int64_t>(id));
      if (mark.exec() != 1) throw std::runtime_error("row not marked");
      mark.reset();
    }
    for (const int64_t id : damaged) db_->exec(kDelete + std::to_string(id));
    transaction.Commit();
    return true;
  } catch (const std::exception& e) {
    // The transaction's destructor rolls back: none of these rows is marked, so none is handed out.
    out.resize(kept);
    STORE_LOG("RequestStorage::LoadPendingRequests") << "LoadPendingRequests db error:" << e.what();
    return false;
  }
}

bool RequestStorage::ExecForTesting(const std::string& sql) {
  try {
    if (!db_) return false;
    db_->exec(sql);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
