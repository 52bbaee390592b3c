// Facts about the machine: drives and disks, processor, hypervisor, Windows version and
// base board. Every probe turns a failing query into a neutral answer. The drive and CPUID
// probes read through a source that tests replace; the defaults read this machine.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/system_info.h"

// Everything the drive probes ask of the system, one call per Windows query.
class DriveSource {
 public:
  virtual ~DriveSource() = default;
  virtual uint32_t LogicalDrives() const = 0;            // bit 0 is A:
  virtual uint32_t DriveType(wchar_t letter) const = 0;  // 3 fixed, 2 removable, 1 none
  virtual std::optional<std::wstring> FileSystem(wchar_t letter) const = 0;
  virtual std::optional<uint64_t> FreeBytesAvailable(wchar_t letter) const = 0;
  // The volume's physical disk; none when the volume cannot be opened or asked.
  virtual std::optional<uint32_t> DeviceNumber(wchar_t letter) const = 0;
  // The volume's STORAGE_BUS_TYPE (7 USB); none when it cannot be asked.
  virtual std::optional<uint32_t> BusType(wchar_t letter) const = 0;
  // Physical disk queries: none when that query fails or gives no answer.
  virtual bool OpenDisk(uint32_t device) const = 0;
  virtual std::optional<bool> TrimEnabled(uint32_t device) const = 0;
  virtual std::optional<bool> SeekPenalty(uint32_t device) const = 0;
  virtual std::optional<uint16_t> RotationRate(uint32_t device) const = 0;  // ATA word 217
  // The root is not read-only and a test file can be written and removed there.
  virtual bool RootWritable(wchar_t letter) const = 0;
};

// The machine's drive table. Lives for the process.
const DriveSource& MachineDrives();

// Writes and removes a test file under the Windows folder `root` ("D:\"), never touching an
// existing file. False when the folder is read-only or the write fails.
bool ProbeFolderWritable(const std::wstring& root);

// Runs a command line (split by the Windows rules; the program an absolute path or a tool of
// C:\Windows\System32) and returns what it wrote to standard output and standard error up to
// the first NUL; empty when it cannot be started, and when it has not ended after
// `timeout_ms` (it is killed then: a hung tool must not hold the installer).
inline constexpr uint32_t kCommandOutputTimeoutMs = 60000;
std::string RunCommandCaptureOutput(const std::string& command_line, uint32_t timeout_ms = kCommandOutputTimeoutMs);

bool IsUsbDrive(wchar_t letter, const DriveSource& drives = MachineDrives());
bool IsDriveWritable(wchar_t letter, const DriveSource& drives = MachineDrives());
std::optional<std::wstring> GetVolumeFileSystem(wchar_t letter, const DriveSource& drives = MachineDrives());
// Upper-case letters only; "NTFS" or "ReFS" in any case.
bool IsNtfsOrRefsVolume(wchar_t letter, const DriveSource& drives = MachineDrives());

struct MostFreeDrive {
  uint64_t free_bytes = 0;
  wchar_t letter = L'C';
};
// The fixed, NTFS/ReFS, non-USB, writable drive with the most free space (a tie goes to the
// later letter); {0, 'C'} when none qualifies.
MostFreeDrive FindDriveWithMostFreeSpace(const DriveSource& drives = MachineDrives());

struct BestSsdVolume {
  wchar_t letter = 0;
  uint64_t free_gib = 0;
};

// The fixed drives grouped by physical disk.
class DiskMap {
 public:
  explicit DiskMap(const DriveSource& drives = MachineDrives());
  // The drive with the most whole free GiB among the solid-state disks (with the filter:
  // not USB and NTFS/ReFS); fills ssd_letters with every letter on a solid-state disk. A disk
  // counts as solid-state unless a query that answers says otherwise. Disks are visited in
  // ascending device number.
  std::optional<BestSsdVolume> FindBestSsdVolume(bool filter);

  std::unordered_map<uint32_t, std::vector<wchar_t>> device_letters;
  std::vector<wchar_t> ssd_letters;

 private:
  const DriveSource& drives_;
};

enum CpuVendor : int { kCpuVendorUnknown = 0, kCpuVendorIntel = 1, kCpuVendorAmd = 2, kCpuVendorOther = 3 };

void GetCpuVendorAndBrand(CpuVendor& vendor, std::string& brand,
                          const platform::CpuidSource& cpuid = platform::HostCpuid());
// "x86", "ARM", "IA64", "x64", "ARM64" or "Unknown".
std::string GetCpuArchitecture();
std::string CpuArchitectureName(uint16_t architecture);

// 1 VMX/SVM present, 0 absent, -1 neither Intel nor AMD. Once per process.
int GetCpuVtSupport();
int ComputeCpuVtSupport(const platform::CpuidSource& cpuid);
// 1 when a Microsoft hypervisor runs, else 0. Once per process.
int IsHyperVPresent();
int ComputeHyperVPresent(const platform::CpuidSource& cpuid);
// 1 enabled, 0 disabled, -1 unknown.
int GetVtEnableState();
int ComputeVtEnableState(int hyperv_present, int vt_support, bool firmware_enabled);
// The VT state the environment record carries: Windows 7 cannot tell the firmware state
// itself (the driver probe is not here), so there a capable processor reads as unknown (-1).
int ComputeReportedVtState(bool windows7, int vt_support, int enable_state);

// "10.0.19045"; empty when unknown.
std::string GetOsVersionString();

// The base-board maker as wmic prints it with CR, LF, blanks and the column header removed
// ("ASUSTeK COMPUTER INC." gives "ASUSTeKCOMPUTERINC."). Callers keep it once per process.
std::string GetBaseBoardManufacturer(const platform::SmbiosSource& smbios = platform::HostSmbios());

// Whether the Android image's folder lies on a solid-state disk: 1 yes, 0 no or not yet
// known. The first call starts the probe once per process; it stores its answer in the
// registry ("VDIImageDiscType"), which this and later runs read and cache.
int GetVdiImageDiscType();
// The probe's body: writes "VDIImageDiscType" under HKLM's product key.
void DetectVdiImageDiscType(const DriveSource& drives = MachineDrives());
// The bus type of the image's volume (STORAGE_BUS_TYPE), 0 when it cannot be asked; kept
// for VdiDiskBusType.
void DetectVdiDiskBusType(const DriveSource& drives = MachineDrives());
uint32_t VdiDiskBusType();
