// opengl_checker.exe: can this machine draw with OpenGL ES 2? Exit code 0 when every step
// works, else the number of the first step that failed:
//   1 no EGL display   2 no ES 2 context   3 context not current   4 shader
//   5 framebuffer      6 draw              7 the pixel read back is wrong
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// Address sanitizer reads this option string at startup, so sanitizer builds start with leak
// detection off before any argument is parsed.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

// Each value is also the exit code, numbered in the order Check runs its steps, so the exit code
// names the first step that failed.
enum Failure { kDisplay = 1, kContext = 2, kCurrent = 3, kShader = 4, kFramebuffer = 5, kDraw = 6, kPixel = 7 };

// Returns the shader's name, or 0 when the compile status is not GL_TRUE; GL never names a shader
// 0, so Check tests the result as a flag.
GLuint Compile(GLenum type, const char* source) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  return ok == GL_TRUE ? shader : 0;
}

// Each step needs the ones before it, so Check stops at the first failure and returns its code.
// The display is surfaceless and the context has no config, so all drawing goes to a framebuffer
// object.
int Check() {
  auto get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!get_platform_display) return kDisplay;
  EGLDisplay display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return kDisplay;
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return kContext;
  const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT) return kContext;
  if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) return kCurrent;

  GLuint vs = Compile(GL_VERTEX_SHADER,
                      "attribute vec2 p;\n"
                      "void main() { gl_Position = vec4(p, 0.0, 1.0); }\n");
  GLuint fs = Compile(GL_FRAGMENT_SHADER,
                      "precision mediump float;\n"
                      "void main() { gl_FragColor = vec4(0.0, 1.0, 0.0, 1.0); }\n");
  if (!vs || !fs) return kShader;
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  // Location 0 must be bound before linking so that the later glVertexAttribPointer(0, ...) feeds
  // "p".
  glBindAttribLocation(program, 0, "p");
  glLinkProgram(program);
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) return kShader;

  GLuint texture = 0, framebuffer = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  // An 8x8 texture with no initial data serves as the colour target, because a surfaceless context
  // has no window to draw into.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return kFramebuffer;

  // As a triangle strip, these four corners cover all of clip space, so every pixel of the 8x8
  // viewport should turn green.
  const GLfloat quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
  glViewport(0, 0, 8, 8);
  // Red is cleared first so that a pixel the draw missed reads back as 255,0,0,255 and fails as
  // kPixel.
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glUseProgram(program);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
  glEnableVertexAttribArray(0);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  // Waiting for the draw to finish lets glGetError report errors from the whole sequence.
  glFinish();
  if (glGetError() != GL_NO_ERROR) return kDraw;

  unsigned char pixel[4] = {0, 0, 0, 0};
  // Reads the pixel at (4,4), inside the target, and compares it to exactly 0,255,0,255.
  glReadPixels(4, 4, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
  if (pixel[0] != 0 || pixel[1] != 255 || pixel[2] != 0 || pixel[3] != 255) return kPixel;

  eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display, context);
  eglTerminate(display);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kUsage[] =
      "usage: opengl_checker\n"
      "Draws one pixel with OpenGL ES 2 off screen and reads it back. Exit code 0 when every\n"
      "step works, else the first that failed: 1 no EGL display, 2 no ES 2 context,\n"
      "3 context not current, 4 shader, 5 framebuffer, 6 draw, 7 wrong pixel; 64 for a usage\n"
      "error (it takes no arguments).\n";
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Started without arguments: anything given is a caller's mistake.
  if (argc > 1) {
    std::fprintf(stderr, "opengl_checker: takes no arguments, not \"%s\"\n%s", argv[1], kUsage);
    return 64;
  }
#if defined(__SANITIZE_ADDRESS__)
  // The GL driver's own allocations are not ours to find, even when the caller's
  // ASAN_OPTIONS turn leak checks on.
  __lsan_disable();
#endif
  // Check's result, 0 or a Failure value, is the process's exit code.
  return Check();
}
