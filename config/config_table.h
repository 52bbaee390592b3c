// The product's small local SQLite stores: an owner of one open database, and the key-value
// table ("configs") that keeps cached service answers and settings.
//
// A table object is open from construction until destruction; copies share the connection.
// Use one object from one thread at a time; several objects and several processes may open
// the same file at once (SQLite's locks and the write-ahead log arbitrate). A connection
// waits up to kBusyTimeoutMs for a lock another connection holds. Nothing throws: a failed
// open leaves the object not open, writes return false (and are logged), reads return
// nothing, deletes do nothing.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

class SqliteDatabase {
 public:
  // How long a statement waits for a lock held by another connection before it fails.
  static constexpr int kBusyTimeoutMs = 3000;

  // `path` is a Windows path; its missing parent folders are created. `definition` is the
  // table's CREATE statement, run on every open.
  SqliteDatabase(const std::wstring& path, const std::string& definition);

  bool is_open() const { return db_ != nullptr; }

 protected:
  std::shared_ptr<SQLite::Database> db_;
};

namespace config_table {

inline constexpr char kConfigsDefinition[] =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,value "
    "TEXT,encrypt int,json_data TEXT)";

struct ConfigRecord {
  std::string key;
  std::string value;
  bool encrypt = false;
  // Stored XXTEA-protected (as Base64, under the machine's device id) when `encrypt` is set.
  std::string json_data;

  bool operator==(const ConfigRecord&) const = default;
};

class ConfigTable : public SqliteDatabase {
 public:
  explicit ConfigTable(const std::wstring& path);
  virtual ~ConfigTable() = default;

  // Writes the row of record.key, replacing an existing one whole.
  bool Set(const ConfigRecord& record);
  // Nothing for an empty key, a missing row or any error. A protected json_data that does
  // not decode (another machine's row, a damaged one) reads as empty.
  std::optional<ConfigRecord> Get(std::string_view key);
  void Delete(std::string_view key);

 protected:
  // Reads the current row of a "SELECT *" (id, key, value, encrypt, json_data).
  virtual ConfigRecord ReadRecord(SQLite::Statement& row);
};

}  // namespace config_table
