// The meminfo file behind platform/memory_status.h, for tests that bring one of their own.
// Only platform/, tests and tools use it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/memory_status.h"

namespace platform {

// Tests: another meminfo file for GlobalMemoryStatusEx (nullopt restores the host's).
void SetMemInfoFileForTesting(std::optional<std::filesystem::path> file);

// AvailablePhysicalMemory read from `meminfo`.
std::optional<uint64_t> AvailablePhysicalMemory(const std::filesystem::path& meminfo);

}  // namespace platform
