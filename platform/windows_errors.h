// The Windows error code a failed host call stands for. One table for every file, folder
// and process call of the platform, so one cause reads the same whichever call met it.
// Pure; any thread.
#pragma once
#include <cstdint>

namespace platform {

// `err` is an errno value. 0 gives 0; an errno with no Windows counterpart in the table
// gives `other`, the caller's general code for its kind of call (a write fault, a read
// fault, a device that does not work).
uint32_t WindowsErrorFromErrno(int err, uint32_t other);

}  // namespace platform
