#include "env/graphic_info.h"

#include <array>

#include "common/http_transport.h"
#include "common/process_util.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "common/text_encoding.h"
#include "common/win_util.h"

namespace {

constexpr uint64_t kRefreshPeriodMs = 604800000;  // seven days
constexpr uint32_t kDxdiagWaitLimitMs = 60000;

// Held for every probe in the process: drivers do not like two probes at once.
std::mutex& ProbeMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string CutAtFirstBlank(const std::string& version) { return version.substr(0, version.find(' ')); }

// How often a caller waiting for another's probe looks at its own thread's stop.
constexpr auto kStopLookPeriod = std::chrono::milliseconds(100);

// The process's stop, and its detector once made: a stop may come before the detector
// exists, or while it is being made.
std::atomic<bool> g_process_stopped{false};
std::atomic<GraphicInfoDetector*> g_process_detector{nullptr};

}  // namespace

void StopGraphicsDetection() {
  g_process_stopped.store(true);
  if (GraphicInfoDetector* detector = g_process_detector.load()) detector->Stop();
}

bool RunDxdiag(const std::wstring& report_path) {
  // Quoted: the temporary folder lies under the user's profile, whose name may hold blanks.
  const ShellRunResult run = ShellExecuteOpenBounded(L"dxdiag", L"/t \"" + report_path + L"\"", L"", 1,
                                                     kDxdiagWaitLimitMs);
  return run.outcome == ShellRunResult::kExited && run.code == 0;
}

std::string ClassifyGpuVendor(const std::string& vendor, const std::string& renderer) {
  const std::string both = vendor + " " + renderer;
  auto has = [&](const char* word) { return both.find(word) != std::string::npos; };
  if (has("NVIDIA")) return "NVIDIA";
  if (has("AMD") || has("ATI") || has("Radeon")) return "AMD";
  if (has("Intel")) return "Intel";
  if (has("Qualcomm")) return "Qualcomm";
  if (ContainsNoCase(std::string_view(both), std::string_view("Microsoft"))) return "Microsoft";
  return "UNKNOWN";
}

const std::vector<std::pair<int, int>>& OpenglCoreLadder() {
  static const std::vector<std::pair<int, int>> ladder = {{4, 6}, {4, 5}, {4, 4}, {4, 3}, {4, 2},
                                                          {4, 1}, {4, 0}, {3, 3}, {3, 2}};
  return ladder;
}

GraphicInfoDetector& GraphicInfoDetector::GetInstance() {
  static GraphicInfoDetector detector{Options{}};
  static const bool registered = [] {
    detector.process_wide_ = true;
    g_process_detector.store(&detector);
    if (g_process_stopped.load()) detector.Stop();
    return true;
  }();
  (void)registered;
  return detector;
}

GraphicInfoDetector::GraphicInfoDetector(Options options) : options_(std::move(options)) {
  if (options_.exe_name.empty()) options_.exe_name = GetCurrentExeName();
  if (!options_.prober)
    options_.prober = [](const auto& ladder, const std::function<bool()>& stopped) {
      return platform::ProbeOpenGl(ladder, platform::kGlProbeTimeoutMs, stopped);
    };
  if (!options_.dxdiag) options_.dxdiag = RunDxdiag;
  if (!options_.clock) options_.clock = SystemTimeMs;
  LoadOpenglValues();
  LoadDxdiagValues();
}

GraphicInfoDetector::~GraphicInfoDetector() {
  GraphicInfoDetector* self = this;
  g_process_detector.compare_exchange_strong(self, nullptr);
  Stop();
  WaitForScan();
}

void GraphicInfoDetector::Stop() {
  {
    std::lock_guard lock(stop_mutex_);
    stop_.store(true);
  }
  stop_condition_.notify_all();
  {
    // Taken once so that a waiter between its look at the stop and its wait hears this.
    std::lock_guard lock(state_mutex_);
  }
  ready_condition_.notify_all();
}

bool GraphicInfoDetector::Stopped() const {
  return stop_.load() || (process_wide_ && g_process_stopped.load()) || HttpStopRequested();
}

