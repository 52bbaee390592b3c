/*
 * Writes diagnosis.log into a collection's working folder: CPU brand, Windows version, display
 * adapters, component versions, device and channel ids, the system description, the CPU and
 * private memory of named product processes, and system CPU usage. Every machine fact comes
 * through a DiagnosisSources set of callables, built once from the real probes and replaceable
 * field by field through SetDiagnosisSources; each reader takes a copy under its mutex.
 * Per-process CPU comes from CpuUsage meters kept across calls per pid and start time. System
 * usage is the difference from the previous totals held in globals.
 */
#include "env/diagnosis_log.h"

#include <chrono>
#include <fstream>  // /proc only: facts of the host's kernel, which have no Windows name
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/component_type.h"
#include "common/http_transport.h"
#include "common/machine_probes.h"
#include "common/process_util.h"
#include "common/product_paths.h"
#include "env/graphic_info.h"
#include "env/system_description.h"
#include "platform/codepage.h"
#include "platform/nofollow_fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "report/report.h"

namespace nf = platform::nofollow;

namespace {

constexpr size_t kMaxModulePath = 260;

// The command name in parentheses may itself hold spaces or ")", so fields are read only after the
// last ")". The loop then reads fields 3 through 22 and keeps field 22, the start time in clock
// ticks since boot. A missing file, a short line or a non-number gives nullopt.
std::optional<uint64_t> ProcStartTime(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(rest >> field)) return std::nullopt;
  try {
    return std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

DiagnosisSources Defaults() {
  DiagnosisSources s;
  // The display devices' names come from the same source as the system description's.
  s.display_devices = [] {
    std::vector<std::string> names;
    for (const GpuDevice& gpu : EnumGpuDevices()) names.push_back(platform::WideToCodePage(platform::AnsiCodePage(), gpu.description));
    return names;
  };
  s.wait_for_graphics = [] { GraphicInfoDetector::GetInstance().FetchOpenglInfoAndWait(); };
  s.system_description = [] { return GetSystemDescription(); };
  s.cpu_brand = [] {
    CpuVendor vendor = kCpuVendorUnknown;
    std::string brand;
    GetCpuVendorAndBrand(vendor, brand);
    return brand;
  };
  s.windows_version = [] { return GetOsVersionString(); };
  s.system_times = [](platform::SystemTimes* out) { return platform::GetSystemTimes(out); };
  s.process_start = ProcStartTime;
  return s;
}

std::mutex& SourcesMutex() {
  static std::mutex mutex;
  return mutex;
}
// Built once from Defaults and touched only under SourcesMutex. CurrentSources hands out a copy,
// so the probes run without the lock held.
DiagnosisSources& Sources() {
  static DiagnosisSources sources = Defaults();
  return sources;
}
DiagnosisSources CurrentSources() {
  std::lock_guard lock(SourcesMutex());
  return Sources();
}

// Keying by pid and start time gives a reused pid a fresh meter; an unreadable start time is keyed
// as 0.
struct MeterKey {
  uint32_t pid;
  uint64_t start;
  auto operator<=>(const MeterKey&) const = default;
};

std::mutex& MeterMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<MeterKey, std::unique_ptr<CpuUsage>>& Meters() {
  static std::map<MeterKey, std::unique_ptr<CpuUsage>> meters;
  return meters;
}

// The previous system reading; guarded, since collections may overlap in tests.
std::mutex& TotalsMutex() {
  static std::mutex mutex;
  return mutex;
}
// Both start at zero, so the first reading after startup or a reset measures over the whole span
// the system totals cover.
uint64_t g_prev_idle = 0;
uint64_t g_prev_total = 0;

// One text-mode line: every line feed stored as CR LF, written at once. A link planted in
// the folder (at the file or on the way) is never written through.
class LogFile {
 public:
  explicit LogFile(const std::wstring& folder) : fd_(nf::CreateFile(folder + L"\\diagnosis.log")) {}
  void Line(const std::string& text) {
    if (!fd_.valid()) return;
    std::string out;
    out.reserve(text.size() + 2);
    // A "\r" is put before each "\n", so "a\nb" is written as "a\r\nb\r\n". Without a valid file,
    // every line is dropped.
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    out += "\r\n";
    nf::WriteAll(fd_.get(), out);
  }

 private:
  nf::Fd fd_;
};

std::string Ansi(std::wstring_view wide) { return platform::WideToCodePage(platform::AnsiCodePage(), wide); }

std::string ProcessLine(const std::wstring& name, int percent, uint64_t kb) {
  return Ansi(name) + " cpu:" + std::to_string(percent) + " private memory:" + std::to_string(kb);
}

// The Windows path of a process's executable, when it fits MAX_PATH.
std::optional<std::string> ModulePath(uint32_t pid) {
  const std::wstring image = platform::ProcessImagePath(pid);
  if (image.empty()) return std::nullopt;
  const std::string path = Ansi(image);
  // A code-page path of 260 bytes or more, or one that does not convert, gives nullopt.
  if (path.empty() || path.size() >= kMaxModulePath) return std::nullopt;
  return path;
}

}  // namespace

// previous is copied before any change and has every field set, so passing it back restores all
// the probes. Only the non-empty callables in sources replace the current ones.
DiagnosisSources SetDiagnosisSources(DiagnosisSources sources) {
  std::lock_guard lock(SourcesMutex());
  DiagnosisSources previous = Sources();
  DiagnosisSources& cur = Sources();
  if (sources.display_devices) cur.display_devices = std::move(sources.display_devices);
  if (sources.wait_for_graphics) cur.wait_for_graphics = std::move(sources.wait_for_graphics);
  if (sources.system_description) cur.system_description = std::move(sources.system_description);
  if (sources.cpu_brand) cur.cpu_brand = std::move(sources.cpu_brand);
  if (sources.windows_version) cur.windows_version = std::move(sources.windows_version);
  if (sources.system_times) cur.system_times = std::move(sources.system_times);
  if (sources.process_start) cur.process_start = std::move(sources.process_start);
  return previous;
}

// The start time is read before MeterMutex is taken. Up to three samples are tried, with a 250 ms
// sleep after each -1, so one call can hold the lock for about 750 ms and make other callers wait.
int GetProcessCpuPercent(uint32_t pid) {
  if (pid == 0) return -1;
  const auto start = CurrentSources().process_start(pid);
  std::lock_guard lock(MeterMutex());
  auto& meter = Meters()[MeterKey{pid, start.value_or(0)}];
  if (!meter) meter = std::make_unique<CpuUsage>(pid);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int percent = meter->Sample();
    if (percent != -1) return percent;
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
  }
  return -1;
}

