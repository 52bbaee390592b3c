#include "platform/memory_status.h"

#include <fstream>
#include <string>

namespace platform {

std::optional<uint64_t> AvailablePhysicalMemory(const std::filesystem::path& meminfo) {
  std::ifstream in(meminfo);
  std::string line;
  // "MemAvailable:   12345678 kB"
  for (int lines = 0; in && lines < 1000 && std::getline(in, line); ++lines) {
    if (!line.starts_with("MemAvailable:")) continue;
    size_t i = 13;
    while (i < line.size() && line[i] == ' ') ++i;
    uint64_t kib = 0;
    size_t digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
      if (digits == 15) return std::nullopt;  // beyond any machine; also keeps * 1024 in range
      kib = kib * 10 + static_cast<uint64_t>(line[i] - '0');
    }
    if (digits == 0 || line.substr(i) != " kB") return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace platform
