#include "common/process_util.h"

// The presence mutex is not part of this build yet: no other installer is ever seen.
bool IsAnotherInstallerRunning(uint64_t, int, bool) { return false; }
