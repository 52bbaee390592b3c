// The disks' identity as the Windows device I/O controls give it: ATA identify data
// through SMART_RCV_DRIVE_DATA (on \\.\PhysicalDrive<n>) and through the SCSI miniport
// (on \\.\Scsi<n>:), and the storage device descriptor of IOCTL_STORAGE_QUERY_PROPERTY.
//
// Each call hands back exactly the output bytes the control returned, laid out as on
// Windows, so callers check sizes and offsets themselves; none when the device cannot be
// opened or the control fails. Drive n is the n-th whole disk of the block folder (ATA,
// SCSI, virtio and NVMe disks in name order); miniport port n, drive d is disk 2n + d.
//
// The host source reads identify blocks with HDIO_GET_IDENTITY (SMART forms) and an ATA
// pass-through over SG_IO (miniport), which usually needs root and an ATA disk; the
// descriptor is built from sysfs model, revision and serial (SCSI and NVMe). Unreadable
// gives none. Sources are immutable and safe from any thread; nothing throws.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// SENDCMDOUTPARAMS: cBufferSize (4 bytes), DRIVERSTATUS (12 bytes), then the data.
inline constexpr size_t kSmartIdentifyOffset = 16;
inline constexpr size_t kSmartOutputSize = 528;
// SRB_IO_CONTROL (28 bytes) then SENDCMDOUTPARAMS.
inline constexpr size_t kMiniportIdentifyOffset = 44;
inline constexpr size_t kMiniportBlockSize = 557;
inline constexpr size_t kStorageDescriptorMax = 2048;
// STORAGE_DEVICE_DESCRIPTOR offsets of the four text offsets.
inline constexpr size_t kDescriptorVendorIdOffset = 12;
inline constexpr size_t kDescriptorProductIdOffset = 16;
inline constexpr size_t kDescriptorRevisionOffset = 20;
inline constexpr size_t kDescriptorSerialOffset = 24;

class DiskIoSource {
 public:
  virtual ~DiskIoSource() = default;
  // SMART_RCV_DRIVE_DATA with an identify command; `second_form` is the probe that
  // shares the drive for deleting too and sends the bare 0xEC command.
  virtual std::optional<std::vector<uint8_t>> SmartIdentify(uint32_t drive, bool second_form) const = 0;
  // IOCTL_SCSI_MINIPORT identify on port `port` for drive number `drive` (0 or 1).
  virtual std::optional<std::vector<uint8_t>> MiniportIdentify(uint32_t port, uint32_t drive) const = 0;
  // IOCTL_STORAGE_QUERY_PROPERTY, device property, standard query.
  virtual std::optional<std::vector<uint8_t>> StorageDescriptor(uint32_t drive) const = 0;
};

// The host's disks. Lives for the process.
const DiskIoSource& HostDiskIo();

}  // namespace platform
