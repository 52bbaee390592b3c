/*
 * Gathers the labelled machine texts: OS name, processor and board from WMI, memory, display
 * adapters with driver dates from their class keys, OpenGL version, install data and performance
 * mode. The three probes that other parts supply sit in one process-wide SystemDescriptionSources,
 * guarded by a mutex. Readers take a copy through Current and call it outside the lock.
 * SetSystemDescriptionSources swaps members in and returns the old set, which can be passed back
 * to restore it.
 */
#include "env/system_description.h"

#include <mutex>

#include "common/component_type.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "env/graphic_info.h"
#include "platform/display_devices.h"
#include "platform/machine.h"
#include "platform/memory_status.h"
#include "platform/os_version.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "platform/win.h"
#include "platform/wmi.h"

namespace {

// Property reads go into buffers of 4096 bytes: longer texts are cut there.
constexpr size_t kMaxPropertyChars = 4096 / sizeof(char16_t) - 1;

// Also stands in for the members a caller leaves unset, since replacement only ever overwrites set
// members.
SystemDescriptionSources Defaults() {
  SystemDescriptionSources s;
  // The display class as the host's PCI display controllers, each with its class key in
  // the machine's registry (seeded on first sight).
  s.display_devices = [] {
    const auto found = platform::EnumDisplayDevices();
    // Seeds the class keys before the list is returned, so the driver date and version reads in
    // EnumGpuDevices find them.
    platform::SeedDisplayDriverKeys(platform::Machine::Current().registry(), found);
    std::vector<DisplayDeviceInfo> devices;
    for (const auto& d : found)
      devices.push_back({platform::Utf8ToWide(d.name), {platform::Utf8ToWide(d.device_id)}, platform::Utf8ToWide(d.driver_key)});
    return std::optional<std::vector<DisplayDeviceInfo>>(std::move(devices));
  };
  s.opengl_version = [] { return GraphicInfoDetector::GetInstance().facts().opengl_version; };
  s.native_architecture = [] { return platform::NativeProcessorArchitecture(); };
  return s;
}

std::mutex g_sources_mutex;
SystemDescriptionSources& Sources() {
  static SystemDescriptionSources sources = Defaults();
  return sources;
}
// Returns a copy, so the source functions run without holding the mutex and may themselves take
// time.
SystemDescriptionSources Current() {
  std::lock_guard lock(g_sources_mutex);
  return Sources();
}

std::wstring Cut(std::wstring text) {
  if (text.size() > kMaxPropertyChars) text.resize(kMaxPropertyChars);
  return text;
}

}  // namespace

// The previous set is copied before any member changes, so passing it back later restores every
// member.
SystemDescriptionSources SetSystemDescriptionSources(SystemDescriptionSources sources) {
  std::lock_guard lock(g_sources_mutex);
  SystemDescriptionSources previous = Sources();
  if (sources.display_devices) Sources().display_devices = std::move(sources.display_devices);
  if (sources.opengl_version) Sources().opengl_version = std::move(sources.opengl_version);
  if (sources.native_architecture) Sources().native_architecture = std::move(sources.native_architecture);
  return previous;
}

std::wstring GetWindowsVersionText() {
  std::wstring name;
  if (const auto v = platform::RtlGetNtVersionNumbers()) {
    // Only the low 16 bits of the build are compared. For example, 10.0.22631 gives "11", and
    // 10.0.19045 gives "10".
    const uint32_t build = v->build & 0xFFFF;
    if (v->major == 10) name = build < 22000 ? L"10" : L"11";
    if (v->major == 6 && v->minor == 3) name = L"8.1";
    if (v->major == 6 && v->minor == 2) name = L"8";
    if (v->major == 6 && v->minor == 1) name = L"7";
  }
  std::wstring text = L"Microsoft Windows " + name;
  // Only architecture codes 9 and 0 add a suffix; any other code adds nothing.
  const uint16_t arch = Current().native_architecture();
  if (arch == 9) text += L" 64\u4f4d";
  if (arch == 0) text += L" 32\u4f4d";
  const wchar_t kKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  const std::wstring display = ReadRegistryString(Hive::kLocalMachine, kKey, L"DisplayVersion", L"");
  const std::wstring release = ReadRegistryString(Hive::kLocalMachine, kKey, L"ReleaseId", L"");
  text += L" ";
  // DisplayVersion wins over ReleaseId. When both are empty, the text ends in a space.
  text += display.empty() ? release : display;
  return text;
}

std::optional<std::wstring> QueryWmiString(const std::wstring& query, const std::wstring& property) {
  // A negative result means COM could not be set up for this thread. A non-negative one, including
  // when it was already initialised, is balanced by the CoUninitialize below.
  if (platform::CoInitializeEx(nullptr, platform::kCoinitApartmentThreaded) < 0) return std::nullopt;
  std::optional<std::wstring> result;
  std::vector<platform::wmi::Object> objects;
  if (platform::wmi::ExecQuery(query, &objects) == 0 && !objects.empty()) {
    const auto it = objects.front().find(property);
    if (it != objects.front().end()) {
      if (const auto* text = std::get_if<std::wstring>(&it->second)) result = *text;
    }
  }
  platform::CoUninitialize();
  return result;
}

// The first match in this order decides the code, and 0 means none of the four matched.
int GpuVendorFromHardwareId(const std::wstring& hardware_id) {
  if (hardware_id.find(L"VEN_10DE") != std::wstring::npos) return 3;
  if (hardware_id.find(L"VEN_1002") != std::wstring::npos) return 2;
  if (hardware_id.find(L"VEN_8086") != std::wstring::npos) return 1;
  if (hardware_id.find(L"VEN_5143") != std::wstring::npos) return 4;
  return 0;
}

