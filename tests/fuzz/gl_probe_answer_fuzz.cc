// The OpenGL helper's answer from hostile bytes: the parse either refuses it or gives
// facts within the stated bounds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/gl_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto facts = platform::ParseGlProbeAnswer(std::string(reinterpret_cast<const char*>(data), size));
  if (!facts) return 0;
  if (facts->core_version) {
    const auto [major, minor] = *facts->core_version;
    if (major < 1 || major > 99 || minor < 0 || minor > 99) std::abort();
  }
  for (const auto* text : {&facts->vendor, &facts->renderer, &facts->version})
    if (*text && (text->value().size() > 4096 || text->value().find('\0') != std::string::npos)) std::abort();
  return 0;
}
