// Volumes and disks of the machine, in the shape the Windows volume and storage queries
// give them, answered from the machine's drive table (free space from statvfs of the drive's
// folder unless the table overrides it).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// GetLogicalDrives: bit 0 is A:.
uint32_t GetLogicalDrives();

// GetDriveTypeW of "X:\".
inline constexpr uint32_t kDriveNoRootDir = 1;
inline constexpr uint32_t kDriveRemovable = 2;
inline constexpr uint32_t kDriveFixed = 3;
uint32_t GetDriveType(wchar_t letter);

// GetVolumeInformationW's file-system name ("NTFS", "FAT32", "ReFS").
std::optional<std::wstring> GetVolumeFileSystemName(wchar_t letter);

// GetDiskFreeSpaceExW.
struct DiskSpace {
  uint64_t free_bytes_available = 0;  // to the caller
  uint64_t total_bytes = 0;
  uint64_t total_free_bytes = 0;
};
std::optional<DiskSpace> GetDiskFreeSpace(wchar_t letter);

// The storage answers of a volume and of its physical disk. Each drive of the table is a
// disk of its own, numbered by its place in the table.
struct StorageFacts {
  uint32_t device_number = 0;   // IOCTL_STORAGE_GET_DEVICE_NUMBER
  uint32_t bus_type = 0;        // STORAGE_BUS_TYPE: 7 USB, 11 SATA, 17 NVMe
  bool trim_enabled = false;    // StorageDeviceTrimProperty
  bool seek_penalty = true;     // StorageDeviceSeekPenaltyProperty
  uint16_t rotation_rate = 0;   // ATA IDENTIFY word 217: 1 non-rotating, else rpm
};
std::optional<StorageFacts> QueryStorage(wchar_t letter);

}  // namespace platform
