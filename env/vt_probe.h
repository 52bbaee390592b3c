// The hardware-virtualisation state on Windows 7, whose kernel does not tell: the product's
// small kernel driver "cpuinfo_signed.sys" (application folder) is loaded as the service
// "GET_VT", asked once through its device "\\.\InfoDriver" and removed again.
#pragma once
#include <cstdint>
#include <mutex>

// One probe, uncached: 1 enabled, 0 disabled, -1 not determined (any failure). Stores the
// answer as "VtState" when the driver answered. Holds SeDebugPrivilege while it runs. The
// service is removed on every path once it was created or opened, and a leftover of an
// earlier run (any process) is removed first.
int32_t ProbeVtDriver();

class VtDriverProbe {
 public:
  // The process's probe.
  static VtDriverProbe& GetInstance();
  VtDriverProbe() = default;
  VtDriverProbe(const VtDriverProbe&) = delete;
  VtDriverProbe& operator=(const VtDriverProbe&) = delete;

  // The state, probing on the first call only (a failed probe is not retried). Callers
  // wait for a probe under way. Any thread.
  int32_t GetState();

 private:
  std::mutex mutex_;
  int32_t state_ = -2;  // not probed
};
