/*
 * Stores a Windows-style registry in an SQLite file: a keys table of paths per hive with their
 * parents, and a vals table of named, typed values, looked up by case-folded forms. Each public
 * method normalises and validates the key, holds mu_, gets this process's connection from Db, and
 * writes inside an IMMEDIATE transaction, turning exceptions into statuses. A journal run records
 * the first prior state of each key and value under its roots, plus what the run last wrote.
 * RollBackJournal can then undo the run while keeping later writes by others.
 */
#include "platform/registry.h"

#include <signal.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/text.h"

namespace platform::reg {
namespace {

// Canonical form of a key path: components joined by one backslash, no leading or
// trailing separators. Empty components (doubled backslashes) are dropped.
std::wstring NormalizeKey(std::wstring_view key) {
  std::wstring out;
  size_t i = 0;
  while (i < key.size()) {
    size_t j = key.find(L'\\', i);
    if (j == std::wstring_view::npos) j = key.size();
    if (j > i) {
      if (!out.empty()) out.push_back(L'\\');
      out.append(key.substr(i, j - i));
    }
    i = j + 1;
  }
  return out;
}

// The folded UTF-8 form used for every lookup, so spellings that differ only in case reach the
// same row.
std::string Lc(std::wstring_view s) { return WideToUtf8(FoldCase(s)); }

// Windows' own limits: a key name component of at most 255 characters, a tree at most
// 512 levels deep. Names past them cannot exist on Windows, and here they would make
// every key path quadratic in its depth. A NUL cannot be passed through the Win32
// calls at all; stored, it would end the text early in SQLite's string functions.
constexpr size_t kMaxKeyComponent = 255;
constexpr size_t kMaxKeyDepth = 512;

// Expects a normalised key, so no component is empty. Component length and depth are checked in
// one pass, and the empty root passes. Example: 513 one-letter components fail on the 513th.
bool ValidKey(std::wstring_view norm) {
  if (norm.find(L'\0') != std::wstring_view::npos) return false;
  size_t depth = 0;
  size_t start = 0;
  while (start <= norm.size() && !norm.empty()) {
    size_t end = norm.find(L'\\', start);
    if (end == std::wstring_view::npos) end = norm.size();
    if (end - start > kMaxKeyComponent || ++depth > kMaxKeyDepth) return false;
    start = end + 1;
  }
  return true;
}

// Every key path below `key_lc` lies in [key_lc + "\\", key_lc + "]"): ']' follows '\\'
// in byte order, and SQLite compares text by its bytes. A range the primary keys
// answer, instead of a scan comparing every path.
std::string SubtreeEnd(const std::string& key_lc) { return key_lc + "]"; }

// Everything before the last backslash, or empty (the hive root) for a top-level key. Example:
// a\b\c gives a\b.
std::string ParentOf(const std::string& path_lc) {
  auto pos = path_lc.rfind('\\');
  return pos == std::string::npos ? std::string() : path_lc.substr(0, pos);
}

// The caller holds mu_. The answer comes from a primary-key lookup in keys.
bool KeyExistsLocked(SQLite::Database& db, Hive hive, const std::string& path_lc) {
  if (path_lc.empty()) return true;  // a hive root always exists
  SQLite::Statement q(db, "SELECT 1 FROM keys WHERE hive=? AND path_lc=?");
  q.bind(1, static_cast<int>(hive));
  q.bind(2, path_lc);
  return q.executeStep();
}

// Inserts the key and each missing parent.
void InsertKeyChain(SQLite::Database& db, Hive hive, const std::wstring& norm) {
  // One statement is reused for each prefix. INSERT OR IGNORE leaves existing keys and their
  // stored spelling untouched. Example: A\B\C inserts A, A\B and A\B\C in that order, each with
  // its parent.
  SQLite::Statement ins(db, "INSERT OR IGNORE INTO keys(hive, path_lc, path, parent_lc) VALUES(?,?,?,?)");
  size_t pos = 0;
  while (true) {
    pos = norm.find(L'\\', pos);
    const std::wstring prefix = norm.substr(0, pos);
    const std::string lc = Lc(prefix);
    ins.bind(1, static_cast<int>(hive));
    ins.bind(2, lc);
    ins.bind(3, WideToUtf8(prefix));
    ins.bind(4, ParentOf(lc));
    ins.exec();
    ins.reset();
    if (pos == std::wstring::npos) break;
    ++pos;
  }
}

// Who a process is: its pid and the kernel's start time of that pid, so that a later
// process given the same pid is not taken for it. nullopt when /proc cannot tell; an empty
// start time when the process is gone (a zombie has ended too).
std::optional<std::string> StartTimeOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) {
    // An unreadable stat counts as gone only when kill with signal 0 reports no such process. Any
    // other failure leaves the answer unknown.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return std::string();
    return std::nullopt;
  }
  // "pid (comm) state ppid ...": the command name may hold blanks and parentheses.
  const size_t close = line.rfind(')');
  // The state is two characters past the last ')', after its blank. A line too short to hold it
  // counts as unknown, not as gone.
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  const char state = line[close + 2];
  // Zombie and dead states count as ended, like a missing process.
  if (state == 'Z' || state == 'X') return std::string();
  size_t at = close + 2;
  // at starts on field 3, the state, and each blank found moves it one field on. After 19 blanks
  // it stands on field 22.
  for (int field = 3; field < 22; ++field) {  // the start time is field 22
    at = line.find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  // When field 22 is the last, find gives npos and substr takes the rest of the line.
  return line.substr(at, line.find(' ', at) - at);
}

// Gives pid:starttime. The part after the colon is empty when /proc cannot tell or the process is
// gone.
std::string ProcessIdentity(long pid) { return std::to_string(pid) + ":" + StartTimeOf(pid).value_or(""); }

// Parses an identity made by ProcessIdentity. A missing colon, an unparsable pid or a pid of zero
// or less means not alive. An empty start time matches any live process with that pid; otherwise
// the start time must match. Example: 1234:5678 is not alive when /proc now gives 1234 a start
// time of 9999.
bool OwnerAlive(const std::string& owner) {
  const size_t colon = owner.find(':');
  long pid = 0;
  try {
    pid = colon == std::string::npos ? 0 : std::stol(owner.substr(0, colon));
  } catch (const std::exception&) {
  }
  if (pid <= 0) return false;
  const std::optional<std::string> start = StartTimeOf(pid);
  // Where /proc cannot tell (hidden, or its start time was not known), a live pid counts.
  if (!start) return true;
  if (start->empty()) return false;
  return colon + 1 == owner.size() || owner.substr(colon + 1) == *start;
}

// Journal rows: the prior state of a key (is_key 1: existed) or of a value (is_key 0:
// existed, and then its name as stored, type and data), on its first touch in a run.
// The calls below run inside the write's own transaction, so a write and its record land
// together or not at all.

// True when one of the run's roots in `hive` meets `path_lc` as `where` says (?3 the path).
bool AnyRoot(SQLite::Database& db, const std::string& run, Hive hive, const std::string& path_lc, const char* where) {
  // With no run, nothing is journaled. `where` is pasted into the SQL text with ?3 bound to the
  // path; the callers here pass fixed conditions.
  if (run.empty()) return false;
  SQLite::Statement q(db, std::string("SELECT 1 FROM journal_roots WHERE run=?1 AND hive=?2 AND ") + where);
  q.bind(1, run);
  q.bind(2, static_cast<int>(hive));
  q.bind(3, path_lc);
  return q.executeStep();
}

bool Journaled(SQLite::Database& db, const std::string& run, Hive hive, const std::string& path_lc) {
  // True when path_lc is a root or lies below one: its first length(root)+1 characters equal the
  // root plus a backslash. So root a\b covers a\b\c but not a\bc.
  return AnyRoot(db, run, hive, path_lc, "(path_lc=?3 OR substr(?3, 1, length(path_lc) + 1)=path_lc || '\\')");
}

// A key above a root: its missing ones are the run's to remove again when they stay empty.
bool AboveRoot(SQLite::Database& db, const std::string& run, Hive hive, const std::string& path_lc) {
  // The reverse test: some root lies below path_lc. Example: root a\b\c puts a and a\b above it.
  return AnyRoot(db, run, hive, path_lc, "substr(path_lc, 1, length(?3) + 1)=?3 || '\\'");
}

void InsertKeyRecord(SQLite::Database& db, const std::string& run, Hive hive, const std::string& path_lc,
                     const std::string& path) {
  // The NOT EXISTS guard keeps only the first record per key per run. A later call, after the run
  // has created the key, cannot overwrite existed=0. Callers run this before the write it
  // describes, so EXISTS reads the prior state.
  SQLite::Statement ins(db,
                        "INSERT INTO journal(run, hive, is_key, path, path_lc, name, name_lc, existed, type, data)"
                        " SELECT ?1, ?2, 1, ?3, ?4, '', '', EXISTS(SELECT 1 FROM keys WHERE hive=?2 AND path_lc=?4),"
                        " 0, NULL WHERE NOT EXISTS(SELECT 1 FROM journal WHERE run=?1 AND hive=?2 AND is_key=1"
                        " AND path_lc=?4)");
  ins.bind(1, run);
  ins.bind(2, static_cast<int>(hive));
  ins.bind(3, path);
  ins.bind(4, path_lc);
  ins.exec();
}

void RecordKey(SQLite::Database& db, const std::string& run, Hive hive, const std::string& path_lc,
               const std::string& path) {
  // Records a key only when it lies at or under one of the run's roots.
  if (Journaled(db, run, hive, path_lc)) InsertKeyRecord(db, run, hive, path_lc, path);
}

// What the run's latest write left in a value it recorded: its type and data, or nothing
// (`type` empty). The rollback puts back only a value that still holds it.
void NoteWritten(SQLite::Database& db, const std::string& run, Hive hive, const std::string& key_lc,
                 const std::string& name_lc, std::optional<uint32_t> type, std::span<const uint8_t> data) {
  // Updates the run's record of this value, if there is one. A value outside the roots has no
  // record, and nothing changes.
  if (run.empty()) return;
  SQLite::Statement up(db,
                       "UPDATE journal SET now_present=?1, now_type=?2, now_data=?3 WHERE run=?4 AND hive=?5"
                       " AND is_key=0 AND path_lc=?6 AND name_lc=?7");
  // For a delete, type is nullopt: now_present becomes 0, and now_type and now_data stay unbound,
  // which SQLite reads as NULL.
  up.bind(1, type ? 1 : 0);
  if (type) {
    static const uint8_t kEmpty = 0;
    up.bind(2, static_cast<int64_t>(*type));
    // kEmpty gives empty data a non-null pointer, so it is stored as a zero-length blob, as in
    // vals.
    up.bind(3, data.empty() ? &kEmpty : data.data(), static_cast<int>(data.size()));
  }
  up.bind(4, run);
  up.bind(5, static_cast<int>(hive));
  up.bind(6, key_lc);
  up.bind(7, name_lc);
  up.exec();
}

void RecordValue(SQLite::Database& db, const std::string& run, Hive hive, const std::string& key_lc,
                 const std::string& key_path, const std::string& name_lc, const std::string& name) {
  if (!Journaled(db, run, hive, key_lc)) return;
  // The LEFT JOIN on a one-row select yields a row even when the value is missing. Then existed is
  // 0, type and data are NULL, and the name is the caller's spelling. A value that exists keeps
  // its stored spelling, type and data. Only the first touch per run is recorded.
  SQLite::Statement ins(db,
                        "INSERT INTO journal(run, hive, is_key, path, path_lc, name, name_lc, existed, type, data)"
                        " SELECT ?1, ?2, 0, ?3, ?4, coalesce(v.name, ?6), ?5, v.name IS NOT NULL, v.type, v.data"
                        " FROM (SELECT 1) LEFT JOIN vals v ON v.hive=?2 AND v.key_lc=?4 AND v.name_lc=?5"
                        " WHERE NOT EXISTS(SELECT 1 FROM journal WHERE run=?1 AND hive=?2 AND is_key=0"
                        " AND path_lc=?4 AND name_lc=?5)");
  ins.bind(1, run);
  ins.bind(2, static_cast<int>(hive));
  ins.bind(3, key_path);
  ins.bind(4, key_lc);
  ins.bind(5, name_lc);
  ins.bind(6, name);
  ins.exec();
}

// Before a tree goes: every value, then every key deepest first, so that undoing the
// records latest first brings keys back parents first and then their values.
void RecordTree(SQLite::Database& db, const std::string& run, Hive hive, const std::string& key_lc) {
  if (run.empty()) return;
  std::vector<std::pair<std::string, std::string>> keys;  // path_lc, path
  {
    // The key itself plus every path in its subtree range, longest first. Example: a, a\b and
    // a\b\c come back as a\b\c, a\b, a.
    SQLite::Statement q(db,
                        "SELECT path_lc, path FROM keys WHERE hive=?1 AND (path_lc=?2 OR (path_lc>=?3 AND path_lc<?4))"
                        " ORDER BY length(path_lc) DESC");
    q.bind(1, static_cast<int>(hive));
    q.bind(2, key_lc);
    q.bind(3, key_lc + "\\");
    q.bind(4, SubtreeEnd(key_lc));
    while (q.executeStep()) keys.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
  }
  // All values are recorded before any key, so every key record of the tree gets a higher seq than
  // its values.
  for (const auto& [path_lc, path] : keys) {
    std::vector<std::pair<std::string, std::string>> names;
    SQLite::Statement q(db, "SELECT name_lc, name FROM vals WHERE hive=? AND key_lc=?");
    q.bind(1, static_cast<int>(hive));
    q.bind(2, path_lc);
    while (q.executeStep()) names.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
    for (const auto& [name_lc, name] : names) RecordValue(db, run, hive, path_lc, path, name_lc, name);
  }
  for (const auto& [path_lc, path] : keys) RecordKey(db, run, hive, path_lc, path);
}

}  // namespace

