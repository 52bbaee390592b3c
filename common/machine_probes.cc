/*
 * Answers the installer's questions about this machine through a replaceable DriveSource or
 * CpuidSource, turning a failed query into a neutral result. MachineDriveSource forwards each
 * drive query to the platform layer and reaches a physical disk through a mounted volume that lies
 * on it. The drive filters build on one another: FindDriveWithMostFreeSpace and
 * DiskMap::FindBestSsdVolume combine the USB, file-system and writability checks.
 * GetVdiImageDiscType starts DetectVdiImageDiscType once, on a thread the machine owns. That
 * thread writes its answer to the registry, and GetVdiImageDiscType reads and caches the value
 * once it is present. GetCpuVtSupport and IsHyperVPresent compute once and keep their answer in a
 * function-local static.
 */
#include "common/machine_probes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/process_util.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/os_version.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/volume.h"

namespace files = platform::files;

namespace {

// Builds a drive root from its letter: L'D' gives "D:\", the form ProbeFolderWritable expects.
std::wstring RootOf(wchar_t letter) { return std::wstring(1, letter) + L":\\"; }

// The live DriveSource: each query goes straight to the matching platform call, and a failed
// platform answer becomes an empty optional.
class MachineDriveSource : public DriveSource {
 public:
  uint32_t LogicalDrives() const override { return platform::GetLogicalDrives(); }
  uint32_t DriveType(wchar_t letter) const override { return platform::GetDriveType(letter); }
  std::optional<std::wstring> FileSystem(wchar_t letter) const override {
    return platform::GetVolumeFileSystemName(letter);
  }
  std::optional<uint64_t> FreeBytesAvailable(wchar_t letter) const override {
    const auto space = platform::GetDiskFreeSpace(letter);
    if (!space) return std::nullopt;
    return space->free_bytes_available;
  }
  // DeviceNumber and BusType each issue their own storage query, so asking for both queries the
  // volume twice.
  std::optional<uint32_t> DeviceNumber(wchar_t letter) const override {
    const auto f = platform::QueryStorage(letter);
    if (!f) return std::nullopt;
    return f->device_number;
  }
  std::optional<uint32_t> BusType(wchar_t letter) const override {
    const auto f = platform::QueryStorage(letter);
    if (!f) return std::nullopt;
    return f->bus_type;
  }
  // A disk counts as openable when some mounted volume on it answers the storage query; no handle
  // is kept between calls.
  bool OpenDisk(uint32_t device) const override { return Disk(device).has_value(); }
  std::optional<bool> TrimEnabled(uint32_t device) const override {
    const auto f = Disk(device);
    if (!f) return std::nullopt;
    return f->trim_enabled;
  }
  std::optional<bool> SeekPenalty(uint32_t device) const override {
    const auto f = Disk(device);
    if (!f) return std::nullopt;
    return f->seek_penalty;
  }
  std::optional<uint16_t> RotationRate(uint32_t device) const override {
    const auto f = Disk(device);
    if (!f) return std::nullopt;
    return f->rotation_rate;
  }
  bool RootWritable(wchar_t letter) const override { return ProbeFolderWritable(RootOf(letter)); }

 private:
  // Reaches the physical disk through the first letter, A to Z, whose volume reports that device
  // number; each disk query rescans every mounted letter, so a disk with no lettered volume
  // answers none. Bit 0 of the mask is A, so D tests bit 3.
  static std::optional<platform::StorageFacts> Disk(uint32_t device) {
    for (wchar_t l = L'A'; l <= L'Z'; ++l) {
      if (!(platform::GetLogicalDrives() & (1u << (l - L'A')))) continue;
      const auto f = platform::QueryStorage(l);
      if (f && f->device_number == device) return f;
    }
    return std::nullopt;
  }
};

// The product's one-line tagline, written (with its NUL) as the test file's content.
constexpr char16_t kTagline[] = u"Velmoro: play your favourite Android apps on Windows PCs";
// Pins the written content at 114 bytes: 56 UTF-16 characters plus the terminating NUL, two bytes
// each.
static_assert(sizeof(kTagline) == 114);

}  // namespace

// Never destroyed: the image probe thread may still ask while the process exits.
const DriveSource& MachineDrives() {
  // Function-local static initialisation runs once even when several threads make the first call
  // together.
  static const auto* source = new MachineDriveSource;
  return *source;
}

