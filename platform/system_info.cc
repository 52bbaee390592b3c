/*
 * Answers Windows system queries from the Linux host. uname, sysconf and std::thread give
 * architecture, threads and memory. sysfs gives memory blocks, power supplies and the board
 * vendor, /proc/cpuinfo gives virtualisation flags, and locale variables give language and
 * country. Tests can redirect the memory-block folder and the CPUID source; each override is
 * guarded, so a thread may read it while another sets it.
 */
#include "platform/system_info.h"
#include "platform/system_info_host.h"

#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace platform {

uint16_t NativeProcessorArchitecture() {
  utsname u{};
  // A failed uname reports an unknown architecture.
  if (::uname(&u) != 0) return 0xFFFF;
  const std::string_view m = u.machine;
  if (m == "x86_64" || m == "amd64") return 9;
  if (m == "aarch64" || m == "arm64") return 12;
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return 0;
  // Checked after the exact arm64 names, so only 32-bit names such as "armv7l" reach this.
  if (m.starts_with("arm")) return 5;
  if (m == "ia64") return 6;
  return 0xFFFF;
}

// hardware_concurrency gives 0 when the count is unknown.
uint32_t HardwareThreadCount() { return std::thread::hardware_concurrency(); }

uint64_t TotalPhysicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

namespace {

std::mutex g_blocks_mutex;
// Test override of the memory-block folder; read and written only under g_blocks_mutex.
std::optional<fs::path> g_blocks_dir;

// The first line of a small sysfs file, without its line end; none when unreadable or
// longer than `limit` (sysfs attributes are short; anything else is not what we expect).
std::optional<std::string> ReadAttribute(const fs::path& file, size_t limit = 64) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // Reading limit + 1 bytes detects a longer file: with limit 64, a 65-byte read gives none.
  std::string s(limit + 1, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  if (s.size() > limit) return std::nullopt;
  if (const size_t nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return s;
}

std::optional<uint64_t> ParseHex(std::string_view s) {
  if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
  // At most 16 hex digits, so the value always fits 64 bits; "8000000" gives 134217728.
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

bool IsBlockName(const std::string& name) {
  // Accepts "memory" followed by up to ten digits only, e.g. "memory12"; bare "memory" is
  // rejected.
  if (!name.starts_with("memory") || name.size() == 6 || name.size() > 16) return false;
  return std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool GetPhysicallyInstalledSystemMemory(uint64_t* total_kib, const fs::path& memory_dir) {
  const auto size_text = ReadAttribute(memory_dir / "block_size_bytes");
  if (!size_text) return false;
  const auto block_bytes = ParseHex(*size_text);
  if (!block_bytes || *block_bytes < 1024) return false;
  // A machine with more blocks than this is not one the kernel describes; stop reading.
  constexpr uint64_t kMaxEntries = 1u << 20;
  uint64_t online = 0, seen = 0;
  std::error_code ec;
  for (fs::directory_iterator it(memory_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Counts every entry, block or not, so a huge folder fails instead of being read forever.
    if (++seen > kMaxEntries) return false;
    if (!IsBlockName(it->path().filename().string())) continue;
    if (ReadAttribute(it->path() / "state") == "online") ++online;
  }
  if (ec || online == 0) return false;
  uint64_t bytes = 0;
  // Two online blocks of 0x8000000 bytes give 268435456 bytes, 262144 KiB; a product past 64 bits
  // fails.
  if (__builtin_mul_overflow(online, *block_bytes, &bytes)) return false;
  *total_kib = bytes / 1024;
  return true;
}

bool GetPhysicallyInstalledSystemMemory(uint64_t* total_kib) {
  fs::path dir = "/sys/devices/system/memory";
  {
    std::lock_guard lock(g_blocks_mutex);
    // The override is copied under the lock, and the folder is then read without holding it.
    if (g_blocks_dir) dir = *g_blocks_dir;
  }
  return GetPhysicallyInstalledSystemMemory(total_kib, dir);
}

void SetMemoryBlocksDirForTesting(std::optional<fs::path> dir) {
  std::lock_guard lock(g_blocks_mutex);
  g_blocks_dir = std::move(dir);
}

namespace {
bool CpuFlag(std::string_view flag) {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    // Only the first "flags" (x86) or "Features" (ARM) line is examined; whole words are compared,
    // so "vmx" does not match inside a longer flag.
    if (!line.starts_with("flags") && !line.starts_with("Features")) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;)
      if (w == flag) return true;
    return false;
  }
  return false;
}
}  // namespace

bool IsProcessorFeaturePresent(uint32_t feature) {
  // The kernel drops vmx/svm from the flags when firmware has virtualisation locked off.
  if (feature == 21) return CpuFlag("vmx") || CpuFlag("svm");
  if (feature == 20) return CpuFlag("ept") || CpuFlag("npt");
  return false;
}

namespace {
// "de_DE.UTF-8@euro" -> {"de", "DE"}.
std::string LocaleName() {
  // The first set, non-empty variable wins, in this order.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return {};
}

bool IsAlpha(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

void SplitLocale(std::string* language, std::string* country) {
  std::string name = LocaleName();
  // Drops the codeset and modifier; a name without "_" leaves the country empty, and "C.UTF-8"
  // reduces to "C", which clears the language.
  name = name.substr(0, name.find_first_of(".@"));
  const size_t us = name.find('_');
  *language = name.substr(0, us);
  *country = us == std::string::npos ? std::string() : name.substr(us + 1);
  if (*language == "C" || *language == "POSIX" || !IsAlpha(*language)) language->clear();
  if (!IsAlpha(*country)) country->clear();
}
}  // namespace

std::optional<std::string> LocaleLanguage() {
  std::string language, country;
  SplitLocale(&language, &country);
  if (language.empty()) return std::nullopt;
  return language;
}

std::optional<std::string> LocaleCountry() {
  std::string language, country;
  SplitLocale(&language, &country);
  if (country.empty()) return std::nullopt;
  return country;
}

namespace {
std::string ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string s;
  std::getline(in, s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}
}  // namespace

bool GetSystemPowerStatus(SystemPowerStatus* out, const fs::path& sysfs_dir) {
  std::error_code ec;
  fs::directory_iterator it(sysfs_dir, ec), end;
  if (ec) return false;
  SystemPowerStatus s;
  s.battery_flag = 128;  // no battery unless one is found
  bool mains_seen = false, mains_online = false, discharging = false;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    const std::string type = ReadLine(dir / "type");
    if (type == "Mains") {
      mains_seen = true;
      // Any online mains supply counts as on line.
      mains_online = mains_online || ReadLine(dir / "online") == "1";
    } else if (type == "Battery") {
      // A battery without a "present" file is still counted; when several batteries exist, the
      // last one read sets flag and percent.
      if (ReadLine(dir / "present") == "0") continue;
      s.battery_flag = 0;
      const std::string status = ReadLine(dir / "status");
      if (status == "Charging") s.battery_flag = 8;
      if (status == "Discharging") discharging = true;
      const std::string cap = ReadLine(dir / "capacity");
      // Only one to three digits up to 100 are taken; anything else leaves the percent at 255.
      if (!cap.empty() && cap.size() <= 3 &&
          std::all_of(cap.begin(), cap.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int pct = std::stoi(cap);
        if (pct <= 100) s.battery_life_percent = static_cast<uint8_t>(pct);
      }
    }
  }
  // With no mains supply, a discharging battery still means off line; otherwise the status stays
  // 255.
  if (mains_seen) s.ac_line_status = mains_online ? 1 : 0;
  else if (discharging) s.ac_line_status = 0;
  *out = s;
  return true;
}

namespace {

class HostCpuidSource : public CpuidSource {
 public:
  CpuidRegisters Query(uint32_t leaf, uint32_t subleaf) const override {
    CpuidRegisters r;
#if defined(__x86_64__) || defined(__i386__)
    // Non-x86 builds return all zeros.
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
    (void)subleaf;
#endif
    return r;
  }
};

class HostSmbiosSource : public SmbiosSource {
 public:
  std::string BaseBoardManufacturer() const override { return ReadLine("/sys/class/dmi/id/board_vendor"); }
};

std::atomic<const CpuidSource*> g_cpuid_override{nullptr};

// Asks the processor unless a test installed another source.
class DispatchingCpuidSource : public CpuidSource {
 public:
  CpuidRegisters Query(uint32_t leaf, uint32_t subleaf) const override {
    // The acquire load pairs with the release store in SetHostCpuidForTesting, so the installed
    // source is fully visible before use.
    if (const CpuidSource* o = g_cpuid_override.load(std::memory_order_acquire)) return o->Query(leaf, subleaf);
    return host_.Query(leaf, subleaf);
  }

 private:
  HostCpuidSource host_;
};

}  // namespace

// Never destroyed: detached threads may still ask while the process exits.
const CpuidSource& HostCpuid() {
  static const auto* source = new DispatchingCpuidSource;
  return *source;
}

void SetHostCpuidForTesting(const CpuidSource* source) { g_cpuid_override.store(source, std::memory_order_release); }

const SmbiosSource& HostSmbios() {
  // Also never destroyed, for the same reason as HostCpuid.
  static const auto* source = new HostSmbiosSource;
  return *source;
}

bool GetSystemPowerStatus(SystemPowerStatus* out) { return GetSystemPowerStatus(out, "/sys/class/power_supply"); }

}  // namespace platform
