// The disks' identity read from a block folder and a device folder of the host's shape
// (tests build them). Only platform/, tests and tools use it; the product asks HostDiskIo().
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/disk_identity.h"

namespace platform {

class SysfsDiskIoSource : public DiskIoSource {
 public:
  explicit SysfsDiskIoSource(std::filesystem::path block_dir = "/sys/block", std::filesystem::path dev_dir = "/dev")
      : block_dir_(std::move(block_dir)), dev_dir_(std::move(dev_dir)) {}
  std::optional<std::vector<uint8_t>> SmartIdentify(uint32_t drive, bool second_form) const override;
  std::optional<std::vector<uint8_t>> MiniportIdentify(uint32_t port, uint32_t drive) const override;
  std::optional<std::vector<uint8_t>> StorageDescriptor(uint32_t drive) const override;

  // The whole disks in drive order.
  std::vector<std::string> Disks() const;

 private:
  std::optional<std::string> DiskName(uint32_t drive) const;
  std::filesystem::path block_dir_;
  std::filesystem::path dev_dir_;
};

}  // namespace platform
