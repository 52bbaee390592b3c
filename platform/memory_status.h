// GlobalMemoryStatusEx, standing in from /proc/meminfo (MemTotal, MemAvailable), or a
// file in its format for tests. Safe on any thread.
#pragma once
#include <cstdint>
#include <optional>

namespace platform {

struct MemoryStatus {
  uint64_t total_physical = 0;      // bytes
  uint64_t available_physical = 0;  // bytes
};

// False when the file cannot be read or lacks MemTotal.
bool GlobalMemoryStatusEx(MemoryStatus* out);
// Bytes, from /proc/meminfo; absent when it cannot be read or holds no well-formed
// MemAvailable line.
std::optional<uint64_t> AvailablePhysicalMemory();

}  // namespace platform