size_t CpuMeterCountForTesting() {
  std::lock_guard lock(MeterMutex());
  return Meters().size();
}

// Counts only private mappings ("p" as the fourth permission). Anonymous ones (inode 0) count
// unless they have no access or are [v...] kernel pages; file-backed ones count only when
// writable. Example: "1000-3000 rw-p 00000000 00:00 0 [heap]" adds 0x2000 = 8192 bytes. A range
// that is not fully hexadecimal skips its line, and the sum saturates at UINT64_MAX.
uint64_t PrivateMemoryBytesFromMaps(std::istream& maps) {
  uint64_t sum = 0;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode_text, path;
    if (!(in >> range >> perms >> offset >> dev >> inode_text)) continue;
    std::getline(in >> std::ws, path);
    const size_t dash = range.find('-');
    if (dash == std::string::npos || perms.size() != 4 || perms[3] != 'p') continue;
    uint64_t begin = 0, end = 0;
    try {
      size_t used = 0;
      begin = std::stoull(range.substr(0, dash), &used, 16);
      if (used != dash) continue;
      end = std::stoull(range.substr(dash + 1), &used, 16);
      if (used != range.size() - dash - 1) continue;
    } catch (const std::exception&) {
      continue;
    }
    if (end <= begin) continue;
    const bool anonymous = inode_text == "0";
    const bool inaccessible = perms.compare(0, 3, "---") == 0;
    const bool kernel_page = path.starts_with("[v");  // [vdso], [vvar], [vsyscall]
    bool counts = false;
    if (anonymous)
      counts = !inaccessible && !kernel_page;
    else
      counts = perms[1] == 'w';
    if (!counts) continue;
    const uint64_t size = end - begin;
    sum = size > UINT64_MAX - sum ? UINT64_MAX : sum + size;
  }
  return sum;
}