void GraphicInfoDetector::WaitForScan() {
  std::future<void> task;
  {
    std::lock_guard lock(task_mutex_);
    if (!delay_task_.valid()) return;
    task = std::move(delay_task_);
  }
  task.wait();
}

GraphicFacts GraphicInfoDetector::facts() const {
  std::lock_guard lock(state_mutex_);
  return facts_;
}

bool GraphicInfoDetector::ready() const {
  std::lock_guard lock(state_mutex_);
  return ready_;
}

std::wstring GraphicInfoDetector::SubKey(bool dxdiag) const {
  return ProductPaths::GetInstance().GetEnvKey() + L"\\GraphicInfo\\" + (dxdiag ? L"dxdiag.exe" : options_.exe_name);
}

std::wstring GraphicInfoDetector::ReadGraphicInfoString(const std::wstring& name, bool dxdiag) const {
  return ReadRegistryString(Hive::kLocalMachine, SubKey(dxdiag), name, L"");
}

uint64_t GraphicInfoDetector::ReadGraphicInfoQword(const std::wstring& name, bool dxdiag) const {
  return ReadRegistryQword(Hive::kLocalMachine, SubKey(dxdiag), name, 0);
}

bool GraphicInfoDetector::WriteGraphicInfoString(const std::wstring& name, const std::string& value,
                                                 bool dxdiag) const {
  return WriteRegistryString(Hive::kLocalMachine, SubKey(dxdiag), name, Utf8ToWide(value));
}

bool GraphicInfoDetector::WriteGraphicInfoQword(const std::wstring& name, uint64_t value, bool dxdiag) const {
  return WriteRegistryQword(Hive::kLocalMachine, SubKey(dxdiag), name, value);
}

void GraphicInfoDetector::LoadOpenglValues() {
  std::lock_guard lock(state_mutex_);
  facts_.opengl_vendor = WideToUtf8(ReadGraphicInfoString(L"OpenglVendor", false));
  facts_.opengl_renderer = WideToUtf8(ReadGraphicInfoString(L"OpenglRenderer", false));
  facts_.opengl_version = WideToUtf8(ReadGraphicInfoString(L"OpenglVersion", false));
  facts_.opengl_major_version = static_cast<int32_t>(ReadGraphicInfoQword(L"OpenglMajorVersion", false));
  facts_.opengl_minor_version = static_cast<int32_t>(ReadGraphicInfoQword(L"OpenglMinorVersion", false));
  facts_.vendor_class = ClassifyGpuVendor(facts_.opengl_vendor, facts_.opengl_renderer);
}

void GraphicInfoDetector::LoadDxdiagValues() {
  std::lock_guard lock(state_mutex_);
  facts_.opengl_driver_version = WideToUtf8(ReadGraphicInfoString(L"OpenglDriverVersion", true));
  facts_.opengl_driver_publish_date = WideToUtf8(ReadGraphicInfoString(L"OpenglDriverPublishDate", true));
  facts_.second_gc_vendor = WideToUtf8(ReadGraphicInfoString(L"SecondGCVendor", true));
  facts_.second_gc_renderer = WideToUtf8(ReadGraphicInfoString(L"SecondGCRenderer", true));
  facts_.second_gc_driver_version = WideToUtf8(ReadGraphicInfoString(L"SecondGCDriverVersion", true));
  facts_.second_gc_driver_publish_date = WideToUtf8(ReadGraphicInfoString(L"SecondGCDriverPublishDate", true));
  const uint64_t count = ReadGraphicInfoQword(L"GraphicCardCount", true);
  // A hostile count beyond int32 would turn negative; no machine has that many cards.
  facts_.graphic_card_count = count >= 2 && count <= 0x7FFFFFFF ? static_cast<int32_t>(count) : 1;
}

