/*
 * Builds the common report parameters as two maps. InitStaticParams fills fixed texts once, and
 * InitVolatileParams stores getters that are evaluated later, at each report. Both first pass the
 * given Sources through WithDefaults, so any source left unset falls back to the process-wide
 * probe. The getters capture their own copies of those sources, not references to the caller's
 * object. Registry-backed getters read at call time, so a value changed after start-up shows up in
 * the next report.
 */
#include "env/report_params.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/component_type.h"
#include "common/machine_probes.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "common/text_encoding.h"
#include "common/win_util.h"
#include "env/opengl_demo.h"
#include "env/security_software.h"
#include "platform/memory_status.h"
#include "report/report.h"
#include "report/tamsil.h"

namespace param {
namespace {

// Fills only the members that are empty, so a test can replace one source and keep the real probes
// for the rest. The default store_device_id does nothing, so the id is then only reported, not
// kept.
Sources WithDefaults(Sources s) {
  if (!s.device_id) s.device_id = [] { return MarletClient::MarletDeviceId(); };
  if (!s.store_device_id) s.store_device_id = [](const std::string&) {};
  if (!s.tamsil_id) s.tamsil_id = [] { return GetTamsilId(); };
  if (!s.cpuid) s.cpuid = &platform::HostCpuid();
  if (!s.graphics) s.graphics = [] { return GraphicInfoDetector::GetInstance().facts(); };
  if (!s.security_software_type) s.security_software_type = [] { return GetSecuritySoftwareType(); };
  if (!s.opengl_demo_result) s.opengl_demo_result = [] { return GetOpenglDemoResult(); };
  if (!s.display) s.display = [] { return platform::Machine::Current().display(); };
  if (!s.available_memory) s.available_memory = [] { return platform::AvailablePhysicalMemory(); };
  if (!s.power_status) s.power_status = [](PowerStatus& status) { GetPowerStatus(status); };
  return s;
}

// The two roots the registry reads use: the "other" component's key for machine state, and the
// main component's key for per-user settings.
std::wstring ProductKey() { return ProductPaths::GetInstance().GetRegistryKey(kComponentOther); }
std::wstring MainKey() { return ProductPaths::GetInstance().GetRegistryKey(kComponentMain); }

// A 64-bit registry number as its 32-bit signed decimal; empty when absent.
std::string StateText(const wchar_t* name) {
  // The fallback is -2 as an unsigned 64-bit number, returned only when the value is missing. A
  // stored 1 gives "1", and a stored 0xFFFFFFFF gives "-1" through the int32 cast.
  constexpr uint64_t kAbsent = static_cast<uint64_t>(int64_t{-2});
  const uint64_t value = ReadRegistryQword(Hive::kLocalMachine, ProductKey(), name, kAbsent);
  return value == kAbsent ? std::string() : std::to_string(static_cast<int32_t>(value));
}

std::string ComponentVersion(int type) {
  return WideToUtf8(ProductPaths::GetInstance().GetComponentVersion(type));
}

}  // namespace

// For example, 16777216 KiB installed gives 16. With no installed size, 17,095,000,000 total bytes
// is 15 whole GiB plus a remainder, so it rounds up to 16.
std::string PhysicalMemoryGib(std::optional<uint64_t> installed_kib, uint64_t total_bytes) {
  // An installed size of 0 counts as unknown and falls through to the total.
  if (installed_kib && *installed_kib != 0) return std::to_string(*installed_kib >> 20);
  constexpr uint64_t kGib = uint64_t{1} << 30;
  return std::to_string(total_bytes / kGib + (total_bytes % kGib != 0 ? 1 : 0));
}

int32_t ComputeCpuSpecialInstruction(const platform::CpuidSource& cpuid) {
  // Leaf 0's eax is the highest standard leaf. Leaf 1 stays all zero when even that one is
  // missing, so no flag is set.
  const uint32_t highest = cpuid.Query(0).eax;
  const platform::CpuidRegisters leaf1 = highest >= 1 ? cpuid.Query(1) : platform::CpuidRegisters{};
  // A leaf above the highest one answers with the highest leaf's data on Intel: its bits
  // would claim AVX2 on processors that have no leaf 7.
  const platform::CpuidRegisters leaf7 = highest >= 7 ? cpuid.Query(7, 0) : platform::CpuidRegisters{};
  // For example, leaf 1 ecx with bits 28 and 25 set, plus leaf 7 ebx bit 5, gives 1 + 100 + 10 =
  // 111.
  int32_t flags = 0;
  if (leaf1.ecx & (1u << 28)) flags += 1;
  if (leaf7.ebx & (1u << 5)) flags += 10;
  if (leaf1.ecx & (1u << 25)) flags += 100;
  if (leaf1.ecx & (1u << 22)) flags += 1000;
  return flags;
}

std::string DpiScale(const std::optional<platform::DisplayDescription>& display) {
  if (!display) return "0.00";
  // At 120 dpi, 120 / 96 gives "1.25".
  return fmt::format("{:.2f}", display->dpi / 96.0);
}

std::string ScreenInches(const std::optional<platform::DisplayDescription>& display) {
  if (!display) return "-1";
  const double w = display->width_mm, h = display->height_mm;
  // The diagonal in millimetres divided by 25.4. For a 344 × 194 mm panel, sqrt(155972) ≈ 394.9 mm
  // gives "15.5".
  return fmt::format("{:.1f}", std::sqrt(w * w + h * h) / 25.4);
}

// Writes each key it knows, overwriting any earlier value and leaving other keys in the map
// untouched.
void InitStaticParams(StaticParams& params, const Sources& given) {
  const Sources s = WithDefaults(given);
  params["architecture"] = GetCpuArchitecture();
  params["biz_id"] = "Velmoro";
  // hardware_concurrency may be 0 when the standard library cannot tell; the platform count on the
  // next line is a separate probe.
  params["cpu_core_number"] = std::to_string(std::thread::hardware_concurrency());
  params["logic_cpu_core_number"] = std::to_string(platform::HardwareThreadCount());
  params["windows_manufacturer"] = WideToUtf8(
      ReadRegistryString(Hive::kLocalMachine, L"HARDWARE\\DESCRIPTION\\System\\BIOS", L"SystemManufacturer", L""));
  params["guid"] = s.device_id();
  // The store source receives the id exactly as it was just placed in the map.
  s.store_device_id(params["guid"]);
  params["locale"] = WideToUtf8(GetLocaleLanguageTag());
  params["system_type"] = "windows";
  params["system_version"] = GetOsVersionString();
  // Installed memory as firmware reports it has no source here; the total stands in.
  params["physical_memory"] = PhysicalMemoryGib(std::nullopt, platform::TotalPhysicalMemory());
  params["session_id"] = NewGuidString();
  params["install_source"] = WideToUtf8(ReadRegistryString(Hive::kLocalMachine, ProductKey(), L"InstallSource", L""));
  // Stays "Unknown" if the probe leaves the vendor unset.
  CpuVendor vendor = kCpuVendorUnknown;
  std::string brand;
  GetCpuVendorAndBrand(vendor, brand, *s.cpuid);
  params["cpu_vendor"] = vendor == kCpuVendorIntel ? "Intel"
                         : vendor == kCpuVendorAmd ? "AMD"
                         : vendor == kCpuVendorOther ? "Other"
                                                     : "Unknown";
  params["cpu_model"] = brand;
  PowerStatus power;
  // The source fills the status in place. Only has_battery and ac_line_status are used.
  s.power_status(power);
  params["laptop"] = power.has_battery ? "1" : "0";
  params["ac_status"] = std::to_string(power.ac_line_status);
  params["power_strategy"] = "0";
  params["opengl_demo_enable"] = std::to_string(s.opengl_demo_result());
}

void InitVolatileParams(VolatileParams& getters, const Sources& given) {
  const Sources s = WithDefaults(given);
  // The version getters ask the paths object again at every report, so an update during the run is
  // picked up.
  getters["main_version"] = [] { return WideToUtf8(ProductPaths::GetInstance().GetVersion()); };
  getters["korrin_version"] = [] { return ComponentVersion(kComponentEngine); };
  getters["applet_version"] = [] { return ComponentVersion(kComponentTrova); };
  getters["velmoro_version"] = [] { return ComponentVersion(kComponentMain); };
  getters["image_version"] = [] { return ComponentVersion(kComponentImage); };
  getters["client_type"] = [] {
    const int32_t type = ProductPaths::GetInstance().GetClientType();
    // A client type of -1 is reported as an empty text.
    return type == -1 ? std::string() : std::to_string(type);
  };
  getters["hyperv_enable"] = [] { return StateText(L"HyperVState"); };
  getters["vt_enable"] = [] { return StateText(L"VtState"); };
  getters["media_channel"] = [] { return std::to_string(ProductPaths::GetInstance().GetChannelId()); };
  getters["exp_id"] = [] {
    return WideToUtf8(ReadRegistryString(Hive::kLocalMachine, ProductKey(), L"ExperimentId", L"0"));
  };
  getters["dpi"] = [display = s.display] {
    const std::wstring stored = ReadRegistryString(Hive::kCurrentUser, MainKey(), L"CurrentDpi", L"");
    // A DPI text stored by the main component wins. Only when it is empty or missing is the scale
    // computed from the display.
    return stored.empty() ? DpiScale(display()) : WideToUtf8(stored);
  };
  getters["screen_inch"] = [display = s.display] { return ScreenInches(display()); };
  getters["resolution"] = [display = s.display] {
    const auto d = display();
    return d ? fmt::format("{}x{}", d->width_px, d->height_px) : std::string("0x0");
  };
  // Fixed answers: these keys are always present in the map, whatever the machine.
  getters["imei"] = [] { return std::string(); };
  getters["login_openid"] = [] { return std::string(); };
  getters["login_type"] = [] { return std::string(); };
  getters["region"] = [] { return std::string("CN"); };
  getters["memory_avail_phys"] = [memory = s.available_memory] {
    const auto bytes = memory();
    // Bytes shifted down by 20, for example 8589934592 gives "8192MB". DEFAULT_VALUE is returned
    // when the source has no figure.
    return bytes ? std::to_string(*bytes >> 20) + "MB" : std::string("DEFAULT_VALUE");
  };
  // Pairs each report key with a member of GraphicFacts, so one loop can make all nine string
  // getters.
  const std::pair<const char*, std::string GraphicFacts::*> graphics[] = {
      {"graphics_type", &GraphicFacts::opengl_renderer},
      {"graphics_vendor", &GraphicFacts::vendor_class},
      {"opengl_version", &GraphicFacts::opengl_version},
      {"graphics_driver_version", &GraphicFacts::opengl_driver_version},
      {"graphics_driver_publish_date", &GraphicFacts::opengl_driver_publish_date},
      {"second_graphics_type", &GraphicFacts::second_gc_renderer},
      {"second_graphics_vendor", &GraphicFacts::second_gc_vendor},
      {"second_graphics_driver_version", &GraphicFacts::second_gc_driver_version},
      {"second_graphics_driver_publish_date", &GraphicFacts::second_gc_driver_publish_date},
  };
  for (const auto& [key, field] : graphics)
    getters[key] = [facts = s.graphics, field = field] { return facts().*field; };
  getters["graphics_card_count"] = [facts = s.graphics] { return std::to_string(facts().graphic_card_count); };
  getters["vdi_disc_type"] = [] { return std::to_string(GetVdiImageDiscType()); };
  // The once_flag is a function-local static, so detection runs once per process across every set
  // of getters. This differs from the CPU flags below, which are computed once per set.
  getters["vdi_disk_bus_type"] = [] {
    static std::once_flag once;
    std::call_once(once, [] { DetectVdiDiskBusType(); });
    return std::to_string(VdiDiskBusType());
  };
  // Once per set of getters, under its own guard: several reporting threads may ask.
  auto cpu = std::make_shared<std::pair<std::once_flag, int32_t>>();
  // The once_flag cannot be copied, so it lives in a shared_ptr. Every copy of this std::function
  // then shares one flag and one result.
  getters["cpu_special_instruction"] = [cpu, cpuid = s.cpuid] {
    std::call_once(cpu->first, [&] { cpu->second = ComputeCpuSpecialInstruction(*cpuid); });
    return std::to_string(cpu->second);
  };
  getters["security_software_type"] = [security = s.security_software_type] { return std::to_string(security()); };
  // The mutex makes concurrent reports call the tamsil source one at a time, and only one result
  // is kept.
  auto q36 = std::make_shared<std::pair<std::mutex, std::string>>();
  getters["q36"] = [q36, tamsil = s.tamsil_id] {
    std::lock_guard lock(q36->first);
    // Asked again at every report until the library gives an id.
    if (q36->second.empty()) q36->second = tamsil();
    return q36->second;
  };
  // Reads -1 when the value is missing, else the stored number as signed.
  getters["is_system_tray_mode"] = [] {
    return std::to_string(static_cast<int64_t>(
        ReadRegistryQword(Hive::kCurrentUser, MainKey(), L"is_system_tray_mode", static_cast<uint64_t>(int64_t{-1}))));
  };
  // Reads 0 when the count is missing.
  getters["image_boot_count"] = [] {
    return std::to_string(static_cast<int64_t>(
        ReadRegistryQword(Hive::kCurrentUser, ProductPaths::GetInstance().GetEnvKey(), L"ImageBootCount", 0)));
  };
}

}  // namespace param
