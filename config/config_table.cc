#include "config/config_table.h"

#include <exception>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/logger.h"
#include "common/product_paths.h"
#include "common/xxtea.h"
#include "marlet_sdk/src/report/client/marlet_client.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

constexpr char kPragmas[] = "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;";

// C:\a\b.db gives C:\a; a bare name with no separator gives an empty string.
std::wstring ParentOf(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

SqliteDatabase::SqliteDatabase(const std::wstring& path, const std::string& definition) {
  CreateDirectoryIfMissing(ParentOf(path));
  // SQLite opens (and creates, and writes beside it) by name: the facility names the file
  // only where it may be written, never on the host's own tree through Z:.
  uint32_t error = 0;
  const std::string host = platform::files::LibraryPath(path, true, &error);
  // An empty name means the open was refused, so db_ stays null and every later method returns
  // early.
  if (host.empty()) {
    LOG_WRITE("sqlite table {} refused, error {}", platform::WideToUtf8(path), error);
    return;
  }
  try {
    auto db = std::make_shared<SQLite::Database>(host, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Another process (the store, a second installer) may hold the file for a moment: wait
    // for it rather than lose the write.
    db->setBusyTimeout(kBusyTimeoutMs);
    db->exec(definition);
    db->exec(kPragmas);
    db_ = std::move(db);
  } catch (const std::exception&) {
    db_.reset();
  }
}

namespace config_table {

ConfigTable::ConfigTable(const std::wstring& path) : SqliteDatabase(path, kConfigsDefinition) {}

bool ConfigTable::Set(const ConfigRecord& record) {
  if (!db_) return false;
  try {
    // REPLACE deletes any row with the same unique key and inserts a new one, so the row's id
    // changes on each Set.
    SQLite::Statement statement(*db_, "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)");
    statement.bind(1, record.key);
    statement.bind(2, record.value);
    statement.bind(3, record.encrypt ? 1 : 0);
    statement.bind(4, record.encrypt ? XxteaEncryptToBase64(MarletClient::MarletDeviceId(), record.json_data)
                                     : record.json_data);
    statement.exec();
    return true;
  } catch (const std::exception& e) {
    LOG_WRITE("config table write of {} failed: {}", record.key, e.what());
    return false;
  }
}

std::optional<ConfigRecord> ConfigTable::Get(std::string_view key) {
  if (!db_ || key.empty()) return std::nullopt;
  try {
    SQLite::Statement statement(*db_, "SELECT * FROM configs where key=?");
    statement.bind(1, std::string(key));
    // key is unique, so at most one row matches and only the first step is read.
    if (!statement.executeStep()) return std::nullopt;
    return ReadRecord(statement);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ConfigTable::Delete(std::string_view key) {
  if (!db_ || key.empty()) return;
  try {
    SQLite::Statement statement(*db_, "DELETE FROM configs where key=?");
    statement.bind(1, std::string(key));
    statement.executeStep();
  } catch (const std::exception& e) {
    LOG_WRITE("config table delete of {} failed: {}", std::string(key), e.what());
  }
}

ConfigRecord ConfigTable::ReadRecord(SQLite::Statement& row) {
  ConfigRecord record;
  // Column 0 is id, which ConfigRecord does not keep.
  record.key = row.getColumn(1).getString();
  record.value = row.getColumn(2).getString();
  record.encrypt = row.getColumn(3).getInt() != 0;
  record.json_data = row.getColumn(4).getString();
  if (record.encrypt) record.json_data = XxteaDecryptFromBase64(MarletClient::MarletDeviceId(), record.json_data);
  return record;
}

}  // namespace config_table
