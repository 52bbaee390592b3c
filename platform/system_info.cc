#include "platform/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace platform {

uint16_t NativeProcessorArchitecture() {
  utsname u{};
  if (::uname(&u) != 0) return 0xFFFF;
  const std::string_view m = u.machine;
  if (m == "x86_64" || m == "amd64") return 9;
  if (m == "aarch64" || m == "arm64") return 12;
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return 0;
  if (m.starts_with("arm")) return 5;
  if (m == "ia64") return 6;
  return 0xFFFF;
}

uint32_t HardwareThreadCount() { return std::thread::hardware_concurrency(); }

uint64_t TotalPhysicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

namespace {
bool CpuFlag(std::string_view flag) {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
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
      mains_online = mains_online || ReadLine(dir / "online") == "1";
    } else if (type == "Battery") {
      if (ReadLine(dir / "present") == "0") continue;
      s.battery_flag = 0;
      const std::string status = ReadLine(dir / "status");
      if (status == "Charging") s.battery_flag = 8;
      if (status == "Discharging") discharging = true;
      const std::string cap = ReadLine(dir / "capacity");
      if (!cap.empty() && cap.size() <= 3 &&
          std::all_of(cap.begin(), cap.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int pct = std::stoi(cap);
        if (pct <= 100) s.battery_life_percent = static_cast<uint8_t>(pct);
      }
    }
  }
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

}  // namespace

// Never destroyed: detached threads may still ask while the process exits.
const CpuidSource& HostCpuid() {
  static const auto* source = new HostCpuidSource;
  return *source;
}

const SmbiosSource& HostSmbios() {
  static const auto* source = new HostSmbiosSource;
  return *source;
}

}  // namespace platform
