// Machine facts Windows gives through GetSystemInfo, GetSystemPowerStatus, the user's
// locale, CPUID and the SMBIOS tables, read from this host behind small interfaces that
// tests replace.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// PROCESSOR_ARCHITECTURE_* of the host: 0 x86, 5 ARM, 9 x64, 12 ARM64, 0xFFFF unknown.
uint16_t NativeProcessorArchitecture();
uint32_t HardwareThreadCount();
// Total physical memory in bytes (0 when unknown).
uint64_t TotalPhysicalMemory();

// GetPhysicallyInstalledSystemMemory: the memory the kernel manages in hot-pluggable blocks,
// in KiB: the online blocks of /sys/devices/system/memory ("memoryN/state" reading
// "online") times its "block_size_bytes" (hexadecimal, "8000000" for 128 MiB). False when
// the folder cannot be read, the block size is malformed, no block is online or the total
// does not fit.
bool GetPhysicallyInstalledSystemMemory(uint64_t* total_kib);

// IsProcessorFeaturePresent for the features the installer asks about:
// 20 second-level address translation, 21 virtualisation enabled in firmware.
bool IsProcessorFeaturePresent(uint32_t feature);

// The user's default locale, as LOCALE_SISO639LANGNAME / LOCALE_SISO3166CTRYNAME read it
// (from LC_ALL, LC_MESSAGES or LANG, "de_DE.UTF-8" giving "de" and "DE"). Absent when the
// locale names no such part ("C", "POSIX", unset).
std::optional<std::string> LocaleLanguage();
std::optional<std::string> LocaleCountry();

// SYSTEM_POWER_STATUS.
struct SystemPowerStatus {
  uint8_t ac_line_status = 255;         // 0 off line, 1 on line, 255 unknown
  uint8_t battery_flag = 255;           // 128: no system battery; 255 unknown
  uint8_t battery_life_percent = 255;   // 255 unknown
  uint8_t system_status_flag = 0;       // 1 battery saver on
  uint32_t battery_life_time = 0xFFFFFFFFu;       // seconds, 0xFFFFFFFF unknown
  uint32_t battery_full_life_time = 0xFFFFFFFFu;  // seconds, 0xFFFFFFFF unknown
};
// Reads the power supplies under /sys/class/power_supply. False when the folder cannot be
// read.
bool GetSystemPowerStatus(SystemPowerStatus* out);

struct CpuidRegisters {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// The processor's CPUID instruction. Replaceable for tests.
class CpuidSource {
 public:
  virtual ~CpuidSource() = default;
  virtual CpuidRegisters Query(uint32_t leaf, uint32_t subleaf = 0) const = 0;
};
// The host processor (all zeros on processors without CPUID), or the source a test put in
// its place. Lives for the process.
const CpuidSource& HostCpuid();
// Tests: HostCpuid() answers through `source` (not owned; keep it alive while installed)
// until called again with null. Probes that keep their answer per process keep it.
void SetHostCpuidForTesting(const CpuidSource* source);

// SMBIOS facts (wmic's answers come from these tables).
class SmbiosSource {
 public:
  virtual ~SmbiosSource() = default;
  // The base board's manufacturer, empty when unknown.
  virtual std::string BaseBoardManufacturer() const = 0;
};
// Reads /sys/class/dmi/id. Lives for the process.
const SmbiosSource& HostSmbios();

}  // namespace platform
