// The Windows version the machine reports (ntdll's RtlGetNtVersionNumbers).
#pragma once
#include <cstdint>
#include <optional>

namespace platform {

struct NtVersionNumbers {
  uint32_t major = 0;
  uint32_t minor = 0;
  // As Windows gives it: the build number with 0xF in the top nibble (a release build);
  // callers keep the low 16 bits.
  uint32_t build = 0;
};

// Read from the machine's registry (HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion:
// CurrentMajorVersionNumber, CurrentMinorVersionNumber, CurrentBuildNumber), which a
// new machine root seeds as Windows 10 build 19045; tests change those values to
// pose as another version. Empty when the machine does not tell (as when the entry
// point is missing). Safe from any thread.
std::optional<NtVersionNumbers> RtlGetNtVersionNumbers();

}  // namespace platform
