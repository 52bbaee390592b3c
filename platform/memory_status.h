// GlobalMemoryStatusEx's available physical memory: MemAvailable of /proc/meminfo (or a
// file in its format, for tests). Safe on any thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

// Bytes; absent when the file cannot be read or holds no well-formed MemAvailable line.
std::optional<uint64_t> AvailablePhysicalMemory(const std::filesystem::path& meminfo = "/proc/meminfo");

}  // namespace platform
