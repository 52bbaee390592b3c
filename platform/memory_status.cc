/*
 * Reads MemTotal and MemAvailable from /proc/meminfo, or from a file a test sets, and turns their
 * KiB values into bytes. GlobalMemoryStatusEx copies the test path under the mutex, then reads the
 * file without holding it.
 */
#include "platform/memory_status.h"
#include "platform/memory_status_host.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace platform {

namespace {
std::mutex g_mutex;
std::optional<std::filesystem::path> g_file;

// "<number> kB" in KiB -> bytes; nullopt when malformed or out of range (15 digits keep
// the product in range and are beyond any machine).
std::optional<uint64_t> KiB(const std::string& rest) {
  std::istringstream in(rest);
  std::string number, unit, extra;
  // Limiting to 15 digits keeps number times 1024 within uint64_t. For example, " 16384 kB" gives
  // 16777216.
  if (!(in >> number >> unit) || unit != "kB" || (in >> extra) || number.empty() || number.size() > 15)
    return std::nullopt;
  for (char c : number)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoull(number) * 1024;
}

struct MemInfo {
  std::optional<uint64_t> total, available;
};

std::optional<MemInfo> ReadMemInfo(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  MemInfo info;
  std::string line;
  // A repeated key overwrites the earlier value, so a malformed later line turns it back to
  // nullopt.
  for (int lines = 0; lines < 10000 && std::getline(in, line); ++lines) {
    if (line.starts_with("MemTotal:")) info.total = KiB(line.substr(9));
    if (line.starts_with("MemAvailable:")) info.available = KiB(line.substr(13));
  }
  return info;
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
  const auto info = ReadMemInfo(file);
  if (!info || !info->total) return false;
  out->total_physical = *info->total;
  // A missing MemAvailable counts as 0, and the value is capped at the total.
  out->available_physical = std::min(info->available.value_or(0), *info->total);
  return true;
}

std::optional<uint64_t> AvailablePhysicalMemory(const std::filesystem::path& meminfo) {
  const auto info = ReadMemInfo(meminfo);
  return info ? info->available : std::nullopt;
}

// This reads the real file even when a test file is set.
std::optional<uint64_t> AvailablePhysicalMemory() { return AvailablePhysicalMemory("/proc/meminfo"); }

}  // namespace platform
