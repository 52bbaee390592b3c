// The display adapters of a PCI devices folder of the host's shape (tests build one).
// Only platform/, tests and tools use it; the product lists the machine's adapters through
// platform/display_devices.h.
#pragma once
#include <filesystem>
#include <vector>

#include "platform/display_devices.h"

namespace platform {

std::vector<DisplayDevice> EnumDisplayDevices(const std::filesystem::path& folder);

}  // namespace platform
