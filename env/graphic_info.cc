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

}  // namespace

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
  return detector;
}

GraphicInfoDetector::GraphicInfoDetector(Options options) : options_(std::move(options)) {
  if (options_.exe_name.empty()) options_.exe_name = GetCurrentExeName();
  // The calling thread's stop (a diagnosis during shutdown) ends the helper's wait.
  if (!options_.prober)
    options_.prober = [](const auto& ladder) {
      return platform::ProbeOpenGl(ladder, platform::kGlProbeTimeoutMs, [] { return HttpStopRequested(); });
    };
  if (!options_.dxdiag) options_.dxdiag = RunDxdiag;
  if (!options_.clock) options_.clock = SystemTimeMs;
  LoadOpenglValues();
  LoadDxdiagValues();
}

GraphicInfoDetector::~GraphicInfoDetector() {
  {
    std::lock_guard lock(stop_mutex_);
    stop_.store(true);
  }
  stop_condition_.notify_all();
  WaitForScan();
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
    ProbeOpengl();
    // A failed probe still saves what was loaded and renews the stamp, so it is not
    // retried on every run. But when HKLM cannot be written, a stamp would leave this
    // executable without values for a week: probe again next time instead. A probe cut
    // short by the thread's stop said nothing of the driver: it is not a failed one.
    if (!HttpStopRequested()) {
      if (SaveOpenglValues()) stamp.Update();
      if (IsStoreProcess()) StartScan(false);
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

void GraphicInfoDetector::ProbeOpengl() {
  std::lock_guard probe_lock(ProbeMutex());
  // The driver runs in a child process: a crash or a hang there is a failed probe here.
  const std::optional<platform::OpenGlFacts> probed = options_.prober(OpenglCoreLadder());
  if (!probed) return;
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
}
