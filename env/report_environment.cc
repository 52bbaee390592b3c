/*
 * Fills any source left empty with the real probe, then runs one pass: after the delay it warms
 * the tamsil id, stores HyperVState and VtState unless on Windows 7, and refreshes the graphics
 * facts. ReportEnvironmentRefresh runs that pass on a thread it owns: Start launches it at most
 * once per object, and Wait or the destructor joins it.
 */
#include "env/report_environment.h"

#include "common/machine_probes.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "env/graphic_info.h"
#include "platform/system_info.h"
#include "report/tamsil.h"

namespace {

constexpr uint32_t kPfVirtFirmwareEnabled = 21;

std::wstring ProductKey() { return ProductPaths::GetInstance().GetRegistryKey(0); }

// Each source is replaced only when empty, so a test can swap only the probes it needs.
ReportEnvironmentSources WithDefaults(ReportEnvironmentSources s) {
  if (!s.is_windows7) s.is_windows7 = IsWindows7;
  if (!s.hyperv_present) s.hyperv_present = IsHyperVPresent;
  if (!s.cpu_vt_support) s.cpu_vt_support = GetCpuVtSupport;
  if (!s.firmware_vt) s.firmware_vt = [] { return platform::IsProcessorFeaturePresent(kPfVirtFirmwareEnabled); };
  if (!s.fetch_tamsil_id) s.fetch_tamsil_id = [] { GetTamsilId(); };
  if (!s.refresh_graphics) s.refresh_graphics = [] { GraphicInfoDetector::GetInstance().FetchOpenglInfo(); };
  return s;
}

}  // namespace

bool SaveVtState(int state) {
  return WriteRegistryQword(Hive::kLocalMachine, ProductKey(), L"VtState", static_cast<uint64_t>(int64_t{state}));
}

void RefreshReportEnvironment(const ReportEnvironmentSources& given) {
  const ReportEnvironmentSources s = WithDefaults(given);
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + s.delay);
  s.fetch_tamsil_id();
  if (!s.is_windows7()) {
    const int hyperv = s.hyperv_present();
    WriteRegistryQword(Hive::kLocalMachine, ProductKey(), L"HyperVState", static_cast<uint64_t>(int64_t{hyperv}));
    // With Hyper-V present (1), VT counts as on without asking the CPU; a support of -1 stores no
    // VtState. For example, support 1 with firmware_vt false stores 0.
    const int support = hyperv == 1 ? 1 : s.cpu_vt_support();
    if (support != -1) SaveVtState(hyperv == 1 || (support == 1 && s.firmware_vt()) ? 1 : 0);
  }
  s.refresh_graphics();
}

ReportEnvironmentRefresh& ReportEnvironmentRefresh::GetInstance() {
  static ReportEnvironmentRefresh refresh;
  return refresh;
}

ReportEnvironmentRefresh::ReportEnvironmentRefresh(ReportEnvironmentSources sources) : sources_(std::move(sources)) {}

ReportEnvironmentRefresh::~ReportEnvironmentRefresh() { Wait(); }

bool ReportEnvironmentRefresh::Start() {
  bool started = false;
  // Assigning thread_ under mutex_ keeps Wait from joining while the thread is still being stored.
  std::call_once(started_, [&] {
    std::lock_guard lock(mutex_);
    thread_ = std::thread([this] { RefreshReportEnvironment(sources_); });
    started = true;
  });
  return started;
}

void ReportEnvironmentRefresh::Wait() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) thread_.join();
}