std::wstring GpuDeviceIdFromHardwareId(const std::wstring& hardware_id) {
  // The same as the expression DEV_([0-9A-Fa-f]{4}), first match anywhere, as a scan.
  const auto hex = [](wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
  };
  // For example, "...&DEV_12AB&SUBSYS..." gives "12AB". A "DEV_" followed by a non-hex character
  // moves the search on by one.
  for (size_t at = hardware_id.find(L"DEV_"); at != std::wstring::npos; at = hardware_id.find(L"DEV_", at + 1)) {
    // Any later "DEV_" would be even closer to the end, so the first one too short ends the
    // search.
    if (at + 8 > hardware_id.size()) break;
    bool ok = true;
    for (size_t i = at + 4; i < at + 8; ++i) ok = ok && hex(hardware_id[i]);
    if (ok) return hardware_id.substr(at + 4, 4);
  }
  return {};
}

std::vector<GpuDevice> EnumGpuDevices() {
  std::vector<GpuDevice> out;
  // A source that cannot open the class gives an empty list, not an error.
  const auto devices = Current().display_devices();
  if (!devices) return out;
  for (const DisplayDeviceInfo& info : *devices) {
    GpuDevice gpu;
    gpu.description = Cut(info.description);
    if (!info.hardware_ids.empty()) {
      // Only the first hardware id is read. Both the vendor and the device id come from it.
      const std::wstring first = Cut(info.hardware_ids.front());
      gpu.vendor = GpuVendorFromHardwareId(first);
      gpu.device_id = GpuDeviceIdFromHardwareId(first);
    }
    if (info.driver_key && !info.driver_key->empty()) {
      // The driver key is relative to the display class root. With no key, the date and version
      // stay empty.
      const std::wstring key = L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + Cut(*info.driver_key);
      gpu.driver_date = ReadRegistryString(Hive::kLocalMachine, key, L"DriverDate", L"");
      gpu.driver_version = ReadRegistryString(Hive::kLocalMachine, key, L"DriverVersion", L"");
    }
    out.push_back(std::move(gpu));
  }
  return out;
}

std::wstring GetGpuListText() {
  std::wstring text;
  for (const GpuDevice& gpu : EnumGpuDevices()) {
    // One line per device as "description(date)", with no newline after the last one.
    if (!text.empty()) text += L'\n';
    text += gpu.description + L"(" + gpu.driver_date + L")";
  }
  return text;
}

std::wstring GetPerformanceModeText() {
  platform::reg::Value value;
  if (platform::Machine::Current().registry().QueryValue(Hive::kCurrentUser, L"SOFTWARE\\Obrisk\\Velmoro\\Settings\\Common",
                                                        L"PerformanceMode", &value) != platform::reg::kSuccess)
    return {};
  // Anything but an 8-byte QWORD gives an empty text.
  if (value.type != platform::reg::kRegQword || value.data.size() != 8) return {};
  // Builds the low 32 bits little-endian from the first four bytes, so the high half is ignored:
  // 0x100000001 reads as 1. Only 0 to 3 give a label.
  const uint32_t low = static_cast<uint32_t>(value.data[0]) | static_cast<uint32_t>(value.data[1]) << 8 |
                       static_cast<uint32_t>(value.data[2]) << 16 | static_cast<uint32_t>(value.data[3]) << 24;
  switch (low) {
    case 0: return L"\u9ad8";
    case 1: return L"\u4e2d";
    case 2: return L"\u4f4e";
    case 3: return L"\u81ea\u5b9a\u4e49";
    default: return {};
  }
}

std::wstring GetMemoryText() {
  platform::MemoryStatus status;
  if (!platform::GlobalMemoryStatusEx(&status) || status.total_physical == 0) return {};
  constexpr uint64_t kGiB = 1ull << 30;
  // Available memory is rounded down and the total is rounded up. For example, 6.5 GiB free of
  // 17,095,000,000 bytes gives 6 and 16.
  const uint64_t available = status.available_physical / kGiB;
  const uint64_t total = status.total_physical / kGiB + (status.total_physical % kGiB ? 1 : 0);
  return std::to_wstring(available) + L"GB\uff08\u53ef\u7528\uff09/ " + std::to_wstring(total) +
         L"GB\uff08\u603b\u5185\u5b58\uff09";
}

// Always nine pairs in this fixed order. A probe that fails leaves its text empty rather than
// dropping the pair.
std::vector<std::pair<std::wstring, std::wstring>> GetSystemDescription() {
  std::vector<std::pair<std::wstring, std::wstring>> out;
  const ProductPaths& paths = ProductPaths::GetInstance();
  out.emplace_back(L"\u64cd\u4f5c\u7cfb\u7edf", GetWindowsVersionText());
  out.emplace_back(L"CPU\u578b\u53f7", QueryWmiString(L"SELECT * FROM Win32_Processor", L"Name").value_or(L""));
  out.emplace_back(L"\u4e3b\u677f", QueryWmiString(L"SELECT * FROM Win32_BaseBoard", L"Product").value_or(L""));
  out.emplace_back(L"\u5185\u5b58", GetMemoryText());
  out.emplace_back(L"\u663e\u5361\u578b\u53f7", GetGpuListText());
  out.emplace_back(L"OpenGL\u7248\u672c", platform::Utf8ToWide(Current().opengl_version()));
  out.emplace_back(L"Lumo\u7248\u672c", paths.GetVersion());
  out.emplace_back(L"Lumo\u8def\u5f84", paths.GetComponentInstallDir(kComponentMain));
  out.emplace_back(L"\u6027\u80fd\u914d\u7f6e", GetPerformanceModeText());
  return out;
}
