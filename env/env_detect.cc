#include "env/env_detect.h"

#include <algorithm>
#include <cwctype>
#include <mutex>

#include "common/machine_probes.h"
#include "common/process_util.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/file_times.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "report/report.h"
#include "src/install_settings.h"

namespace {

struct MachineFacts {
  int32_t cpu_core_number = 0;
  int32_t physical_memory = 0;
  std::string architecture, cpu_vendor, cpu_model, graphics_model, graphics_vendor, guid, locale, system_version;
  uint64_t max_disk_size = 0;
};

const char* VendorName(CpuVendor v) {
  switch (v) {
    case kCpuVendorIntel: return "Intel";
    case kCpuVendorAmd: return "AMD";
    case kCpuVendorOther: return "Other";
    default: return "Unknown";
  }
}

const MachineFacts& Facts() {
  static std::once_flag once;
  static MachineFacts facts;
  std::call_once(once, [] {
    facts.cpu_core_number = static_cast<int32_t>(platform::HardwareThreadCount());
    // The installed size is not known here; the usable total, rounded up to whole GiB.
    const uint64_t total = platform::TotalPhysicalMemory();
    facts.physical_memory = static_cast<int32_t>((total + (1ull << 30) - 1) >> 30);
    facts.architecture = GetCpuArchitecture();
    CpuVendor vendor = kCpuVendorUnknown;
    GetCpuVendorAndBrand(vendor, facts.cpu_model);
    facts.cpu_vendor = VendorName(vendor);
    facts.guid = MarletClient::MarletDeviceId();
    facts.locale = platform::WideToUtf8(GetLocaleLanguageTag());
    facts.system_version = GetOsVersionString();
    facts.max_disk_size = FindDriveWithMostFreeSpace().free_bytes;
  });
  return facts;
}

}  // namespace

EnvInfo GetEnvInfo() {
  const MachineFacts& f = Facts();
  EnvInfo e;
  e.cpu_core_number = f.cpu_core_number;
  e.physical_memory = f.physical_memory;
  e.architecture = f.architecture;
  e.cpu_vendor = f.cpu_vendor;
  e.cpu_model = f.cpu_model;
  e.graphics_model = f.graphics_model;
  e.graphics_vendor = f.graphics_vendor;
  e.guid = f.guid;
  e.locale = f.locale;
  e.system_version = f.system_version;
  e.max_disk_size = f.max_disk_size;

  const auto& paths = ProductPaths::GetInstance();
  e.client_type = paths.GetClientType();
  e.oem_type = 0;
  e.korrin_version = platform::WideToUtf8(paths.GetComponentVersion(2));
  e.velmoro_version = platform::WideToUtf8(paths.GetComponentVersion(1));
  e.image_version = platform::WideToUtf8(paths.GetComponentVersion(3));
  e.main_version = platform::WideToUtf8(paths.GetVersion());
  e.media_channel = std::to_string(paths.GetChannelId());
  e.is_auto_pre_download = GetPreDownloadSwitch();
  e.lumo_install_time = platform::FileCreationTime(paths.GetInstallPath()).value_or(0);
  e.lumo_open_time = paths.GetAppStoreLaunchTime();
  e.vt_state = ComputeReportedVtState(IsWindows7(), GetCpuVtSupport(), GetVtEnableState());
  e.hyperv_state = IsHyperVPresent();
  e.is_open_market = FindProcessIdByName(L"VelmoroStore.exe") != 0 ? 1 : 0;
  std::wstring region = GetLocaleCountryCode();
  std::transform(region.begin(), region.end(), region.begin(),
                 [](wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c; });
  e.region = platform::WideToUtf8(region);
  e.login_openid.clear();
  e.login_type.clear();
  return e;
}
