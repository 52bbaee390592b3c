/*
 * Builds the environment record in two layers. The first EnvInfoBuilder::Get runs
 * CollectMachineFacts under a once flag and caches the result. Every Get then copies that cache
 * and overwrites the installation fields (component versions, channel, VT state, region, store
 * process, install and launch times) with fresh readings. Each outside probe comes from
 * EnvInfoSources when the member is set, else from the default named beside it. GetEnvInfo uses
 * one builder that lives in an atomic slot and is never freed, and tests swap that builder for a
 * new one.
 */
#include "env/env_detect.h"

#include <atomic>
#include <thread>
#include <vector>

#include "common/component_type.h"
#include "common/machine_probes.h"
#include "common/process_util.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "env/graphic_info.h"
#include "env/vt_probe.h"
#include "platform/file_times.h"
#include "platform/memory_status.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "report/report.h"
#include "report/tamsil.h"
#include "config/install_settings.h"

namespace {

// Store process looked up by name; is_open_market is 1 while a process of this name exists.
constexpr wchar_t kStoreProcess[] = L"VelmoroStore.exe";

// Any value other than the three known vendors maps to "Unknown", including kCpuVendorUnknown.
const char* VendorName(CpuVendor v) {
  switch (v) {
    case kCpuVendorIntel: return "Intel";
    case kCpuVendorAmd: return "AMD";
    case kCpuVendorOther: return "Other";
    default: return "Unknown";
  }
}

// Keeps a huge GiB count from wrapping negative in the int32_t field.
int32_t ClampGiB(uint64_t gib) { return gib > INT32_MAX ? INT32_MAX : static_cast<int32_t>(gib); }

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The install folder's creation time in seconds since 1970, without making the folder:
// a product never installed has none (0). Taken as UTC seconds as the file system keeps
// them: a detour through local calendar time and the zone's standard bias comes out an
// hour short while summer time is on.
uint64_t InstallFolderCreationTime() {
  // An empty folder path or an unreadable creation time both give 0.
  const auto& paths = ProductPaths::GetInstance();
  const std::wstring folder =
      ReadRegistryString(Hive::kLocalMachine, paths.product_key, L"InstallPath", paths.program_files_dir);
  if (folder.empty()) return 0;
  return platform::FileCreationTime(folder).value_or(0);
}

// On Windows 7 the driver probe is asked only when the processor probe reports support (1); any
// other answer gives 0. Other systems use the enable-state probe alone. Each probe comes from the
// sources when it is set.
int32_t VtState(const EnvInfoSources& s) {
  if (!IsWindows7()) return s.vt_enable_state ? s.vt_enable_state() : GetVtEnableState();
  const int support = s.cpu_vt_support ? s.cpu_vt_support() : GetCpuVtSupport();
  if (support != 1) return 0;
  return s.vt_driver_state ? s.vt_driver_state() : VtDriverProbe::GetInstance().GetState();
}

}  // namespace

std::string DefaultTamsilId() { return GetTamsilId(); }

int32_t InstalledMemoryGiB() {
  uint64_t kib = 0;
  // A KiB answer of 0 counts as no answer. The shift truncates: 16,000,000 KiB >> 20 gives 15 GiB.
  if (platform::GetPhysicallyInstalledSystemMemory(&kib) && kib != 0) return ClampGiB(kib >> 20);
  platform::MemoryStatus status;
  if (!platform::GlobalMemoryStatusEx(&status)) return 0;
  // Rounds up to whole GiB by adding one when any bits remain below 1 GiB: 8 GiB plus 1 byte gives
  // 9.
  const uint64_t gib = (status.total_physical >> 30) + ((status.total_physical & ((1ull << 30) - 1)) != 0 ? 1 : 0);
  return ClampGiB(gib);
}

