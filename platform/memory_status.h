// GlobalMemoryStatusEx, standing in from /proc/meminfo (MemTotal, MemAvailable).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

struct MemoryStatus {
  uint64_t total_physical = 0;      // bytes
  uint64_t available_physical = 0;  // bytes
};

// False when the file cannot be read or lacks MemTotal.
bool GlobalMemoryStatusEx(MemoryStatus* out);
// Tests: another meminfo file (nullopt restores the host's).
void SetMemInfoFileForTesting(std::optional<std::filesystem::path> file);

}  // namespace platform