bool GraphicInfoDetector::SaveOpenglValues() {
  std::lock_guard lock(state_mutex_);
  bool ok = WriteGraphicInfoString(L"OpenglVendor", facts_.opengl_vendor, false);
  ok = WriteGraphicInfoString(L"OpenglRenderer", facts_.opengl_renderer, false) && ok;
  ok = WriteGraphicInfoString(L"OpenglVersion", facts_.opengl_version, false) && ok;
  ok = WriteGraphicInfoQword(L"OpenglMajorVersion", static_cast<uint64_t>(int64_t{facts_.opengl_major_version}),
                             false) && ok;
  ok = WriteGraphicInfoQword(L"OpenglMinorVersion", static_cast<uint64_t>(int64_t{facts_.opengl_minor_version}),
                             false) && ok;
  return ok;
}

bool GraphicInfoDetector::HasStoredCardCount() {
  std::lock_guard lock(state_mutex_);
  return RegistryQwordExists(SubKey(true), L"GraphicCardCount");
}

bool GraphicInfoDetector::IsStoreProcess() const { return ContainsNoCase(options_.exe_name, L"VelmoroStore"); }

void GraphicInfoDetector::FetchOpenglInfo() {
  DurationStamp stamp(L"FetchOpenglInfo" + options_.exe_name, options_.clock);
  const uint64_t last = static_cast<uint64_t>(stamp.GetLastTime());
  const uint64_t now = static_cast<uint64_t>(options_.clock());
  if (last + kRefreshPeriodMs < now) {
    // One probe per object: a hung driver costs the run its limit once, not once per
    // caller, and a caller that comes while it runs takes its result.
    bool probe = false;
    {
      std::unique_lock lock(state_mutex_);
      if (probe_state_ == ProbeState::kNone && !Stopped()) {
        probe_state_ = ProbeState::kRunning;
        probe = true;
      }
      // In slices: the waiter's own thread stop is no condition anyone notifies.
      while (probe_state_ == ProbeState::kRunning && !probe && !Stopped())
        ready_condition_.wait_for(lock, kStopLookPeriod);
    }
    if (probe) {
      const bool answered = ProbeOpengl([this] { return Stopped(); });
      {
        std::lock_guard lock(state_mutex_);
        probe_state_ = ProbeState::kEnded;
      }
      ready_condition_.notify_all();
      // A failed probe still saves what was loaded and renews the stamp, so it is not
      // retried on every run. But when HKLM cannot be written, a stamp would leave this
      // executable without values for a week: probe again next time instead. A probe cut
      // short by a stop said nothing of the driver: it is not a failed one.
      if (answered || !Stopped()) {
        if (SaveOpenglValues()) stamp.Update();
        if (IsStoreProcess()) StartScan(false);
      }
    }
  } else {
    const GraphicFacts f = facts();
    if (!f.opengl_renderer.empty() && f.second_gc_renderer.empty() && IsStoreProcess() && !HasStoredCardCount())
      DelayGetSecondGraphicCardInfo();
  }
  {
    std::lock_guard lock(state_mutex_);
    ready_ = true;
  }
  ready_condition_.notify_all();
}

void GraphicInfoDetector::FetchOpenglInfoAndWait() {
  FetchOpenglInfo();
  std::unique_lock lock(state_mutex_);
  ready_condition_.wait(lock, [this] { return ready_; });
}

bool GraphicInfoDetector::ProbeOpengl(const std::function<bool()>& stopped) {
  std::lock_guard probe_lock(ProbeMutex());
  if (stopped()) return false;
  // The driver runs in a child process: a crash or a hang there is a failed probe here.
  const std::optional<platform::OpenGlFacts> probed = options_.prober(OpenglCoreLadder(), stopped);
  if (!probed) return false;
  {
    std::lock_guard lock(state_mutex_);
    if (probed->core_version) {
      facts_.opengl_major_version = probed->core_version->first;
      facts_.opengl_minor_version = probed->core_version->second;
    }
    // A driver that gives no string for a name leaves that text empty.
    facts_.opengl_vendor = probed->vendor.value_or("");
    facts_.opengl_renderer = probed->renderer.value_or("");
    facts_.opengl_version = CutAtFirstBlank(probed->version.value_or(""));
    facts_.vendor_class = ClassifyGpuVendor(facts_.opengl_vendor, facts_.opengl_renderer);
  }
  std::lock_guard pending_lock(pending_mutex_);
  if (!pending_cards_.empty()) ApplyCardList(pending_cards_);
  return true;
}