// A pid of 0 or unreadable maps give 0; bytes are truncated to whole KiB.
uint64_t GetProcessPrivateMemoryKb(uint32_t pid) {
  if (pid == 0) return 0;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return 0;
  return PrivateMemoryBytesFromMaps(maps) / 1024;
}

void ResetSystemCpuTotalsForTesting() {
  std::lock_guard lock(TotalsMutex());
  g_prev_idle = g_prev_total = 0;
}

// Example: previous idle 100 and kernel+user 400, now idle 150 and 600, gives 1 - 50/200, which is
// 75. A failed read returns -1 and leaves the previous totals unchanged.
int SystemCpuUsage() {
  platform::SystemTimes times;
  if (!CurrentSources().system_times(&times)) return -1;
  std::lock_guard lock(TotalsMutex());
  const uint64_t total = times.kernel + times.user;
  const uint64_t d_idle = times.idle - g_prev_idle;
  const uint64_t d_total = total - g_prev_total;
  g_prev_idle = times.idle;
  g_prev_total = total;
  // No time passed: there is no usage to tell, not a busy machine.
  if (d_total == 0) return -1;
  const float usage = (1.0f - static_cast<float>(d_idle) / static_cast<float>(d_total)) * 100.0f;
  return static_cast<int>(usage);
}

void WriteDiagnosisLog(const std::wstring& folder) {
  const DiagnosisSources sources = CurrentSources();
  const ProductPaths& paths = ProductPaths::GetInstance();
  LogFile log(folder);

  log.Line("CPU: " + sources.cpu_brand());
  log.Line("windows version: " + sources.windows_version());
  log.Line("GPU: ");
  // The set drops duplicate names and sorts them, so two identical adapters give a single line.
  std::set<std::string> adapters;
  for (const std::string& name : sources.display_devices()) adapters.insert(name);
  for (const std::string& name : adapters) log.Line(name);
  log.Line("MainVersion: " + platform::WideToUtf8(paths.GetVersion()));
  log.Line("VelmoroVersion: " + platform::WideToUtf8(paths.GetComponentVersion(kComponentMain)));
  log.Line("ImageVersion: " + platform::WideToUtf8(paths.GetComponentVersion(kComponentImage)));
  log.Line("KorrinVersion: " + platform::WideToUtf8(paths.GetComponentVersion(kComponentEngine)));
  log.Line("GUID: " + MarletClient::MarletDeviceId());
  log.Line("ChannelId: " + std::to_string(paths.GetChannelId()));
  log.Line("env detect desc: ");
  // A stopped collection is not packed: the waits and samplers below would only hold the
  // shutdown.
  if (HttpStopRequested()) return;
  sources.wait_for_graphics();
  if (HttpStopRequested()) return;
  for (const auto& [label, value] : sources.system_description()) log.Line(Ansi(label) + ": " + Ansi(value));

  for (const wchar_t* name : {L"KorrinHeadless.exe", L"Velmoro.exe", L"VelmoroStore.exe"}) {
    if (HttpStopRequested()) return;
    // CPU is sampled for one process of the name, while private memory is summed over every
    // process of that name.
    const int percent = GetProcessCpuPercent(FindProcessIdByName(name));
    uint64_t kb = 0;
    for (uint32_t pid : OpenProcessesByName(name)) kb += GetProcessPrivateMemoryKb(pid);
    log.Line(ProcessLine(name, percent, kb));
  }
  for (const wchar_t* name : {L"TellusAppEx.exe", L"TellusAppHost.exe"}) {
    for (uint32_t pid : OpenProcessesByName(name)) {
      const auto module = ModulePath(pid);
      // Only processes whose executable path contains "Velmoro" are listed, each on a line of its
      // own.
      if (!module || module->find("Velmoro") == std::string::npos) continue;
      log.Line(ProcessLine(name, GetProcessCpuPercent(pid), GetProcessPrivateMemoryKb(pid)));
    }
  }
  // Measured against the previous SystemCpuUsage reading in this process, or against zero on the
  // first call.
  log.Line("system cpu usage:" + std::to_string(SystemCpuUsage()));
}
