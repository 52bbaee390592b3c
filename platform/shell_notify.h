// SHChangeNotify has no shell to reach here: each call is recorded in the machine root
// ("shell_notify.log", one line per call: "event=0x... flags=0x..."), so tests and the
// demo can see what the installer told the shell. Safe from any thread and process.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr int32_t kShcneAssocChanged = 0x08000000;
inline constexpr uint32_t kShcnfDword = 0x0003;
inline constexpr uint32_t kShcnfFlush = 0x1000;

void SHChangeNotify(int32_t event, uint32_t flags, const void* item1 = nullptr, const void* item2 = nullptr);
std::vector<std::string> ShellChangeNotifications();

}  // namespace platform
