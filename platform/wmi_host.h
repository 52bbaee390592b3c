// Where WMI's stand-in reads the host facts; tests point them at fixture files. Only
// platform/, tests and tools use it.
#pragma once
#include <filesystem>
#include <optional>

namespace platform::wmi {

struct HostFiles {
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path board_name = "/sys/class/dmi/id/board_name";
};
// Replaces the files (nullopt restores the host's).
void SetHostFilesForTesting(std::optional<HostFiles> files);

}  // namespace platform::wmi