bool ProbeFolderWritable(const std::wstring& root) {
  uint32_t attributes = 0;
  // Rejects anything that is not an existing directory, and a directory whose read-only attribute
  // is set, before any file is created.
  if (files::GetAttributes(root, &attributes) != 0 || (attributes & files::kAttributeDirectory) == 0 ||
      (attributes & files::kAttributeReadOnly) != 0)
    return false;
  std::wstring folder = root;
  // Appends the separator only when it is missing, so "D:" and "D:\" both give file names directly
  // under "D:\".
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  // A name of our own, created exclusively: an existing file is never opened, let alone
  // truncated or deleted.
  static std::atomic<unsigned> counter{0};
  // The name joins the process id and a process-wide counter, so names differ between threads and
  // between processes. An existing file with that name only moves on to the next counter value.
  // After 16 such tries the folder counts as not writable.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::wstring file_path = folder + L"velmoro_temp_" + std::to_wstring(platform::CurrentProcessId()) + L"_" +
                                   std::to_wstring(counter.fetch_add(1)) + L".txt";
    files::File file;
    if (const uint32_t e = file.Open(file_path, files::File::Mode::kCreateNew)) {
      // A name collision retries; any other open error, such as access denied, means the folder is
      // not writable.
      if (e == files::kErrorFileExists) continue;
      return false;
    }
    // Writes the whole array as raw bytes, the trailing NUL included.
    const bool written = file.Write(std::string_view(reinterpret_cast<const char*>(kTagline), sizeof kTagline)) == 0;
    const bool closed = file.Close() == 0;
    // The file is removed whatever the write and close returned; the result depends on the write
    // and the close alone, not on the delete.
    files::DeleteFile(file_path);
    return written && closed;
  }
  return false;
}

// Splits by the Windows rules, then takes the first token as the program and the rest as its
// arguments.
std::string RunCommandCaptureOutput(const std::string& command_line, uint32_t timeout_ms) {
  auto args = platform::SplitCommandLine(platform::Utf8ToWide(command_line));
  if (args.empty() || args[0].empty()) return {};
  std::wstring program = args[0];
  args.erase(args.begin());
  // Absolute means a drive letter, a colon and a backslash, as in "C:\tools\x.exe"; anything else
  // must be a bare name.
  const bool absolute = program.size() >= 3 && program[1] == L':' && program[2] == L'\\';
  if (!absolute) {
    // A relative path containing a separator, such as "bin\tool", is refused outright.
    if (program.find_first_of(L"\\/") != std::wstring::npos) return {};
    // Only the system's own tools, never a search path.
    const std::wstring system32 = platform::Machine::Current().KnownFolderPath(platform::KnownFolder::kSystem32);
    std::wstring candidate = system32 + L"\\" + program;
    // A bare name is tried as given, then with ".exe": "wmic" becomes "<System32>\wmic", and if
    // that is missing, "<System32>\wmic.exe".
    if (files::KindOf(candidate) == files::Kind::kMissing) candidate += L".exe";
    program = candidate;
  }
  platform::StartOptions options;
  options.capture_output = true;
  auto child = platform::ChildProcess::Start(program, args, options, nullptr);
  if (!child) return {};
  // On a timeout or a failed wait the child is killed and then waited for without limit, so it has
  // ended before the empty result returns.
  if (child->Wait(timeout_ms) != platform::ProcessWait::kExited) {
    child->Kill();
    child->Wait(platform::kWaitInfinite);
    return {};
  }
  const std::string& out = child->output();
  // Output stops at the first NUL; with none, find gives npos and substr keeps everything.
  return out.substr(0, out.find('\0'));
}

bool IsUsbDrive(wchar_t letter, const DriveSource& drives) {
  const auto bus = drives.BusType(letter);
  // Only an answered bus type of 7 (USB) counts; a volume that cannot be asked is treated as not
  // USB.
  return bus && *bus == 7;
}

bool IsDriveWritable(wchar_t letter, const DriveSource& drives) { return drives.RootWritable(letter); }

std::optional<std::wstring> GetVolumeFileSystem(wchar_t letter, const DriveSource& drives) {
  return drives.FileSystem(letter);
}

bool IsNtfsOrRefsVolume(wchar_t letter, const DriveSource& drives) {
  // Lower-case letters fail here, so callers must pass 'C', not 'c'.
  if (letter < L'A' || letter > L'Z') return false;
  const auto fs_name = drives.FileSystem(letter);
  return fs_name && (platform::EqualsNoCase(*fs_name, L"NTFS") || platform::EqualsNoCase(*fs_name, L"ReFS"));
}

