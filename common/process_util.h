// Process helpers shared by start-up and the install engine.
#pragma once
#include <cstdint>

// True when another installer of this kind holds the single-instance mutex.
bool IsAnotherInstallerRunning(uint64_t channel_id, int install_action, bool elevated);
