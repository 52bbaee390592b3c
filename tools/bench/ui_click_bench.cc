// Click-to-pixels of the window kit on a private Xvfb: the full window's skin, a pointer
// click on the agreement option sent to its X window, and the time until the option's
// pixels change on the screen. Prints the median, 90th percentile and maximum.
//   ui-click-bench [--clicks N]
#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/render.h"
#include "platform/ui/skin.h"
#include "platform/ui/window.h"
#include "platform/ui/x11.h"
#include "platform/win.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

class BenchWindow : public ui::Window {
 public:
  std::wstring GetWindowClassName() const override { return L"velmoro_install"; }
  std::string GetSkinFile() const override { return "velmoro_install_ui.xml"; }
};

// Xvfb on a display number it picks itself; the pid, or -1.
pid_t StartXvfb(std::string* display) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 3);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[32] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  if (n <= 0) return -1;
  *display = ":" + std::string(buf, std::strcspn(buf, "\n"));
  return pid;
}

std::vector<unsigned long> Grab(Display* dpy, unsigned long window, int x, int y, int size) {
  std::vector<unsigned long> out;
  if (XImage* img = XGetImage(dpy, window, x, y, size, size, AllPlanes, ZPixmap)) {
    for (int j = 0; j < size; ++j)
      for (int i = 0; i < size; ++i) out.push_back(XGetPixel(img, i, j));
    XDestroyImage(img);
  }
  return out;
}

void Button(Display* dpy, unsigned long window, int type, int x, int y) {
  XEvent e{};
  e.xbutton.type = type;
  e.xbutton.window = window;
  e.xbutton.button = Button1;
  e.xbutton.x = x;
  e.xbutton.y = y;
  e.xbutton.same_screen = True;
  XSendEvent(dpy, window, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
}

}  // namespace

int main(int argc, char** argv) {
  int clicks = 40;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--clicks") clicks = std::max(1, std::atoi(argv[i + 1]));
  std::string display;
  const pid_t xvfb = StartXvfb(&display);
  if (xvfb < 0) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("VELMORO_UI_HEADLESS");
  if (!ui::SetSkinArchive(platform::FindResourceData(L"ZIPRES", 102)) || !ui::HasDisplay()) {
    std::fprintf(stderr, "no skin or no display\n");
    ::kill(xvfb, SIGTERM);
    return 1;
  }

  BenchWindow window;
  window.Create(nullptr, L"bench", 0, 0);
  window.CenterWindow();
  std::vector<double> ms, render_ms;
  std::thread user([&] {
    Display* dpy = XOpenDisplay(display.c_str());
    std::promise<unsigned long> id;
    ui::PostTask([&] { id.set_value(ui::x11::NativeId(window)); });
    const unsigned long native = id.get_future().get();
    // The renderer alone, for comparison.
    std::promise<void> rendered;
    ui::PostTask([&] {
      for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        if (cairo_surface_t* s = ui::internal::RenderSurface(window)) cairo_surface_destroy(s);
        render_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      rendered.set_value();
    });
    rendered.get_future().wait();
    // The option's image sits at (32..48, 430..446) of the client area.
    constexpr int kX = 40, kY = 438, kSide = 12;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < clicks; ++i) {
      const auto before = Grab(dpy, native, kX - kSide / 2, kY - kSide / 2, kSide);
      const auto start = Clock::now();
      Button(dpy, native, ButtonPress, kX, kY);
      Button(dpy, native, ButtonRelease, kX, kY);
      XFlush(dpy);
      while (Clock::now() - start < std::chrono::seconds(5) &&
             Grab(dpy, native, kX - kSide / 2, kY - kSide / 2, kSide) == before) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // leaves the CPU to the window
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // an idle user between clicks
    }
    XCloseDisplay(dpy);
    ui::PostTask([&] { window.Destroy(); });
  });
  window.ShowModal();
  user.join();
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);

  std::sort(render_ms.begin(), render_ms.end());
  std::printf("render of the whole window: median %.1f ms\n", render_ms[render_ms.size() / 2]);
  std::sort(ms.begin(), ms.end());
  std::printf("click-to-pixels over %zu clicks: median %.1f ms, p90 %.1f ms, max %.1f ms\n", ms.size(),
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
  return 0;
}
