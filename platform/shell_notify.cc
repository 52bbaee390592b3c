/*
 * Records each SHChangeNotify call as a line appended to a log in the host root, and reads the log
 * back in order; the item pointers are ignored.
 */
#include "platform/shell_notify.h"
#include "platform/host_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/machine.h"

namespace platform {

void SHChangeNotify(int32_t event, uint32_t flags, const void*, const void*) {
  char line[64];
  // The event is printed unsigned, so kShcneAssocChanged appears as 0x08000000.
  const int n = std::snprintf(line, sizeof line, "event=0x%08X flags=0x%04X\n", static_cast<uint32_t>(event), flags);
  // One append-mode write per line keeps lines whole across processes.
  const auto log = platform::HostRoot(Machine::Current()) / "shell_notify.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line, static_cast<size_t>(n));
  ::close(fd);
}

// Empty when the log does not exist.
std::vector<std::string> ShellChangeNotifications() {
  std::ifstream in(platform::HostRoot(Machine::Current()) / "shell_notify.log");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace platform
