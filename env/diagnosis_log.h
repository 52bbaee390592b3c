// diagnosis.log: a text snapshot of the machine, the installed product and the processor
// and memory use of the product's processes, written into a diagnosis working folder;
// and the per-process samplers it uses.
#pragma once
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"

// Sources the log reads that other parts of the installer provide; each has a default
// and can be replaced (by the start-up code, or by tests with fixture data).
struct DiagnosisSources {
  // The description string of each display device, in enumeration order (several
  // monitors of one adapter give its name several times). Default: the display devices
  // of the system description's source.
  std::function<std::vector<std::string>()> display_devices = {};
  // Runs before the system description is read, so its graphics facts are current.
  std::function<void()> wait_for_graphics = {};
  // The system description as (label, value) pairs. Default: GetSystemDescription.
  std::function<std::vector<std::pair<std::wstring, std::wstring>>()> system_description = {};
  // The processor brand and the Windows version. Default: the machine's.
  std::function<std::string()> cpu_brand = {};
  std::function<std::string()> windows_version = {};
  // The system's processor times. Default: platform::GetSystemTimes.
  std::function<bool(platform::SystemTimes*)> system_times = {};
  // When a process started (any unit that changes when an id is reused); empty when it
  // cannot be read. Default: from /proc.
  std::function<std::optional<uint64_t>(uint32_t pid)> process_start = {};
};
// Replaces the sources whose members are set; returns the previous set.
DiagnosisSources SetDiagnosisSources(DiagnosisSources sources);

// Writes <folder>\diagnosis.log, replacing it. Failures leave lines out, silently.
void WriteDiagnosisLog(const std::wstring& folder);

// The process's share of the whole machine's processor time between two samples of its
// meter, or -1. Waits up to 750 ms for a process it has not measured before. Meters are
// kept per process id and start time, so a reused id gets a new meter.
int GetProcessCpuPercent(uint32_t pid);
// Private memory in KiB: anonymous private mappings other than inaccessible ones, and
// writable private file mappings. 0 when the process cannot be read.
uint64_t GetProcessPrivateMemoryKb(uint32_t pid);
// The same over the text of a /proc/<pid>/maps file.
uint64_t PrivateMemoryBytesFromMaps(std::istream& maps);
// Tests: how many process meters exist.
size_t CpuMeterCountForTesting();
// The machine's processor use since the previous call (since boot on the first), in
// percent; -1 when the times cannot be read or no time passed.
int SystemCpuUsage();
// Tests: forgets the previous reading, as in a fresh process.
void ResetSystemCpuTotalsForTesting();