MostFreeDrive FindDriveWithMostFreeSpace(const DriveSource& drives) {
  MostFreeDrive best;
  const uint32_t mask = drives.LogicalDrives();
  // A and B are never candidates. The || chain stops at the first failing check, so the
  // writability test, which creates a file, runs only on fixed, NTFS/ReFS, non-USB drives.
  for (wchar_t l = L'C'; l <= L'Z'; ++l) {
    if (!(mask & (1u << (l - L'A')))) continue;
    if (drives.DriveType(l) != platform::kDriveFixed || !IsNtfsOrRefsVolume(l, drives) || IsUsbDrive(l, drives) ||
        !IsDriveWritable(l, drives))
      continue;
    const auto free = drives.FreeBytesAvailable(l);
    if (!free) continue;
    // The >= lets a later letter win a tie, and lets a qualifying drive with zero free bytes
    // replace the default: D and E both at 50 GiB give E.
    if (*free >= best.free_bytes) best = {*free, l};
  }
  return best;
}

// Only fixed drives whose volume reports a device number go into the map; letters on one disk
// share its vector in A-to-Z order.
DiskMap::DiskMap(const DriveSource& drives) : drives_(drives) {
  const uint32_t mask = drives.LogicalDrives();
  for (wchar_t l = L'A'; l <= L'Z'; ++l) {
    if (!(mask & (1u << (l - L'A')))) continue;
    if (drives.DriveType(l) != platform::kDriveFixed) continue;
    if (const auto device = drives.DeviceNumber(l)) device_letters[*device].push_back(l);
  }
}

std::optional<BestSsdVolume> DiskMap::FindBestSsdVolume(bool filter) {
  std::optional<BestSsdVolume> best;
  std::vector<uint32_t> devices;
  for (const auto& [device, letters] : device_letters) devices.push_back(device);
  // The unordered map's order is unspecified, so sorting makes the visit order, and with it the
  // tie-breaking between disks, repeatable.
  std::sort(devices.begin(), devices.end());
  for (uint32_t device : devices) {
    if (!drives_.OpenDisk(device)) continue;
    bool ssd = true;
    // Solid-state by default. An answered TRIM flag decides first; then an answered seek penalty,
    // or a rotation rate of 2 or more, marks the disk as spinning. Unanswered queries leave the
    // verdict alone.
    if (const auto trim = drives_.TrimEnabled(device)) ssd = *trim;
    if (const auto penalty = drives_.SeekPenalty(device); penalty && *penalty) ssd = false;
    if (const auto rpm = drives_.RotationRate(device); rpm && *rpm >= 2) ssd = false;
    if (!ssd) continue;
    const auto& letters = device_letters[device];
    // Every letter of a solid-state disk is recorded here, before the filter runs; a second call
    // appends them again.
    ssd_letters.insert(ssd_letters.end(), letters.begin(), letters.end());
    std::optional<BestSsdVolume> disk_best;
    uint64_t disk_gib = 0;
    for (wchar_t l : letters) {
      // Free space is cut to whole GiB by >> 30, so 100.9 GiB counts as 100. Only a strictly
      // larger value wins, so a disk whose letters all have under 1 GiB free has no candidate.
      const uint64_t gib = drives_.FreeBytesAvailable(l).value_or(0) >> 30;
      if (gib > disk_gib) {
        disk_gib = gib;
        disk_best = BestSsdVolume{l, gib};
      }
    }
    // A disk replaces the best only with strictly more GiB, so a tie keeps the lower device
    // number: disk 0 at 100 GiB beats disk 1 at 100 GiB.
    if (!disk_best || disk_best->free_gib <= (best ? best->free_gib : 0)) continue;
    // The filter is applied only to the disk's top letter; when that letter fails, the whole disk
    // is skipped, even if another of its letters would pass.
    if (filter && (IsUsbDrive(disk_best->letter, drives_) || !IsNtfsOrRefsVolume(disk_best->letter, drives_)))
      continue;
    best = disk_best;
  }
  return best;
}

