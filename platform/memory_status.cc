#include "platform/memory_status.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace platform {

namespace {
std::mutex g_mutex;
std::optional<std::filesystem::path> g_file;

// "<number> kB" in KiB -> bytes; nullopt when malformed or out of range.
std::optional<uint64_t> KiB(const std::string& rest) {
  std::istringstream in(rest);
  std::string number, unit;
  if (!(in >> number >> unit) || unit != "kB" || number.empty() || number.size() > 15) return std::nullopt;
  for (char c : number)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoull(number) * 1024;
}
}  // namespace

void SetMemInfoFileForTesting(std::optional<std::filesystem::path> file) {
  std::lock_guard lock(g_mutex);
  g_file = std::move(file);
}

bool GlobalMemoryStatusEx(MemoryStatus* out) {
  std::filesystem::path file = "/proc/meminfo";
  {
    std::lock_guard lock(g_mutex);
    if (g_file) file = *g_file;
  }
  std::ifstream in(file);
  if (!in) return false;
  std::optional<uint64_t> total, available;
  std::string line;
  for (int lines = 0; lines < 10000 && std::getline(in, line); ++lines) {
    if (line.starts_with("MemTotal:")) total = KiB(line.substr(9));
    if (line.starts_with("MemAvailable:")) available = KiB(line.substr(13));
  }
  if (!total) return false;
  out->total_physical = *total;
  out->available_physical = std::min(available.value_or(0), *total);
  return true;
}

}  // namespace platform
