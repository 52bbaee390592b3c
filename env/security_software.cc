/*
 * Turns the antivirus products that Security Center lists into one sum of product codes. The
 * store's process runs the query on a background thread and writes the sum to the registry. Other
 * processes only read that value, and each object caches the first value it finds.
 */
#include "env/security_software.h"

#include <set>

#include "common/product_paths.h"
#include "common/registry_util.h"
#include "common/win_util.h"
#include "platform/machine.h"

namespace {

std::wstring ProductKey() { return ProductPaths::GetInstance().GetRegistryKey(0); }

}  // namespace

// Each code is a different power of ten, so a sum shows which products were found, for example 10
// + 10000 = 10010.
const std::vector<std::pair<std::wstring, int32_t>>& SecuritySoftwareCodes() {
  static const std::vector<std::pair<std::wstring, int32_t>> codes = {
      {L"瑞星", 1000}, {L"金山", 100}, {L"Sentrix", 1}, {L"360", 10}, {L"火绒", 10000},
  };
  return codes;
}

// Empty names are skipped. As shown, this query always reports success.
bool QueryAntivirusDisplayNames(std::vector<std::wstring>* names) {
  for (const std::wstring& name : platform::Machine::Current().antivirus_names())
    if (!name.empty()) names->push_back(name);
  return true;
}

int32_t SumSecuritySoftwareCodes(const std::vector<std::wstring>& names) {
  int32_t sum = 0;
  std::set<int32_t> counted;
  for (const std::wstring& name : names) {
    for (const auto& [product, code] : SecuritySoftwareCodes()) {
      if (name.find(product) == std::wstring::npos) continue;
      // A name stops at its first match. The set keeps a code from being added twice when two
      // names match the same product.
      if (counted.insert(code).second) sum += code;
      break;
    }
  }
  return sum;
}

SecuritySoftware& SecuritySoftware::GetInstance() {
  static SecuritySoftware instance;
  return instance;
}

SecuritySoftware::SecuritySoftware(std::wstring exe_name, Query query)
    : exe_name_(std::move(exe_name)), query_(std::move(query)) {
  if (exe_name_.empty()) exe_name_ = GetCurrentExeName();
  if (!query_) query_ = QueryAntivirusDisplayNames;
}

// Joins a running detection so the thread never outlives the object.
SecuritySoftware::~SecuritySoftware() { WaitForDetection(); }

void SecuritySoftware::WaitForDetection() {
  // Takes the same mutex as the start in GetSecuritySoftwareType, so the join cannot overlap the
  // assignment of thread_.
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

int32_t SecuritySoftware::GetSecuritySoftwareType() {
  const int64_t cached = cache_.load();
  if (cached != INT64_MIN) return static_cast<int32_t>(cached);
  // The match on the executable name ignores case. Only the first call that passes this check
  // starts the thread.
  if (ContainsNoCase(exe_name_, L"VelmoroStore")) {
    std::call_once(detection_started_, [this] {
      std::lock_guard lock(thread_mutex_);
      thread_ = std::thread([this] { DetectSecuritySoftware(); });
    });
  }
  // Nothing is cached here, so a value that detection writes later is seen by the next call.
  if (!RegistryQwordExists(ProductKey(), L"SecuritySoftwareType")) return 0;
  const int32_t value =
      static_cast<int32_t>(ReadRegistryQword(Hive::kLocalMachine, ProductKey(), L"SecuritySoftwareType", 0));
  // The first number read stands for the process, also when several threads race here.
  int64_t expected = INT64_MIN;
  cache_.compare_exchange_strong(expected, value);
  // Every thread returns the value in the cache, so a thread that lost the race returns the
  // winner's number, not its own read.
  return static_cast<int32_t>(cache_.load());
}

void SecuritySoftware::DetectSecuritySoftware() {
  std::vector<std::wstring> names;
  // A query that broke off would store a number that claims no product where one may
  // be installed, and it would stand until the next detection.
  if (!query_(&names)) return;
  // The int32 sum is widened to int64 before the unsigned cast, so the sign is kept in all 64
  // bits.
  WriteRegistryQword(Hive::kLocalMachine, ProductKey(), L"SecuritySoftwareType",
                     static_cast<uint64_t>(int64_t{SumSecuritySoftwareCodes(names)}));
}

int32_t GetSecuritySoftwareType() { return SecuritySoftware::GetInstance().GetSecuritySoftwareType(); }
