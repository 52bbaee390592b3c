// The last known install state of each app package: install_states.db in the product's db
// folder, one row per package holding the JSON of its AppStatus. Same contract as the
// stores of src/config_table.h (one thread per object, never throws, waits for another
// process's lock up to SqliteDatabase::kBusyTimeoutMs).
#pragma once
#include "config/config_table.h"
#include "src/impl/app_status.h"

class InstallStateTable : public SqliteDatabase {
 public:
  InstallStateTable();

  // Replaces the row of status.pkgname. False when not open or on any error (logged).
  bool Set(const AppStatus& status);
};
