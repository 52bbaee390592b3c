// Security software on the machine, as one number: each known product found through
// Windows Security Center adds its code. Only the store's process detects (on a thread
// of its own) and stores the number as REG_QWORD "SecuritySoftwareType" under HKLM
// <product key>; every process reads it. Safe on any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Product name (searched as a case-sensitive part of a display name) and its code, in
// search order.
const std::vector<std::pair<std::wstring, int32_t>>& SecuritySoftwareCodes();

// The display names of Security Center's antivirus products into `names`; false when
// the query broke off, with the names gathered so far.
bool QueryAntivirusDisplayNames(std::vector<std::wstring>* names);

// The sum of the distinct codes the names hold (each name adds at most one).
int32_t SumSecuritySoftwareCodes(const std::vector<std::wstring>& names);

class SecuritySoftware {
 public:
  using Query = std::function<bool(std::vector<std::wstring>*)>;

  static SecuritySoftware& GetInstance();
  // Tests make their own; defaults: the running executable's name, Security Center.
  explicit SecuritySoftware(std::wstring exe_name = {}, Query query = {});
  // Waits for a detection this object started.
  ~SecuritySoftware();
  SecuritySoftware(const SecuritySoftware&) = delete;
  SecuritySoftware& operator=(const SecuritySoftware&) = delete;

  // The stored number (0 when none is stored: then the next call reads again). The
  // first stored number read stays for the life of the object. In the store's process
  // the first call also starts the detection.
  int32_t GetSecuritySoftwareType();
  // Queries and stores the sum; stores nothing when the query broke off.
  void DetectSecuritySoftware();
  void WaitForDetection();

 private:
  std::wstring exe_name_;
  Query query_;
  // INT64_MIN until a stored number was read (any int32, -1 included, may be stored).
  std::atomic<int64_t> cache_{INT64_MIN};
  std::once_flag detection_started_;
  std::mutex thread_mutex_;
  std::thread thread_;
};

// The process-wide object's GetSecuritySoftwareType.
int32_t GetSecuritySoftwareType();
