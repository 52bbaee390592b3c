/*
 * Keeps the last known install state of each app package in a SQLite table with a unique
 * package_name, each row holding its AppStatus as JSON text.
 */
#include "src/impl/install_state_table.h"

#include <exception>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/product_paths.h"

namespace {
constexpr char kInstallStatesDefinition[] =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name varchar(256) "
    "unique,install_state TEXT)";

std::wstring InstallStatesPath() {
  return ProductPaths::GetInstance().GetAppDataDir(kAppDataDb) + L"\\install_states.db";
}
}  // namespace

InstallStateTable::InstallStateTable() : SqliteDatabase(InstallStatesPath(), kInstallStatesDefinition) {}

bool InstallStateTable::Set(const AppStatus& status) {
  if (!db_) return false;
  try {
    // REPLACE drops any row with the same package_name before inserting, so a package keeps one
    // row; binding or execution errors come as exceptions and become a logged false.
    SQLite::Statement statement(*db_, "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)");
    statement.bind(1, status.pkgname);
    statement.bind(2, nlohmann::json(status).dump());
    statement.exec();
    return true;
  } catch (const std::exception& e) {
    LOG_WRITE("install state write of {} failed: {}", status.pkgname, e.what());
    return false;
  }
}
