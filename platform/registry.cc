#include "platform/registry.h"

#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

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

std::string Lc(std::wstring_view s) { return WideToUtf8(FoldCase(s)); }

// Windows' own limits: a key name component of at most 255 characters, a tree at most
// 512 levels deep. Names past them cannot exist on Windows, and here they would make
// every key path quadratic in its depth. A NUL cannot be passed through the Win32
// calls at all; stored, it would end the text early in SQLite's string functions.
constexpr size_t kMaxKeyComponent = 255;
constexpr size_t kMaxKeyDepth = 512;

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

std::string ParentOf(const std::string& path_lc) {
  auto pos = path_lc.rfind('\\');
  return pos == std::string::npos ? std::string() : path_lc.substr(0, pos);
}

bool KeyExistsLocked(SQLite::Database& db, Hive hive, const std::string& path_lc) {
  if (path_lc.empty()) return true;  // a hive root always exists
  SQLite::Statement q(db, "SELECT 1 FROM keys WHERE hive=? AND path_lc=?");
  q.bind(1, static_cast<int>(hive));
  q.bind(2, path_lc);
  return q.executeStep();
}

}  // namespace

Registry::Registry(std::filesystem::path file) : file_(std::move(file)) {
  std::lock_guard lock(mu_);
  try {
    Db();
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot open registry " + file_.string() + ": " + e.what());
  }
}

Registry::~Registry() = default;

SQLite::Database& Registry::Db() {
  const long pid = static_cast<long>(::getpid());
  if (db_ && owner_pid_ == pid) return *db_;
  if (db_) {
    // A forked child must not touch the parent's connection; drop it without closing
    // the parent's file handles through SQLite.
    (void)db_.release();
  }
  auto db = std::make_unique<SQLite::Database>(file_.string(),
                                               SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db->setBusyTimeout(10000);
  db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA synchronous=NORMAL");
  db->exec(
      "CREATE TABLE IF NOT EXISTS keys(hive INTEGER NOT NULL, path_lc TEXT NOT NULL,"
      " path TEXT NOT NULL, parent_lc TEXT NOT NULL, PRIMARY KEY(hive, path_lc));"
      "CREATE INDEX IF NOT EXISTS keys_parent ON keys(hive, parent_lc);"
      "CREATE TABLE IF NOT EXISTS vals(hive INTEGER NOT NULL, key_lc TEXT NOT NULL,"
      " name_lc TEXT NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
      " PRIMARY KEY(hive, key_lc, name_lc));");
  db_ = std::move(db);
  owner_pid_ = pid;
  return *db_;
}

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
    SQLite::Statement ins(db,
                          "INSERT OR IGNORE INTO keys(hive, path_lc, path, parent_lc) VALUES(?,?,?,?)");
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
    tx.commit();
    return kSuccess;
  } catch (const std::exception&) {
    return kCantWrite;
  }
}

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
      const auto* p = static_cast<const uint8_t*>(col.getBlob());
      out->data.assign(p, p + col.getBytes());
    }
    return kSuccess;
  } catch (const std::exception&) {
    return kFileNotFound;
  }
}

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
    tx.commit();
    return kSuccess;
  } catch (const std::exception&) {
    return kCantWrite;
  }
}

Status Registry::DeleteValue(Hive hive, std::wstring_view key, std::wstring_view name) {
  const std::wstring norm = NormalizeKey(key);
  if (!ValidKey(norm) || name.find(L'\0') != std::wstring_view::npos) return kInvalidParameter;
  const std::string key_lc = Lc(norm);
  std::lock_guard lock(mu_);
  if (write_fault_)
    if (const Status f = write_fault_(hive, norm, name); f != kSuccess) return f;
  try {
    auto& db = Db();
    SQLite::Statement del(db, "DELETE FROM vals WHERE hive=? AND key_lc=? AND name_lc=?");
    del.bind(1, static_cast<int>(hive));
    del.bind(2, key_lc);
    del.bind(3, Lc(name));
    return del.exec() > 0 ? kSuccess : kFileNotFound;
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
    tx.commit();
    return kSuccess;
  } catch (const std::exception&) {
    return kCantWrite;
  }
}

void Registry::SetWriteFaultForTesting(WriteFault fault) {
  std::lock_guard lock(mu_);
  write_fault_ = std::move(fault);
}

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

std::vector<uint8_t> DwordData(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

std::vector<uint8_t> QwordData(uint64_t v) {
  std::vector<uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

std::optional<Hive> ParseHive(std::wstring_view name) {
  const std::wstring n = FoldCase(name);
  if (n == L"hklm" || n == L"hkey_local_machine") return Hive::kLocalMachine;
  if (n == L"hkcu" || n == L"hkey_current_user") return Hive::kCurrentUser;
  if (n == L"hkcr" || n == L"hkey_classes_root") return Hive::kClassesRoot;
  return std::nullopt;
}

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
constexpr TypeEntry kTypes[] = {{kRegNone, L"REG_NONE"},     {kRegSz, L"REG_SZ"},
                                {kRegExpandSz, L"REG_EXPAND_SZ"}, {kRegBinary, L"REG_BINARY"},
                                {kRegDword, L"REG_DWORD"},   {kRegMultiSz, L"REG_MULTI_SZ"},
                                {kRegQword, L"REG_QWORD"}};
}  // namespace

std::wstring TypeName(uint32_t type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.name;
  return L"REG_UNKNOWN(" + std::to_wstring(type) + L")";
}

std::optional<uint32_t> ParseTypeName(std::wstring_view name) {
  for (const auto& t : kTypes)
    if (EqualsNoCase(name, t.name)) return t.type;
  return std::nullopt;
}

bool SplitFullKey(std::wstring_view full, Hive* hive, std::wstring* key) {
  const size_t pos = full.find(L'\\');
  auto h = ParseHive(full.substr(0, pos));
  if (!h) return false;
  *hive = *h;
  *key = pos == std::wstring_view::npos ? std::wstring() : NormalizeKey(full.substr(pos + 1));
  return true;
}

}  // namespace platform::reg
