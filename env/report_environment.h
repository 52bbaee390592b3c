// The one-off refresh that report set-up starts: after a short pause it warms the
// device-identity id, stores the hypervisor and virtualisation states the report
// parameters read back (REG_QWORD "HyperVState" and "VtState" under HKLM <product key>),
// and asks the graphics detector to refresh. Its thread has an owner that joins it.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

// Writes `state` as REG_QWORD "VtState" under HKLM <product key>; true when written.
bool SaveVtState(int state);

struct ReportEnvironmentSources {
  std::function<bool()> is_windows7;       // default: IsWindows7
  std::function<int()> hyperv_present;     // default: IsHyperVPresent
  std::function<int()> cpu_vt_support;     // default: GetCpuVtSupport
  std::function<bool()> firmware_vt;       // default: IsProcessorFeaturePresent(21)
  std::function<void()> fetch_tamsil_id;   // default: GetTamsilId, result dropped (warms its cache)
  std::function<void()> refresh_graphics;  // default: the detector's FetchOpenglInfo
  std::chrono::milliseconds delay{500};
};

// The body of the refresh thread.
void RefreshReportEnvironment(const ReportEnvironmentSources& sources = {});

class ReportEnvironmentRefresh {
 public:
  static ReportEnvironmentRefresh& GetInstance();
  explicit ReportEnvironmentRefresh(ReportEnvironmentSources sources = {});
  // Waits for the refresh (it ends by itself after one pass).
  ~ReportEnvironmentRefresh();
  ReportEnvironmentRefresh(const ReportEnvironmentRefresh&) = delete;
  ReportEnvironmentRefresh& operator=(const ReportEnvironmentRefresh&) = delete;

  // Starts the refresh once per object; false when it was started before.
  bool Start();
  void Wait();

 private:
  ReportEnvironmentSources sources_;
  std::once_flag started_;
  std::mutex mutex_;
  std::thread thread_;
};