void GetCpuVendorAndBrand(CpuVendor& vendor, std::string& brand, const platform::CpuidSource& cpuid) {
  // Leaves 0x80000002 to 0x80000004 each give 16 brand bytes in EAX, EBX, ECX, EDX order, 48 bytes
  // in all; the 49th byte stays zero, so the text is always terminated.
  char text[49] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    const auto r = cpuid.Query(0x80000002u + i);
    std::memcpy(text + i * 16, &r.eax, 4);
    std::memcpy(text + i * 16 + 4, &r.ebx, 4);
    std::memcpy(text + i * 16 + 8, &r.ecx, 4);
    std::memcpy(text + i * 16 + 12, &r.edx, 4);
  }
  // When the processor reports no brand, the caller's brand string is left unchanged.
  if (text[0] != '\0') brand = std::string(text);  // up to the first NUL, leading blanks kept
  const auto leaf0 = cpuid.Query(0);
  // Leaf 0's EAX is the highest standard leaf; zero means leaf 1 is unavailable, and the vendor is
  // reported as unknown.
  if (leaf0.eax < 1) {
    vendor = kCpuVendorUnknown;
    return;
  }
  char name[13] = {};
  // The vendor string is laid out EBX, EDX, ECX, not in register order.
  std::memcpy(name, &leaf0.ebx, 4);
  std::memcpy(name + 4, &leaf0.edx, 4);
  std::memcpy(name + 8, &leaf0.ecx, 4);
  const std::string_view v(name, 12);
  vendor = v == "GenuineIntel" ? kCpuVendorIntel : v == "AuthenticAMD" ? kCpuVendorAmd : kCpuVendorOther;
}

std::string CpuArchitectureName(uint16_t architecture) {
  switch (architecture) {
    case 0: return "x86";
    case 5: return "ARM";
    case 6: return "IA64";
    case 9: return "x64";
    case 12: return "ARM64";
    default: return "Unknown";
  }
}

std::string GetCpuArchitecture() { return CpuArchitectureName(platform::NativeProcessorArchitecture()); }

int ComputeCpuVtSupport(const platform::CpuidSource& cpuid) {
  CpuVendor vendor = kCpuVendorUnknown;
  std::string brand;
  GetCpuVendorAndBrand(vendor, brand, cpuid);
  // Intel reports VMX in leaf 1 ECX bit 5, and AMD reports SVM in leaf 0x80000001 ECX bit 2; any
  // other vendor, unknown included, gives -1.
  if (vendor == kCpuVendorIntel) return (cpuid.Query(1).ecx >> 5) & 1;
  if (vendor == kCpuVendorAmd) return (cpuid.Query(0x80000001u).ecx >> 2) & 1;
  return -1;
}

int GetCpuVtSupport() {
  // Static initialisation runs the CPUID probe once, even when several threads make the first call
  // together.
  static const int value = ComputeCpuVtSupport(platform::HostCpuid());
  return value;
}

int ComputeHyperVPresent(const platform::CpuidSource& cpuid) {
  // Leaf 1 ECX bit 31 is set when running under a hypervisor; without it the hypervisor leaves are
  // not consulted.
  if (!((cpuid.Query(1).ecx >> 31) & 1)) return 0;
  const auto base = cpuid.Query(0x40000000u);
  // The highest hypervisor leaf must reach 0x40000005. The comparison is signed, so any value with
  // the top bit set also fails.
  if (static_cast<int32_t>(base.eax) < 0x40000005) return 0;
  char name[13] = {};
  // This vendor signature is laid out EBX, ECX, EDX, unlike leaf 0's order.
  std::memcpy(name, &base.ebx, 4);
  std::memcpy(name + 4, &base.ecx, 4);
  std::memcpy(name + 8, &base.edx, 4);
  if (std::string_view(name, 12) != "Microsoft Hv") return 0;
  const auto iface = cpuid.Query(0x40000001u);
  if (std::memcmp(&iface.eax, "Hv#1", 4) != 0) return 0;
  // The final answer is one bit of leaf 0x40000003 EBX; every earlier mismatch returns 0.
  return (cpuid.Query(0x40000003u).ebx >> 11) & 1;
}

int IsHyperVPresent() {
  static const int value = ComputeHyperVPresent(platform::HostCpuid());
  return value;
}

int ComputeVtEnableState(int hyperv_present, int vt_support, bool firmware_enabled) {
  // A running hypervisor overrides everything: the result is 1 even when vt_support is -1 or
  // firmware reports disabled. Otherwise, for example, vt_support 1 with firmware off gives 0.
  if (hyperv_present == 1) return 1;
  if (vt_support == -1) return -1;
  return vt_support == 1 && firmware_enabled ? 1 : 0;
}

int ComputeReportedVtState(bool windows7, int vt_support, int enable_state) {
  // On Windows 7, enable_state is ignored: a capable processor gives -1, and an incapable or
  // unknown one gives 0.
  if (windows7) return vt_support == 1 ? -1 : 0;
  return enable_state;
}

