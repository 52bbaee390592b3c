/*
 * Caches a channel's client-update answer as JSON text in the OEM table and sets OEM bits in a
 * machine-wide registry value. OemCounter::Add runs its registry read-modify-write under a global
 * named mutex, so installers in other processes do not lose each other's bits. It acts at most
 * once per process.
 */
#include "src/impl/oem_table.h"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/named_objects.h"
#include "src/tool/client_update.h"

namespace {

constexpr wchar_t kOemCounterValue[] = L"OemCounter";
// Every installer of the machine takes it, whatever its session.
constexpr char kOemCounterMutex[] = "Global\\velmoro_oem_counter";
constexpr uint32_t kOemCounterLockMs = 10000;

// exp_id is written only when present; each component becomes an object with its type stored as an
// integer.
nlohmann::json ToJson(const data::ClientUpdateInfo& info) {
  nlohmann::json j = nlohmann::json::object();
  j["version"] = info.version;
  if (info.exp_id) j["exp_id"] = *info.exp_id;
  nlohmann::json components = nlohmann::json::array();
  for (const auto& c : info.components) {
    components.push_back({{"size", c.size},
                          {"type", static_cast<int64_t>(c.type)},
                          {"name", c.name},
                          {"url", c.url},
                          {"md5", c.md5},
                          {"version", c.version}});
  }
  j["components"] = std::move(components);
  return j;
}

}  // namespace

namespace oem {

std::string ClientUpdateInfoKey(uint64_t channel) { return fmt::format("oem.channel.client_update_info.{}", channel); }

OemTable::OemTable()
    : config_table::ConfigTable(ProductPaths::GetInstance().GetAppDataDir(kAppDataDb) + L"\\OTable.db") {}

std::optional<data::ClientUpdateInfo> OemTable::GetClientUpdateInfo(uint64_t channel) {
  const auto record = Get(ClientUpdateInfoKey(channel));
  if (!record) return std::nullopt;
  try {
    // Parse and conversion errors are caught together, and the bad row is left in the table.
    return nlohmann::json::parse(record->value).get<data::ClientUpdateInfo>();
  } catch (const std::exception& e) {
    LOG_WRITE("cached client update info of channel {} unusable: {}", channel, e.what());
    return std::nullopt;
  }
}

void OemTable::SetClientUpdateInfo(uint64_t channel, const data::ClientUpdateInfo& info) {
  config_table::ConfigRecord record;
  record.key = ClientUpdateInfoKey(channel);
  try {
    // dump can throw, for instance on a string that is not valid UTF-8; nothing is written then.
    record.value = ToJson(info).dump();
  } catch (const std::exception& e) {
    LOG_WRITE("client update info of channel {} not cached: {}", channel, e.what());
    return;
  }
  Set(record);
}

}  // namespace oem

OemCounter& OemCounter::GetInstance() {
  static OemCounter counter;
  return counter;
}

// One bit per OEM name, so the stored value is the OR of every name added on this machine.
OemCounter::OemCounter() : bits_{{"lumo", 1}, {"brell", 2}, {"zandor", 4}, {"kiwagame", 8}} {}

void OemCounter::Add(const std::string& name) {
  // exchange lets only the first call through, even across threads; an unknown name still uses up
  // that call.
  if (done_.exchange(true)) return;
  const auto it = bits_.find(name);
  if (it == bits_.end()) return;

  platform::kobj::NamedMutex mutex;
  if (!mutex.Open(kOemCounterMutex)) {
    LOG_WRITE("oem counter mutex unavailable: {}", mutex.error());
    return;
  }
  // An abandoned mutex still guards a whole value: the registry write is one transaction.
  const auto waited = mutex.Lock(kOemCounterLockMs);
  // Any other result, such as a timeout after 10 s or a failed wait, skips the update.
  if (waited != platform::kobj::WaitResult::kSignaled && waited != platform::kobj::WaitResult::kAbandoned) {
    LOG_WRITE("oem counter busy, {} not added", name);
    return;
  }
  const std::wstring key = ProductPaths::GetInstance().GetRegistryKey(0);
  const uint64_t old_bits = ReadRegistryQword(Hive::kLocalMachine, key, kOemCounterValue, 0);
  // Example: a stored 2 with "lumo" gives 2|1 = 3, which is written; a stored 3 gives 3 again, and
  // the write is skipped.
  const uint64_t new_bits = old_bits | it->second;
  if (new_bits != old_bits) WriteRegistryQword(Hive::kLocalMachine, key, kOemCounterValue, new_bits);
  mutex.Unlock();
}
