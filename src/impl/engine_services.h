// What the install engine uses of its neighbours, behind small interfaces so that each
// can be replaced (by the real subsystem as it arrives, or by a test).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/registry_util.h"

// Tells the SDK client how the install of its package stands (app status broadcast).
class AppStatusSender {
 public:
  virtual ~AppStatusSender() = default;
  // percent 0 sends an empty percent; the lengths are decimal texts or empty.
  virtual void NotifyAppStatus(const std::string& status, bool download_only, const std::string& sdk_product,
                               const std::string& app_id, const std::string& rid, float percent,
                               const std::string& completed_length, const std::string& total_length) = 0;
};

// One Windows toast notification with two lines; never fails towards the caller.
class Toaster {
 public:
  virtual ~Toaster() = default;
  virtual void ShowToast(const std::wstring& first_line, const std::wstring& second_line) = 0;
};

// The product key ("SOFTWARE\Obrisk\Velmoro") in HKLM and HKCU: start-up journals every
// write this process and the programs it starts make below it, before the first one, so a
// failed run undoes its own writes and nothing that other programs wrote meanwhile.
// Later calls keep the first journal. Thread-safe.
void StartProductKeysJournal();
// Undoes the journaled writes, latest first, and ends the journal; false when none ran.
bool RollBackProductKeys();
// Ends the journal, keeping the run's writes.
void EndProductKeysJournal();

// System time in 100-nanosecond units since 1601-01-01 UTC (the Windows file time).
int64_t SystemFileTime();

struct EngineServices {
  std::shared_ptr<AppStatusSender> app_status;
  std::shared_ptr<Toaster> toaster;
  std::function<int64_t()> now = SystemFileTime;  // 100-ns units
  // The installation-state queries, asked when the engine is built.
  std::function<bool()> is_installed;
  std::function<bool()> is_reinstall;
  // Undoes the run's own writes to the product keys; false when no journal ran. Empty
  // (or false): a failure removes the product keys unless the product was installed before.
  std::function<bool()> roll_back_product_keys;
  // The OEM stores: drop the channel's cached component list, and count an OEM name.
  // Either may be empty when the stores are not available; the stage then skips it.
  std::function<void(uint64_t channel_id)> drop_oem_component_list;
  std::function<void(const std::string& name)> add_oem_count;
  // Sleeps of the install stage's waits; a real sleep when empty.
  std::function<void(int milliseconds)> sleep_ms;

  // The process's own implementations. The toaster is the one start-up registered with
  // SetSystemToaster, so the engine needs nothing of the toast kit; with none registered
  // the engine shows no toast.
  static EngineServices Default();
  // Before the first Default(); any thread.
  static void SetSystemToaster(std::shared_ptr<Toaster> toaster);
};
