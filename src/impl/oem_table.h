// The OEM table (the client-update answer of a channel, cached for a partner or SDK build in
// OTable.db of the product's db folder) and the OEM counter (one bit per OEM name in the
// machine-wide registry value "OemCounter").
//
// OemTable: the store contract of src/config_table.h; used by the install thread of the
// engine that owns it. OemCounter: one per process, any thread; its registry update is one
// read-modify-write under a machine-wide named mutex, so installers running side by side
// keep each other's bits.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/data/component.h"
#include "config/config_table.h"

namespace oem {

// "oem.channel.client_update_info.<channel>".
std::string ClientUpdateInfoKey(uint64_t channel);

class OemTable : public config_table::ConfigTable {
 public:
  OemTable();

  // Nothing when no row exists, the table is not open, or the stored text is not a valid
  // answer (it then stays in the table until replaced or removed).
  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo(uint64_t channel);
  // Replaces the channel's row; failures are logged by the table and otherwise silent.
  void SetClientUpdateInfo(uint64_t channel, const data::ClientUpdateInfo& info);
};

}  // namespace oem

class OemCounter {
 public:
  // The process-wide counter.
  static OemCounter& GetInstance();
  OemCounter();

  // Adds the name's bit to HKLM\<product key>\OemCounter. Only the first call of the
  // process does anything, whatever its name; an unknown name ends the work untouched.
  void Add(const std::string& name);

 private:
  std::map<std::string, uint64_t> bits_;
  std::atomic<bool> done_{false};
};
