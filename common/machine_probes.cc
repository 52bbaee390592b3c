#include "common/machine_probes.h"

// The probes are not part of this build yet: every answer is "unknown".
bool IsHyperVPresent() { return false; }
int GetCpuVtSupport() { return -1; }
std::string GetBaseBoardManufacturer() { return {}; }
bool IsProcessorFeaturePresent(int) { return false; }
