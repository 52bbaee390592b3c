/*
 * Learns a machine's OpenGL facts by running a helper program and parsing the JSON line it prints
 * last. ProbeOpenGl starts the helper with a ladder of versions as arguments and waits for it
 * within a timeout and an optional stop check. It then hands the captured output to
 * ParseGlProbeAnswer, which rejects anything malformed or out of range. A failed start, a timeout,
 * a stop, a bad exit or a bad answer all come back as an empty optional.
 */
#include "platform/gl_probe.h"
#include "platform/gl_probe_host.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "platform/host_path.h"

namespace platform {
namespace {

constexpr size_t kMaxAnswer = 64 * 1024;
constexpr size_t kMaxText = 4096;

// An absent or null key keeps *out as it was and succeeds. A non-string, a text over 4096 bytes or
// one holding a NUL fails the whole answer.
bool ReadText(const nlohmann::json& j, const char* key, std::optional<std::string>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  const std::string& s = it->get_ref<const std::string&>();
  if (s.size() > kMaxText || s.find('\0') != std::string::npos) return false;
  *out = s;
  return true;
}

}  // namespace

std::filesystem::path DefaultGlProbeHelper() { return ExecutableHostPath().parent_path() / "velmoro-glprobe"; }

std::optional<OpenGlFacts> ParseGlProbeAnswer(const std::string& output) {
  // Drivers may write warnings into the same pipe before the answer: the answer is the
  // last non-empty line.
  size_t end = output.find_last_not_of("\r\n");
  // Empty output, or output made only of line breaks, holds no answer.
  if (end == std::string::npos) return std::nullopt;
  const size_t begin = output.rfind('\n', end);
  // For "warn\n{...}\r\n", end is the '}' and begin is the '\n' after warn, so line is "{...}";
  // with no '\n' before end, the line starts at 0.
  const std::string line = output.substr(begin == std::string::npos ? 0 : begin + 1, end + 1 - (begin == std::string::npos ? 0 : begin + 1));
  if (line.size() > kMaxAnswer) return std::nullopt;
  // Parsed without exceptions: invalid JSON yields a discarded value instead of throwing.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  OpenGlFacts facts;
  auto core = j.find("core");
  // An absent or null core leaves core_version unset.
  if (core != j.end() && !core->is_null()) {
    if (!core->is_array() || core->size() != 2 || !(*core)[0].is_number_integer() || !(*core)[1].is_number_integer())
      return std::nullopt;
    const int64_t major = (*core)[0].get<int64_t>(), minor = (*core)[1].get<int64_t>();
    // [4, 6] is taken, while [0, 5] or [4, 100] rejects the whole answer.
    if (major < 1 || major > 99 || minor < 0 || minor > 99) return std::nullopt;
    facts.core_version = std::make_pair(static_cast<int>(major), static_cast<int>(minor));
  }
  if (!ReadText(j, "vendor", &facts.vendor) || !ReadText(j, "renderer", &facts.renderer) ||
      !ReadText(j, "version", &facts.version))
    return std::nullopt;
  return facts;
}

std::optional<OpenGlFacts> ProbeOpenGl(const std::vector<std::pair<int, int>>& ladder,
                                       const std::filesystem::path& helper, uint32_t timeout_ms,
                                       const std::function<bool()>& stopped) {
  std::vector<std::string> argv = {helper.string()};
  // A ladder {{4, 6}, {3, 3}} gives the arguments "4.6" and "3.3" after the helper path.
  for (const auto& [major, minor] : ladder) argv.push_back(std::to_string(major) + "." + std::to_string(minor));
  StartOptions options;
  options.capture_output = true;
  uint32_t error = 0;
  auto child = ChildProcess::StartHost(argv, options, &error);
  // The start error is not passed on; a failed start is simply an empty result.
  if (!child) return std::nullopt;
  // In slices when a stop can come: a shutdown must not wait out a slow driver.
  constexpr uint32_t kSliceMs = 100;
  uint32_t left = timeout_ms;
  for (;;) {
    // Without a stop check, the whole timeout is one wait. With one, a 250 ms timeout waits 100,
    // 100 and then 50 ms, checking stopped after each slice.
    const uint32_t slice = stopped ? std::min(left, kSliceMs) : left;
    const ProcessWait r = child->Wait(slice);
    if (r == ProcessWait::kExited) break;
    left -= slice;
    if (r == ProcessWait::kFailed || left == 0 || (stopped && stopped())) {
      // Kill, then wait for the end, so the child is reaped before returning.
      child->Kill();
      child->Wait(kWaitInfinite);
      return std::nullopt;
    }
  }
  // A non-zero exit code discards whatever the helper printed.
  if (child->exit_code() != 0u) return std::nullopt;
  return ParseGlProbeAnswer(child->output());
}

std::optional<OpenGlFacts> ProbeOpenGl(const std::vector<std::pair<int, int>>& ladder, uint32_t timeout_ms,
                                       const std::function<bool()>& stopped) {
  return ProbeOpenGl(ladder, DefaultGlProbeHelper(), timeout_ms, stopped);
}

}  // namespace platform
