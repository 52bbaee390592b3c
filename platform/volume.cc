#include "platform/volume.h"
#include "platform/host_path.h"

#include <sys/statvfs.h>

#include "platform/machine.h"
#include "platform/text.h"

namespace platform {
namespace {

wchar_t Upper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c; }

std::optional<Drive> FindDrive(wchar_t letter, size_t* index = nullptr) {
  letter = Upper(letter);
  const auto drives = Machine::Current().drives();
  for (size_t i = 0; i < drives.size(); ++i) {
    if (Upper(drives[i].letter) == letter) {
      if (index) *index = i;
      return drives[i];
    }
  }
  return std::nullopt;
}

}  // namespace

uint32_t GetLogicalDrives() {
  uint32_t mask = 0;
  for (const auto& d : Machine::Current().drives()) {
    const wchar_t l = Upper(d.letter);
    if (l >= L'A' && l <= L'Z') mask |= 1u << (l - L'A');
  }
  return mask;
}

uint32_t GetDriveType(wchar_t letter) {
  const auto d = FindDrive(letter);
  if (!d) return kDriveNoRootDir;
  // A USB disk usually presents itself as fixed; only its bus tells it apart.
  return d->kind == DriveKind::kRemovable ? kDriveRemovable : kDriveFixed;
}

std::optional<std::wstring> GetVolumeFileSystemName(wchar_t letter) {
  const auto d = FindDrive(letter);
  if (!d) return std::nullopt;
  return Utf8ToWide(d->file_system);
}

std::optional<DiskSpace> GetDiskFreeSpace(wchar_t letter) {
  const auto d = FindDrive(letter);
  if (!d) return std::nullopt;
  DiskSpace space;
  struct statvfs st {};
  const auto folder = platform::DriveFolder(Machine::Current(), d->letter);
  const bool have_stat = ::statvfs(folder.c_str(), &st) == 0;
  if (!have_stat && !(d->free_bytes && d->total_bytes)) return std::nullopt;
  if (have_stat) {
    space.free_bytes_available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    space.total_free_bytes = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
    space.total_bytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  }
  if (d->free_bytes) space.free_bytes_available = space.total_free_bytes = *d->free_bytes;
  if (d->total_bytes) space.total_bytes = *d->total_bytes;
  return space;
}

std::optional<StorageFacts> QueryStorage(wchar_t letter) {
  size_t index = 0;
  const auto d = FindDrive(letter, &index);
  if (!d) return std::nullopt;
  StorageFacts f;
  f.device_number = static_cast<uint32_t>(index);
  f.bus_type = d->kind == DriveKind::kUsb ? 7 : d->ssd ? 17 : 11;
  f.trim_enabled = d->ssd;
  f.seek_penalty = !d->ssd;
  f.rotation_rate = d->ssd ? 1 : 7200;
  return f;
}

}  // namespace platform
