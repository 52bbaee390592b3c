// GlobalMemoryStatusEx, standing in from /proc/meminfo (MemTotal, MemAvailable), or a
// file in its format for tests. Safe on any thread.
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

// Bytes; absent when the file cannot be read or holds no well-formed MemAvailable line.
std::optional<uint64_t> AvailablePhysicalMemory(const std::filesystem::path& meminfo = "/proc/meminfo");

}  // namespace platform
