// Where the machine's event log lives on the host. Only platform/, tests and tools use it.
#pragma once
#include <filesystem>

namespace platform::eventlog {

// The folder of the current machine's channels, made and seeded when missing.
std::filesystem::path ChannelFolder();

}  // namespace platform::eventlog
