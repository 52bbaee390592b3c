// velmoro-glprobe: what a driver grants, probed in a process of its own so that a
// crashing or hanging driver takes only this process down.
//   velmoro-glprobe [MAJOR.MINOR ...]
// Tries a core-profile context for each version in the given order and stops at the
// first one granted; then reads GL_VENDOR, GL_RENDERER and GL_VERSION from a context
// made without attributes. Prints one JSON line:
//   {"core":[4,5],"vendor":"...","renderer":"...","version":"..."}
// ("core" is null when no version was granted, a string is null when glGetString gave
// none). Exits 0 after printing, 2 when there is no EGL display or default context.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

std::optional<std::pair<int, int>> ParseVersion(const char* text) {
  int major = 0, minor = 0;
  char tail = 0;
  if (std::sscanf(text, "%d.%d%c", &major, &minor, &tail) != 2 || major < 1 || minor < 0) return std::nullopt;
  return std::make_pair(major, minor);
}

nlohmann::json GlText(GLenum name) {
  const GLubyte* s = glGetString(name);
  if (!s) return nullptr;
  return std::string(reinterpret_cast<const char*>(s));
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  // The GL driver's own allocations are not ours to find, even when the caller's
  // ASAN_OPTIONS turn leak checks on.
  __lsan_disable();
#endif
  constexpr char kUsage[] =
      "usage: velmoro-glprobe [MAJOR.MINOR ...]\n"
      "Asks the host's EGL for a core-profile context of each version in turn and prints one\n"
      "JSON line: the first version granted (\"core\", null when none) and the driver's\n"
      "\"vendor\", \"renderer\" and \"version\". Exit code 0 after printing, 2 without EGL,\n"
      "64 for a usage error (anything but versions).\n";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // The installer gives versions only: anything else is a caller's mistake, not a version to
  // leave out.
  std::vector<std::pair<int, int>> ladder;
  for (int i = 1; i < argc; ++i) {
    const auto v = ParseVersion(argv[i]);
    if (!v) {
      std::fprintf(stderr, "velmoro-glprobe: \"%s\" is no version MAJOR.MINOR\n%s", argv[i], kUsage);
      return 64;
    }
    ladder.push_back(*v);
  }
  auto get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!get_platform_display) return 2;
  EGLDisplay display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return 2;
  if (!eglBindAPI(EGL_OPENGL_API)) return 2;

  nlohmann::json out;
  out["core"] = nullptr;
  for (const auto& [major, minor] : ladder) {
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, major, EGL_CONTEXT_MINOR_VERSION, minor,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context != EGL_NO_CONTEXT) {
      eglDestroyContext(display, context);
      out["core"] = {major, minor};
      break;
    }
  }

  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
  if (context == EGL_NO_CONTEXT) return 2;
  if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) return 2;
  out["vendor"] = GlText(GL_VENDOR);
  out["renderer"] = GlText(GL_RENDERER);
  out["version"] = GlText(GL_VERSION);
  eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display, context);
  eglTerminate(display);
  std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  std::fflush(stdout);
  return 0;
}