// A run id found in the environment was set by the program that started this one. LiveJournal
// checks its owner later. The connection opens at once, so a bad file fails here with its name in
// the message.
Registry::Registry(std::string file) : file_(std::move(file)) {
  if (const char* run = std::getenv(kJournalEnv)) journal_ = run;
  std::lock_guard lock(mu_);
  try {
    Db();
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot open registry " + file_ + ": " + e.what());
  }
}

Registry::~Registry() = default;

// The cached connection is returned only to the process that opened it. After a fork the pid
// differs and a new connection is opened.
SQLite::Database& Registry::Db() {
  const long pid = static_cast<long>(::getpid());
  if (db_ && owner_pid_ == pid) return *db_;
  if (db_) {
    // A forked child must not touch the parent's connection; drop it without closing
    // the parent's file handles through SQLite.
    (void)db_.release();
  }
  auto db = std::make_unique<SQLite::Database>(file_,
                                               SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // Waits up to 10 seconds for another connection's lock before an operation fails.
  db->setBusyTimeout(10000);
  // WAL lets readers go on while another connection writes.
  db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA synchronous=NORMAL");
  // Every statement is IF NOT EXISTS, so each new connection in any process can run this.
  db->exec(
      "CREATE TABLE IF NOT EXISTS keys(hive INTEGER NOT NULL, path_lc TEXT NOT NULL,"
      " path TEXT NOT NULL, parent_lc TEXT NOT NULL, PRIMARY KEY(hive, path_lc));"
      "CREATE INDEX IF NOT EXISTS keys_parent ON keys(hive, parent_lc);"
      "CREATE TABLE IF NOT EXISTS vals(hive INTEGER NOT NULL, key_lc TEXT NOT NULL,"
      " name_lc TEXT NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
      " PRIMARY KEY(hive, key_lc, name_lc));"
      "CREATE TABLE IF NOT EXISTS journal_roots(run TEXT NOT NULL, hive INTEGER NOT NULL, path_lc TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS journal(seq INTEGER PRIMARY KEY AUTOINCREMENT, run TEXT NOT NULL,"
      " hive INTEGER NOT NULL, is_key INTEGER NOT NULL, path TEXT NOT NULL, path_lc TEXT NOT NULL,"
      " name TEXT NOT NULL, name_lc TEXT NOT NULL, existed INTEGER NOT NULL, type INTEGER, data BLOB);"
      "CREATE INDEX IF NOT EXISTS journal_run ON journal(run, hive, is_key, path_lc, name_lc);"
      "CREATE TABLE IF NOT EXISTS journal_owners(run TEXT PRIMARY KEY, owner TEXT NOT NULL);");
  // What a run last wrote to each value it recorded; files from before it lack the columns.
  bool has_now = false;
  {
    SQLite::Statement cols(*db, "SELECT 1 FROM pragma_table_info('journal') WHERE name='now_present'");
    has_now = cols.executeStep();
  }
  // Checked again under the IMMEDIATE transaction's write lock, so two processes upgrading the
  // file at once add the columns only once.
  if (!has_now) {
    SQLite::Transaction tx(*db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement cols(*db, "SELECT 1 FROM pragma_table_info('journal') WHERE name='now_present'");
    if (!cols.executeStep())
      db->exec("ALTER TABLE journal ADD COLUMN now_present INTEGER;"
               "ALTER TABLE journal ADD COLUMN now_type INTEGER;"
               "ALTER TABLE journal ADD COLUMN now_data BLOB;");
    cols.reset();
    tx.commit();
  }
  // A failure before this point leaves db_ empty, so the next call tries again.
  db_ = std::move(db);
  owner_pid_ = pid;
  return *db_;
}

std::string Registry::LiveJournal(SQLite::Database& db) {
  // The process that started the run uses it without a check. Any other process, such as a child
  // that inherited the environment variable, asks journal_owners whether the starter still lives.
  if (journal_.empty() || journal_started_by_ == static_cast<long>(::getpid())) return journal_;
  SQLite::Statement q(db, "SELECT owner FROM journal_owners WHERE run=?");
  q.bind(1, journal_);
  if (q.executeStep() && OwnerAlive(q.getColumn(0).getString())) return journal_;
  // The run that started it is over or was killed: its journal is no longer anyone's.
  journal_.clear();
  return {};
}

// Validation and the empty root, which always exists, return before the lock. A write-fault hook
// can fail the call before any database work.
Status Registry::CreateKey(Hive hive, std::wstring_view key) {
  const std::wstring norm = NormalizeKey(key);
  if (!ValidKey(norm)) return kInvalidParameter;
  if (norm.empty()) return kSuccess;
  std::lock_guard lock(mu_);
  if (write_fault_)
    if (const Status f = write_fault_(hive, norm, {}); f != kSuccess) return f;
  try {
    auto& db = Db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    if (const std::string run = LiveJournal(db); !run.empty()) {
      // Walks each prefix, shortest first. A prefix at or under a root is recorded whether it
      // exists or not. A missing prefix above a root is recorded too, so rollback removes it if it
      // stays empty. Example: with root a\b\c, creating a\b\c\d records a and a\b only if missing,
      // and a\b\c and a\b\c\d always.
      for (size_t pos = 0;; ++pos) {
        pos = norm.find(L'\\', pos);
        const std::wstring prefix = norm.substr(0, pos);
        const std::string prefix_lc = Lc(prefix);
        if (Journaled(db, run, hive, prefix_lc)) {
          InsertKeyRecord(db, run, hive, prefix_lc, WideToUtf8(prefix));
        } else if (!KeyExistsLocked(db, hive, prefix_lc) && AboveRoot(db, run, hive, prefix_lc)) {
          InsertKeyRecord(db, run, hive, prefix_lc, WideToUtf8(prefix));
        }
        if (pos == std::wstring::npos) break;
      }
    }
    // The records are written before the keys are inserted, so their EXISTS tests see the state
    // before this call.
    InsertKeyChain(db, hive, norm);
    tx.commit();
    return kSuccess;
  } catch (const std::exception&) {
    return kCantWrite;
  }
}

// An invalid name or any database error reads as not existing.
bool Registry::KeyExists(Hive hive, std::wstring_view key) {
  const std::wstring norm = NormalizeKey(key);
  if (!ValidKey(norm)) return false;
  std::lock_guard lock(mu_);
  try {
    return KeyExistsLocked(Db(), hive, Lc(norm));
  } catch (const std::exception&) {
    return false;
  }
}

// out may be null to ask only whether the value exists. A missing key, a missing value and any
// database error all give kFileNotFound.
Status Registry::QueryValue(Hive hive, std::wstring_view key, std::wstring_view name, Value* out) {
  const std::wstring norm = NormalizeKey(key);
  if (!ValidKey(norm) || name.find(L'\0') != std::wstring_view::npos) return kInvalidParameter;
  const std::string key_lc = Lc(norm);
  std::lock_guard lock(mu_);
  try {
    auto& db = Db();
    SQLite::Statement q(db, "SELECT name, type, data FROM vals WHERE hive=? AND key_lc=? AND name_lc=?");
    q.bind(1, static_cast<int>(hive));
    q.bind(2, key_lc);
    q.bind(3, Lc(name));
    if (!q.executeStep()) return kFileNotFound;
    if (out) {
      out->name = Utf8ToWide(q.getColumn(0).getString());
      out->type = static_cast<uint32_t>(q.getColumn(1).getInt64());
      const auto col = q.getColumn(2);
      // The blob pointer is valid only while the statement stays on this row, so the bytes are
      // copied here.
      const auto* p = static_cast<const uint8_t*>(col.getBlob());
      out->data.assign(p, p + col.getBytes());
    }
    return kSuccess;
  } catch (const std::exception&) {
    return kFileNotFound;
  }
}

// The key must already exist; setting a value never creates a key. Inside the transaction the key
// is checked, the prior state recorded, the value upserted, and the write noted, so a rollback
// compares against exactly this write.
Status Registry::SetValue(Hive hive, std::wstring_view key, std::wstring_view name, uint32_t type,
                          std::span<const uint8_t> data) {
  const std::wstring norm = NormalizeKey(key);
  if (!ValidKey(norm) || name.find(L'\0') != std::wstring_view::npos) return kInvalidParameter;
  const std::string key_lc = Lc(norm);
  std::lock_guard lock(mu_);
  if (write_fault_)
    if (const Status f = write_fault_(hive, norm, name); f != kSuccess) return f;
  try {
    auto& db = Db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    if (!KeyExistsLocked(db, hive, key_lc)) return kFileNotFound;
    const std::string run = LiveJournal(db);
    RecordValue(db, run, hive, key_lc, WideToUtf8(norm), Lc(name), WideToUtf8(name));
    // On conflict only type and data change; the name keeps the spelling of its first write.
    SQLite::Statement ins(db,
                          "INSERT INTO vals(hive, key_lc, name_lc, name, type, data) VALUES(?,?,?,?,?,?)"
                          " ON CONFLICT(hive, key_lc, name_lc) DO UPDATE SET type=excluded.type,"
                          " data=excluded.data");
    ins.bind(1, static_cast<int>(hive));
    ins.bind(2, key_lc);
    ins.bind(3, Lc(name));
    ins.bind(4, WideToUtf8(name));
    ins.bind(5, static_cast<int64_t>(type));
    // SQLite stores a zero-length blob bound from a null pointer as NULL; keep it a blob.
    static const uint8_t kEmpty = 0;
    ins.bind(6, data.empty() ? &kEmpty : data.data(), static_cast<int>(data.size()));
    ins.exec();
    NoteWritten(db, run, hive, key_lc, Lc(name), type, data);
    tx.commit();
    return kSuccess;
  } catch (const std::exception&) {
    return kCantWrite;
  }
}

// The prior state is recorded and the delete noted even when nothing is removed. A missing key or
// value gives kFileNotFound.
Status Registry::DeleteValue(Hive hive, std::wstring_view key, std::wstring_view name) {
  const std::wstring norm = NormalizeKey(key);
  if (!ValidKey(norm) || name.find(L'\0') != std::wstring_view::npos) return kInvalidParameter;
  const std::string key_lc = Lc(norm);
  std::lock_guard lock(mu_);
  if (write_fault_)
    if (const Status f = write_fault_(hive, norm, name); f != kSuccess) return f;
  try {
    auto& db = Db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    const std::string run = LiveJournal(db);
    RecordValue(db, run, hive, key_lc, WideToUtf8(norm), Lc(name), WideToUtf8(name));
    SQLite::Statement del(db, "DELETE FROM vals WHERE hive=? AND key_lc=? AND name_lc=?");
    del.bind(1, static_cast<int>(hive));
    del.bind(2, key_lc);
    del.bind(3, Lc(name));
    // exec returns the number of rows changed, so 0 means there was no such value.
    const bool deleted = del.exec() > 0;
    NoteWritten(db, run, hive, key_lc, Lc(name), std::nullopt, {});
    tx.commit();
    return deleted ? kSuccess : kFileNotFound;
  } catch (const std::exception&) {
    return kCantWrite;
  }
}

Status Registry::DeleteTree(Hive hive, std::wstring_view key) {
  const std::wstring norm = NormalizeKey(key);
  if (!ValidKey(norm)) return kInvalidParameter;
  // A hive itself cannot be deleted (reg.exe and the Win32 calls refuse it).
  if (norm.empty()) return kAccessDenied;
  const std::string key_lc = Lc(norm);
  std::lock_guard lock(mu_);
  if (write_fault_)
    if (const Status f = write_fault_(hive, norm, {}); f != kSuccess) return f;
  try {
    auto& db = Db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    if (!KeyExistsLocked(db, hive, key_lc)) return kFileNotFound;
    const std::string run = LiveJournal(db);
    RecordTree(db, run, hive, key_lc);
    // One statement per table removes the key and everything below it, however deep.
    for (const char* sql : {"DELETE FROM vals WHERE hive=?1 AND (key_lc=?2 OR (key_lc>=?3 AND key_lc<?4))",
                            "DELETE FROM keys WHERE hive=?1 AND (path_lc=?2 OR (path_lc>=?3 AND path_lc<?4))"}) {
      SQLite::Statement del(db, sql);
      del.bind(1, static_cast<int>(hive));
      del.bind(2, key_lc);
      del.bind(3, key_lc + "\\");
      del.bind(4, SubtreeEnd(key_lc));
      del.exec();
    }
    // Marks every recorded value in the subtree as now absent, so a rollback restores one only if
    // it is still absent.
    if (!run.empty()) {
      SQLite::Statement gone(db,
                             "UPDATE journal SET now_present=0, now_type=NULL, now_data=NULL WHERE run=?1 AND hive=?2"
                             " AND is_key=0 AND (path_lc=?3 OR (path_lc>=?4 AND path_lc<?5))");
      gone.bind(1, run);
      gone.bind(2, static_cast<int>(hive));
      gone.bind(3, key_lc);
      gone.bind(4, key_lc + "\\");
      gone.bind(5, SubtreeEnd(key_lc));
      gone.exec();
    }
    tx.commit();
    return kSuccess;
  } catch (const std::exception&) {
    return kCantWrite;
  }
}

void Registry::SetWriteFaultForTesting(WriteFault fault) {
  // Swapped under mu_, so a write never sees the hook change halfway.
  std::lock_guard lock(mu_);
  write_fault_ = std::move(fault);
}

// Empty text means the check passed. Otherwise the text is the first problem SQLite reports or the
// exception's message; quick_check(1) stops after one finding.
std::string Registry::QuickCheck() {
  std::lock_guard lock(mu_);
  try {
    SQLite::Statement q(Db(), "PRAGMA quick_check(1)");
    if (!q.executeStep()) return "quick_check gave no answer";
    std::string answer = q.getColumn(0).getString();
    if (answer == "ok") return {};
    // One line for whoever reads it: SQLite heads its findings with a line of its own.
    for (char& c : answer)
      if (c == '\n' || c == '\r') c = ' ';
    return answer;
  } catch (const std::exception& e) {
    return e.what();
  }
}

Status Registry::StartJournal(const std::vector<std::pair<Hive, std::wstring>>& roots) {
  std::lock_guard lock(mu_);
  const long pid = static_cast<long>(::getpid());
  // The run id joins the pid with the clock, so a later process given the same pid still gets a
  // new id.
  const std::string run = std::to_string(pid) + "-" +
                          std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  const std::string owner = ProcessIdentity(pid);
  try {
    auto& db = Db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    // Journals of runs that are gone. Those of older files name no owner: gone too.
    std::vector<std::string> stale;
    {
      // Collects every run named in any of the three tables. A run with no owner row, or whose
      // owner is no longer alive, is deleted from all three.
      SQLite::Statement q(db,
                          "SELECT DISTINCT r.run, o.owner FROM (SELECT run FROM journal_roots UNION"
                          " SELECT run FROM journal UNION SELECT run FROM journal_owners) r"
                          " LEFT JOIN journal_owners o ON o.run=r.run");
      while (q.executeStep())
        if (q.getColumn(1).isNull() || !OwnerAlive(q.getColumn(1).getString()))
          stale.push_back(q.getColumn(0).getString());
    }
    for (const std::string& gone : stale) {
      for (const char* sql : {"DELETE FROM journal WHERE run=?", "DELETE FROM journal_roots WHERE run=?",
                              "DELETE FROM journal_owners WHERE run=?"}) {
        SQLite::Statement del(db, sql);
        del.bind(1, gone);
        del.exec();
      }
    }
    SQLite::Statement own(db, "INSERT INTO journal_owners(run, owner) VALUES(?,?)");
    own.bind(1, run);
    own.bind(2, owner);
    own.exec();
    SQLite::Statement ins(db, "INSERT INTO journal_roots(run, hive, path_lc) VALUES(?,?,?)");
    for (const auto& [hive, key] : roots) {
      const std::wstring norm = NormalizeKey(key);
      // An invalid or empty root returns without commit, so the transaction's cleanup and owner
      // row roll back as well, and journal_ stays as it was.
      if (!ValidKey(norm) || norm.empty()) return kInvalidParameter;
      ins.bind(1, run);
      ins.bind(2, static_cast<int>(hive));
      ins.bind(3, Lc(norm));
      ins.exec();
      ins.reset();
    }
    tx.commit();
  } catch (const std::exception&) {
    return kCantWrite;
  }
  // The object's journal state changes only after the commit has succeeded.
  journal_ = run;
  journal_started_by_ = pid;
  // Programs started from here on (a component's setup) record into the same journal.
  ::setenv(kJournalEnv, run.c_str(), 1);
  return kSuccess;
}

namespace {

// True when the value holds what the run's latest write left in it: the row's now_present,
// now_type and now_data (columns 9-11).
bool HoldsWhatTheRunWrote(SQLite::Database& db, int hive, const std::string& key_lc, const std::string& name_lc,
                          SQLite::Statement& row) {
  if (row.getColumn(9).isNull()) return false;  // recorded before writes were noted: unknown
  const bool present = row.getColumn(9).getInt() != 0;
  SQLite::Statement cur(db, "SELECT type, data FROM vals WHERE hive=? AND key_lc=? AND name_lc=?");
  cur.bind(1, hive);
  cur.bind(2, key_lc);
  cur.bind(3, name_lc);
  // The value is gone now, which matches only if the run's last act on it was a delete.
  if (!cur.executeStep()) return !present;
  // A value present now must also have been present after the run's write, with the same type and
  // byte-for-byte the same data. Example: the run wrote DWORD 1 and another program then wrote
  // DWORD 2; the data differ, so the value is kept.
  if (!present || cur.getColumn(0).getInt64() != row.getColumn(10).getInt64()) return false;
  const auto now = cur.getColumn(1);
  const auto wrote = row.getColumn(11);
  return now.getBytes() == wrote.getBytes() &&
         (now.getBytes() == 0 || std::memcmp(now.getBlob(), wrote.getBlob(), now.getBytes()) == 0);
}

}  // namespace

// Walks the run's records latest first, all in one transaction, so a failure leaves the store and
// the journal as they were. Afterwards every row of the run is deleted and journal_ is cleared.
// kept receives the full name of each value left as another program wrote it.
Status Registry::RollBackJournal(std::vector<std::wstring>* kept) {
  std::lock_guard lock(mu_);
  if (journal_.empty()) return kFileNotFound;
  const std::string run = journal_;
  try {
    auto& db = Db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement q(db,
                        "SELECT hive, is_key, path, path_lc, name, name_lc, existed, type, data, now_present,"
                        " now_type, now_data FROM journal WHERE run=? ORDER BY seq DESC");
    q.bind(1, run);
    while (q.executeStep()) {
      const int hive = q.getColumn(0).getInt();
      const bool is_key = q.getColumn(1).getInt() != 0;
      const std::string path_lc = q.getColumn(3).getString();
      const bool existed = q.getColumn(6).getInt() != 0;
      // A key that existed before the run is created again with any missing parents; one the run
      // created is removed. Latest first, a chain that CreateKey recorded shortest prefix first
      // goes deepest first, leaving each parent empty by its turn. The hive root is never removed.
      if (is_key && existed) {
        InsertKeyChain(db, static_cast<Hive>(hive), Utf8ToWide(q.getColumn(2).getString()));
      } else if (is_key) {
        // Made by the run: it goes unless someone else put something in it meanwhile.
        SQLite::Statement del(db,
                              "DELETE FROM keys WHERE hive=?1 AND path_lc=?2 AND path_lc<>''"
                              " AND NOT EXISTS(SELECT 1 FROM vals WHERE hive=?1 AND key_lc=?2)"
                              " AND NOT EXISTS(SELECT 1 FROM keys WHERE hive=?1 AND parent_lc=?2 AND path_lc<>'')");
        del.bind(1, hive);
        del.bind(2, path_lc);
        del.exec();
      } else if (!HoldsWhatTheRunWrote(db, hive, path_lc, q.getColumn(5).getString(), q)) {
        // Another program wrote it after this run did: its write stands.
        if (kept)
          kept->push_back(HiveName(static_cast<Hive>(hive)) + L"\\" + Utf8ToWide(q.getColumn(2).getString()) +
                          L"\\" + Utf8ToWide(q.getColumn(4).getString()));
      } else if (existed) {
        // The key chain comes first, since the run may have deleted the value's key.
        InsertKeyChain(db, static_cast<Hive>(hive), Utf8ToWide(q.getColumn(2).getString()));
        SQLite::Statement put(db,
                              "INSERT INTO vals(hive, key_lc, name_lc, name, type, data) VALUES(?,?,?,?,?,?)"
                              " ON CONFLICT(hive, key_lc, name_lc) DO UPDATE SET name=excluded.name,"
                              " type=excluded.type, data=excluded.data");
        put.bind(1, hive);
        put.bind(2, path_lc);
        put.bind(3, q.getColumn(5).getString());
        put.bind(4, q.getColumn(4).getString());
        put.bind(5, q.getColumn(7).getInt64());
        const auto data = q.getColumn(8);
        static const uint8_t kEmpty = 0;
        put.bind(6, data.getBytes() > 0 ? data.getBlob() : &kEmpty, data.getBytes());
        put.exec();
      } else {
        SQLite::Statement del(db, "DELETE FROM vals WHERE hive=? AND key_lc=? AND name_lc=?");
        del.bind(1, hive);
        del.bind(2, path_lc);
        del.bind(3, q.getColumn(5).getString());
        del.exec();
      }
    }
    // Ends the read of the run's journal rows before they are deleted.
    q.reset();
    for (const char* sql : {"DELETE FROM journal WHERE run=?", "DELETE FROM journal_roots WHERE run=?",
                            "DELETE FROM journal_owners WHERE run=?"}) {
      SQLite::Statement del(db, sql);
      del.bind(1, run);
      del.exec();
    }
    tx.commit();
  } catch (const std::exception&) {
    return kCantWrite;
  }
  journal_.clear();
  return kSuccess;
}

// Keeps the run's changes and drops its records. Errors are swallowed and journal_ is cleared
// regardless, so later writes through this object are not recorded.
void Registry::EndJournal() {
  std::lock_guard lock(mu_);
  if (journal_.empty()) return;
  try {
    auto& db = Db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    for (const char* sql : {"DELETE FROM journal WHERE run=?", "DELETE FROM journal_roots WHERE run=?",
                            "DELETE FROM journal_owners WHERE run=?"}) {
      SQLite::Statement del(db, sql);
      del.bind(1, journal_);
      del.exec();
    }
    tx.commit();
  } catch (const std::exception&) {
  }
  journal_.clear();
}

// Lists only direct children, through the parent index, sorted by folded path. Each name is the
// last component in its stored spelling. A missing key returns before out is cleared.
Status Registry::EnumSubKeys(Hive hive, std::wstring_view key, std::vector<std::wstring>* out) {
  const std::wstring norm = NormalizeKey(key);
  if (!ValidKey(norm)) return kInvalidParameter;
  const std::string key_lc = Lc(norm);
  std::lock_guard lock(mu_);
  try {
    auto& db = Db();
    if (!KeyExistsLocked(db, hive, key_lc)) return kFileNotFound;
    SQLite::Statement q(db, "SELECT path FROM keys WHERE hive=? AND parent_lc=? AND path_lc<>'' ORDER BY path_lc");
    q.bind(1, static_cast<int>(hive));
    q.bind(2, key_lc);
    out->clear();
    while (q.executeStep()) {
      std::wstring path = Utf8ToWide(q.getColumn(0).getString());
      auto pos = path.rfind(L'\\');
      out->push_back(pos == std::wstring::npos ? path : path.substr(pos + 1));
    }
    return kSuccess;
  } catch (const std::exception&) {
    return kFileNotFound;
  }
}

// Sorted by folded name. A missing key returns before out is cleared, leaving it untouched.
Status Registry::EnumValues(Hive hive, std::wstring_view key, std::vector<Value>* out) {
  const std::wstring norm = NormalizeKey(key);
  if (!ValidKey(norm)) return kInvalidParameter;
  const std::string key_lc = Lc(norm);
  std::lock_guard lock(mu_);
  try {
    auto& db = Db();
    if (!KeyExistsLocked(db, hive, key_lc)) return kFileNotFound;
    SQLite::Statement q(db, "SELECT name, type, data FROM vals WHERE hive=? AND key_lc=? ORDER BY name_lc");
    q.bind(1, static_cast<int>(hive));
    q.bind(2, key_lc);
    out->clear();
    while (q.executeStep()) {
      Value v;
      v.name = Utf8ToWide(q.getColumn(0).getString());
      v.type = static_cast<uint32_t>(q.getColumn(1).getInt64());
      const auto col = q.getColumn(2);
      const auto* p = static_cast<const uint8_t*>(col.getBlob());
      v.data.assign(p, p + col.getBytes());
      out->push_back(std::move(v));
    }
    return kSuccess;
  } catch (const std::exception&) {
    return kFileNotFound;
  }
}

std::vector<uint8_t> SzData(std::wstring_view text) { return WideToUtf16Le(text, true); }

// Little-endian whatever the host order: 0x01020304 gives 04 03 02 01.
std::vector<uint8_t> DwordData(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

std::vector<uint8_t> QwordData(uint64_t v) {
  std::vector<uint8_t> out(8);
  // Byte i holds bits 8i to 8i+7, so the low byte comes first, as in DwordData.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// Accepts the short or long hive name in any case; anything else, the empty name included, gives
// nullopt.
std::optional<Hive> ParseHive(std::wstring_view name) {
  const std::wstring n = FoldCase(name);
  if (n == L"hklm" || n == L"hkey_local_machine") return Hive::kLocalMachine;
  if (n == L"hkcu" || n == L"hkey_current_user") return Hive::kCurrentUser;
  if (n == L"hkcr" || n == L"hkey_classes_root") return Hive::kClassesRoot;
  return std::nullopt;
}

// The long form; a value outside the three hives gives an empty name.
std::wstring HiveName(Hive hive) {
  switch (hive) {
    case Hive::kLocalMachine: return L"HKEY_LOCAL_MACHINE";
    case Hive::kCurrentUser: return L"HKEY_CURRENT_USER";
    case Hive::kClassesRoot: return L"HKEY_CLASSES_ROOT";
  }
  return L"";
}

namespace {
struct TypeEntry { uint32_t type; const wchar_t* name; };
// One table serves both directions of the type-name mapping.
constexpr TypeEntry kTypes[] = {{kRegNone, L"REG_NONE"},     {kRegSz, L"REG_SZ"},
                                {kRegExpandSz, L"REG_EXPAND_SZ"}, {kRegBinary, L"REG_BINARY"},
                                {kRegDword, L"REG_DWORD"},   {kRegMultiSz, L"REG_MULTI_SZ"},
                                {kRegQword, L"REG_QWORD"}};
}  // namespace

std::wstring TypeName(uint32_t type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.name;
  // A type outside the table reads as its decimal number, for example REG_UNKNOWN(42);
  // ParseTypeName does not accept that form.
  return L"REG_UNKNOWN(" + std::to_wstring(type) + L")";
}

std::optional<uint32_t> ParseTypeName(std::wstring_view name) {
  for (const auto& t : kTypes)
    if (EqualsNoCase(name, t.name)) return t.type;
  return std::nullopt;
}

// Example: HKLM\Software\X gives kLocalMachine and Software\X. A bare hive name gives an empty
// key, the root. An unknown hive writes neither output.
bool SplitFullKey(std::wstring_view full, Hive* hive, std::wstring* key) {
  const size_t pos = full.find(L'\\');
  auto h = ParseHive(full.substr(0, pos));
  if (!h) return false;
  *hive = *h;
  *key = pos == std::wstring_view::npos ? std::wstring() : NormalizeKey(full.substr(pos + 1));
  return true;
}

}  // namespace platform::reg
