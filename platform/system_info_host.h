// The host folders the machine facts of platform/system_info.h are read from, for tests
// that point them at folders of their own. Only platform/, tests and tools use it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/system_info.h"

namespace platform {

// GetPhysicallyInstalledSystemMemory over the memory blocks folder `memory_dir`.
bool GetPhysicallyInstalledSystemMemory(uint64_t* total_kib, const std::filesystem::path& memory_dir);
// Tests: another blocks folder for the call without one (nullopt restores
// /sys/devices/system/memory).
void SetMemoryBlocksDirForTesting(std::optional<std::filesystem::path> dir);

// GetSystemPowerStatus over the power supplies under `sysfs_dir`.
bool GetSystemPowerStatus(SystemPowerStatus* out, const std::filesystem::path& sysfs_dir);

}  // namespace platform