void CollectMachineFacts(EnvInfo& f, const EnvInfoSources& s) {
  f.architecture = GetCpuArchitecture();
  // hardware_concurrency may report 0 when the count is unknown, and that 0 is stored as is.
  f.cpu_core_number = static_cast<int32_t>(std::thread::hardware_concurrency());
  f.locale = platform::WideToUtf8(GetLocaleLanguageTag());
  f.physical_memory = InstalledMemoryGiB();
  f.system_version = GetOsVersionString();
  f.max_disk_size = FindDriveWithMostFreeSpace().free_bytes;
  CpuVendor vendor = kCpuVendorUnknown;
  GetCpuVendorAndBrand(vendor, f.cpu_model);
  f.cpu_vendor = VendorName(vendor);
  GraphicInfoDetector& graphics = s.graphics ? *s.graphics : GraphicInfoDetector::GetInstance();
  // Waits for the OpenGL refresh first, so the renderer and vendor class read next are filled in.
  graphics.FetchOpenglInfoAndWait();
  const GraphicFacts g = graphics.facts();
  f.graphics_vendor = g.vendor_class;
  f.graphics_model = g.opengl_renderer;
  f.guid = s.device_id ? s.device_id() : MarletClient::MarletDeviceId();
}

EnvInfoBuilder::EnvInfoBuilder(EnvInfoSources sources) : sources_(std::move(sources)) {}

EnvInfo EnvInfoBuilder::Get() {
  // Later callers wait for the first; a collection that throws leaves the next to retry.
  std::call_once(collected_, [this] {
    EnvInfo facts;
    CollectMachineFacts(facts, sources_);
    // Assigned only after collection finishes, so a collection that throws leaves facts_ at its
    // defaults.
    facts_ = std::move(facts);
  });
  // Works on a copy, so the fields rewritten below never touch the cached machine facts.
  EnvInfo e = facts_;
  const auto& paths = ProductPaths::GetInstance();
  e.korrin_version = platform::WideToUtf8(paths.GetComponentVersion(kComponentEngine));
  e.velmoro_version = platform::WideToUtf8(paths.GetComponentVersion(kComponentMain));
  e.client_type = paths.GetClientType();
  // oem_type and the two login fields are reset to fixed values on every call.
  e.oem_type = 0;
  e.hyperv_state = IsHyperVPresent();
  e.image_version = platform::WideToUtf8(paths.GetComponentVersion(kComponentImage));
  e.main_version = platform::WideToUtf8(paths.GetVersion());
  e.media_channel = std::to_string(static_cast<uint32_t>(paths.GetChannelId()));
  e.vt_state = VtState(sources_);
  e.login_openid.clear();
  e.login_type.clear();
  e.tamsil = sources_.tamsil_id ? sources_.tamsil_id() : DefaultTamsilId();
  // Upper-cases ASCII letters only, so "us" becomes "US".
  e.region = UpperAscii(platform::WideToUtf8(GetLocaleCountryCode()));
  e.is_auto_pre_download = GetPreDownloadSwitch();
  e.is_open_market = FindProcessIdByName(kStoreProcess) != 0 ? 1 : 0;
  e.lumo_install_time = InstallFolderCreationTime();
  e.lumo_open_time = paths.GetAppStoreLaunchTime();
  return e;
}

namespace {

// Never destroyed: callers may run at exit. Only a test replaces it.
std::atomic<EnvInfoBuilder*>& BuilderSlot() {
  // Function-local static: the first caller creates the builder, thread-safely, and it is
  // deliberately leaked.
  static std::atomic<EnvInfoBuilder*> builder{new EnvInfoBuilder()};
  return builder;
}

}  // namespace

EnvInfo GetEnvInfo() { return BuilderSlot().load()->Get(); }

void ResetEnvInfoForTesting() {
  static auto* retired = new std::vector<EnvInfoBuilder*>;  // kept reachable, as the first is
  // The old builder is parked in a list rather than freed, so a pointer loaded just before the
  // exchange still points to a live object.
  retired->push_back(BuilderSlot().exchange(new EnvInfoBuilder()));
}
