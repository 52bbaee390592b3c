// The OpenGL probe with a helper of the caller's choice (tests run scripts in its place).
// Only platform/, tests and tools use it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/gl_probe.h"

namespace platform {

// velmoro-glprobe beside the running executable.
std::filesystem::path DefaultGlProbeHelper();

// ProbeOpenGl, running `helper` instead.
std::optional<OpenGlFacts> ProbeOpenGl(const std::vector<std::pair<int, int>>& ladder,
                                       const std::filesystem::path& helper,
                                       uint32_t timeout_ms = kGlProbeTimeoutMs,
                                       const std::function<bool()>& stopped = {});

}  // namespace platform