int GetVtEnableState() {
  return ComputeVtEnableState(IsHyperVPresent(), GetCpuVtSupport(), platform::IsProcessorFeaturePresent(21));
}

std::string GetOsVersionString() {
  // The same source as the version predicates, so the text and IsWindows7 never disagree.
  const auto v = platform::RtlGetNtVersionNumbers();
  if (!v) return {};
  // Only the low 16 bits of the build are printed, so higher bits never appear in the text.
  return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->build & 0xFFFF);
}

std::string GetBaseBoardManufacturer(const platform::SmbiosSource& smbios) {
  // wmic's table: the column header, then the value, each line padded and ended by CR CR LF.
  std::string out = "Manufacturer  \r\r\n" + smbios.BaseBoardManufacturer() + "  \r\r\n\r\r\n";
  for (char c : {'\r', '\n', ' '}) out.erase(std::remove(out.begin(), out.end(), c), out.end());
  // Every occurrence of "Manufacturer" is cut, the header and any inside the value alike.
  for (size_t at; (at = out.find("Manufacturer")) != std::string::npos;) out.erase(at, 12);
  return out;
}

namespace {

// -1 means the disc type has not been read yet; 0 is a real answer and is cached.
std::atomic<int> g_vdi_disc_type{-1};
std::atomic<uint32_t> g_vdi_bus_type{0};
constexpr wchar_t kVdiDiscTypeValue[] = L"VDIImageDiscType";

wchar_t ImageDriveLetter() {
  const std::wstring dir = ProductPaths::GetInstance().PeekComponentInstallDir(3);
  // The install folder must start with a drive letter and a colon; otherwise, and when the folder
  // is empty, 0 means no letter.
  if (dir.size() < 2 || dir[1] != L':') return 0;
  return dir[0];
}

// ASCII-only upper-casing: 'd' (0x64) minus 32 is 'D' (0x44); every other character passes
// unchanged.
wchar_t UpperLetter(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c; }

}  // namespace

void DetectVdiImageDiscType(const DriveSource& drives) {
  // The probe reads ssd_letters, not the best volume, so the filter is off.
  DiskMap map(drives);
  map.FindBestSsdVolume(false);
  uint64_t value = 0;
  // The value is 1 when the image folder's letter matches any letter on a solid-state disk,
  // compared after upper-casing; it is 0 when there is no such disk or no letter.
  if (!map.ssd_letters.empty()) {
    const wchar_t letter = UpperLetter(ImageDriveLetter());
    if (letter != 0) {
      for (wchar_t l : map.ssd_letters)
        if (UpperLetter(l) == letter) value = 1;
    }
  }
  // The value is always written, 0 included, so the value's presence tells a finished probe from
  // one that has not run.
  WriteRegistryQword(Hive::kLocalMachine, ProductPaths::GetInstance().GetRegistryKey(0), kVdiDiscTypeValue, value);
}

int GetVdiImageDiscType() {
  // Fast path: once a value has come from the registry, no further registry access happens.
  const int cached = g_vdi_disc_type.load();
  if (cached != -1) return cached;
  static std::once_flag once;
  // call_once starts at most one probe thread per process, however many callers race here.
  std::call_once(once, [] {
    // Everything the probe touches exists before its owner does.
    (void)ProductPaths::GetInstance();
    (void)MachineDrives();
    // The machine owns the thread: the installer's shutdown joins it, and a machine that
    // goes away first (a test's) waits for it.
    platform::Machine::Current().workers()->Adopt(std::thread([] { DetectVdiImageDiscType(); }));
  });
  const std::wstring key = ProductPaths::GetInstance().GetRegistryKey(0);
  // Until the probe writes the value, this returns 0 without caching it, so a later call reads
  // again.
  if (!RegistryQwordExists(key, kVdiDiscTypeValue)) return 0;
  // The stored QWORD is narrowed to its low 32 bits.
  const int value = static_cast<int>(static_cast<uint32_t>(ReadRegistryQword(Hive::kLocalMachine, key, kVdiDiscTypeValue, 0)));
  g_vdi_disc_type.store(value);
  return value;
}

void DetectVdiDiskBusType(const DriveSource& drives) {
  const wchar_t letter = ImageDriveLetter();
  // A lower-case letter is upper-cased before asking; no image letter, or an unanswered query,
  // stores 0.
  g_vdi_bus_type.store(letter ? drives.BusType(UpperLetter(letter)).value_or(0) : 0);
}

uint32_t VdiDiskBusType() { return g_vdi_bus_type.load(); }
