// The OpenGL facts a WGL window and its contexts would give: the helper velmoro-glprobe
// (EGL on Mesa's surfaceless platform) asks the driver in a child process, so a driver
// that crashes or hangs costs a failed probe, never this process. Safe on any thread;
// each call starts its own child.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct OpenGlFacts {
  // The first version of the ladder granted as a core-profile context; none granted:
  // absent.
  std::optional<std::pair<int, int>> core_version;
  // glGetString of a context made without attributes; absent when the driver gave none.
  std::optional<std::string> vendor;
  std::optional<std::string> renderer;
  std::optional<std::string> version;
};

inline constexpr uint32_t kGlProbeTimeoutMs = 20000;

// Runs the helper velmoro-glprobe beside the running executable with the ladder ("4.6"
// ...). Absent when the helper cannot start, ends with a non-zero code or a signal, is
// killed after `timeout_ms` or once `stopped` says so (asked every 100 ms), or prints
// anything but a well-formed answer as its last line (at most 64 KiB; texts at most 4 KiB,
// without NULs; versions in 1..99).
std::optional<OpenGlFacts> ProbeOpenGl(const std::vector<std::pair<int, int>>& ladder,
                                       uint32_t timeout_ms = kGlProbeTimeoutMs,
                                       const std::function<bool()>& stopped = {});
// The parse of the helper's answer alone (exposed for tests and the fuzzer).
std::optional<OpenGlFacts> ParseGlProbeAnswer(const std::string& output);

}  // namespace platform
