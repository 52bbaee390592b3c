#include "ipc/ipc_quality.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/json_input.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "common/text_encoding.h"
#include "platform/machine.h"
#include "platform/named_objects.h"

namespace ipc {
namespace {

using nlohmann::json;

constexpr wchar_t kSendValue[] = L"ipc_send_analysis";
constexpr wchar_t kRecvValue[] = L"ipc_recv_analysis";
// Guards the load-merge-write of the stored totals across the product's processes.
constexpr char kStatsLock[] = "velmoro_ipc_analysis_lock";

uint64_t Fnv1a32(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  uint64_t h = 14695981039346656037ull;
  for (int i = 0; i < 4; ++i) {
    h ^= (u >> (8 * i)) & 0xFF;
    h *= 1099511628211ull;
  }
  return h;
}

std::wstring ProductKey() { return ProductPaths::GetInstance().product_key; }

std::string ReadStored(const wchar_t* name) {
  return WideToUtf8(ReadRegistryString(Hive::kCurrentUser, ProductKey(), name, L"DEFAULT_VALUE"));
}

void DeleteStored(const wchar_t* name) {
  platform::Machine::Current().registry().DeleteValue(Hive::kCurrentUser, ProductKey(), name);
}

// The stored text is the user's to edit: a number outside its field's range counts as
// damage, like any other malformed entry.
StatKey KeyOf(const json& k) {
  auto number = [&](const char* key) { return JsonInteger<int32_t>(k.at(key), key); };
  return StatKey{number("from"), number("to"), number("msg_id")};
}

// The stored totals are the user's to edit: sums stop at the top instead of wrapping to 0.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t UnsignedOf(const json& v, const char* key) { return JsonInteger<uint64_t>(v.at(key), key); }

template <typename Map, typename ReadValue>
Map Load(const wchar_t* name, ReadValue read_value, bool remove) {
  Map map;
  const std::string stored = ReadStored(name);
  // Nothing stored is the usual case, not damage: parsing the placeholder would throw, and the
  // crash trace logs every throw.
  if (stored == "DEFAULT_VALUE") {
    if (remove) DeleteStored(name);
    return map;
  }
  try {
    const json root = ParseJsonInput(stored);
    if (!root.is_array()) throw json::type_error::create(302, "statistics must be an array", &root);
    for (const json& element : root) {
      if (!element.is_array()) throw json::type_error::create(302, "entry must be an array", &element);
      auto value = read_value(element.at(1));
      StatKey key = KeyOf(element.at(0));
      map.emplace(key, value);  // the first entry of a key wins
    }
  } catch (const json::exception&) {
    map.clear();
  }
  if (remove) DeleteStored(name);
  return map;
}

json KeyJson(const StatKey& k) { return json{{"from", k.from}, {"msg_id", k.msg_id}, {"to", k.to}}; }

void Store(const wchar_t* name, const json& array) {
  WriteRegistryString(Hive::kCurrentUser, ProductKey(), name, Utf8ToWide(array.dump()));
}

// Holds the shared statistics lock for a scope. Without it (it cannot be made, or another
// process kept it far longer than a save takes) the save still runs, as it would on a
// machine with a single installer: shutdown never waits on another process for good.
class StatsLock {
 public:
  StatsLock() {
    if (mutex_.Open(kStatsLock)) {
      auto r = mutex_.Lock(5000);
      locked_ = r == platform::kobj::WaitResult::kSignaled || r == platform::kobj::WaitResult::kAbandoned;
    }
  }
  ~StatsLock() {
    if (locked_) mutex_.Unlock();
  }

 private:
  platform::kobj::NamedMutex mutex_;
  bool locked_ = false;
};

}  // namespace

size_t StatKeyHash::operator()(const StatKey& key) const {
  return static_cast<size_t>(Fnv1a32(key.from) ^ Fnv1a32(key.to) ^ Fnv1a32(key.msg_id));
}

void IpcQualityMonitor::OnSend(const StatKey& key, bool accepted) {
  std::lock_guard lock(mu_);
  auto& s = send_stats_[key];
  s.total += 1;
  if (accepted) s.success += 1;
}

void IpcQualityMonitor::OnRecv(const StatKey& key, int64_t cost_us) {
  const uint64_t cost = cost_us > 0 ? static_cast<uint64_t>(cost_us) : 0;
  std::lock_guard lock(mu_);
  auto& s = recv_stats_[key];
  const uint64_t t = s.total;
  s.avg_cost = (t * s.avg_cost + cost) / (t + 1);
  s.total = t + 1;
}

namespace {
SendStats ReadSendStats(bool remove) {
  return Load<SendStats>(
      kSendValue,
      [](const json& v) {
        SendStat s;
        s.total = UnsignedOf(v, "total");
        s.success = UnsignedOf(v, "success");
        return s;
      },
      remove);
}

RecvStats ReadRecvStats(bool remove) {
  return Load<RecvStats>(
      kRecvValue,
      [](const json& v) {
        RecvStat s;
        s.total = UnsignedOf(v, "total");
        s.avg_cost = UnsignedOf(v, "avg_cost");
        return s;
      },
      remove);
}
}  // namespace

SendStats IpcQualityMonitor::LoadSendStats() { return ReadSendStats(true); }

RecvStats IpcQualityMonitor::LoadRecvStats() { return ReadRecvStats(true); }

void IpcQualityMonitor::SaveSendStats() {
  StatsLock shared;
  // The stored value stays until the new one replaces it: a save cut short loses nothing.
  const SendStats stored = ReadSendStats(false);
  std::lock_guard lock(mu_);
  for (const auto& [key, s] : stored) {
    auto& m = send_stats_[key];
    m.total = SaturatingAdd(m.total, s.total);
    m.success = SaturatingAdd(m.success, s.success);
  }
  json array = json::array();
  for (const auto& [key, s] : send_stats_) {
    array.push_back(json::array({KeyJson(key), json{{"success", s.success}, {"total", s.total}}}));
  }
  Store(kSendValue, array);
}

void IpcQualityMonitor::SaveRecvStats() {
  StatsLock shared;
  const RecvStats stored = ReadRecvStats(false);
  std::lock_guard lock(mu_);
  for (const auto& [key, s] : stored) {
    auto& m = recv_stats_[key];
    // Only an edited value can make both totals 0; there is no average to take then. The
    // weighted mean is taken in long double: the products of edited totals and averages
    // overflow 64 bits.
    const long double weight = static_cast<long double>(s.total) + static_cast<long double>(m.total);
    if (weight > 0) {
      const long double mean = (static_cast<long double>(m.total) * static_cast<long double>(m.avg_cost) +
                                static_cast<long double>(s.total) * static_cast<long double>(s.avg_cost)) /
                               weight;
      m.avg_cost = mean >= 18446744073709551615.0L ? UINT64_MAX : static_cast<uint64_t>(mean);
    } else {
      m.avg_cost = 0;
    }
    m.total = SaturatingAdd(m.total, s.total);
  }
  json array = json::array();
  for (const auto& [key, s] : recv_stats_) {
    array.push_back(
        json::array({KeyJson(key), json{{"avg_cost", static_cast<int64_t>(std::min<uint64_t>(s.avg_cost, INT64_MAX))},
                                          {"total", s.total}}}));
  }
  Store(kRecvValue, array);
}

SendStats IpcQualityMonitor::send_stats() const {
  std::lock_guard lock(mu_);
  return send_stats_;
}

RecvStats IpcQualityMonitor::recv_stats() const {
  std::lock_guard lock(mu_);
  return recv_stats_;
}

}  // namespace ipc
