// Pointer-to-pixels of the installer's window on a private Xvfb: the full window with its
// skin and its reports (the report SDK set up as start-up does, on a machine folder of its
// own), real pointer clicks on the agreement option through XTest, and the time from the
// click until the option's pixels change on the screen. Each click also builds and sends
// the window's click report. Prints the median, 90th percentile and maximum, then how
// many reports the clicks handed in.
//   ui-click-bench [--clicks N] [--wm]     (--wm: under openbox)
//
// Stopped by SIGINT, SIGTERM or SIGHUP, it ends the click under way, closes its window, ends
// its Xvfb and openbox, removes its machine folder and dies of the signal.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "env/report_environment.h"
#include "env/report_setup.h"
#include "marlet_sdk/src/report/transport/transport_mgr.h"
#include "platform/machine.h"
#include "platform/named_objects.h"
#include "platform/ui/skin.h"
#include "platform/ui/window.h"
#include "platform/ui/x11.h"
#include "platform/win.h"
#include "report/report.h"
#include "src/wrapper/install_ui.h"
#include "tools/bench/stop_signal.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

// A stop signal is only noted; the main path and the clicking thread look at it in each of
// their waits and end the run as its normal end does, in order: the window before its X
// server, the X server before the machine folder.
using bench::DieOfStop;
using bench::g_stop;

// The installer's window as the start card shows it; the agreement option's click is
// the window's own (state, report).
class BenchWindow : public InstallUI {
 public:
  std::wstring GetWindowClassName() const override { return L"velmoro_install"; }
  std::string GetSkinFile() const override { return "velmoro_install_ui.xml"; }
  void InitWindow() override {
    InitControls();
    current_card = {"install_start_card", false};
  }
  void OnNotify(ui::Notification& n) override {
    if (n.type == "click" && n.sender == authorize_option) OnAuthorizeClicked();
  }
  void ShowStartCard() override {}
  void UpdateInstallButton(bool enabled) override {
    if (install_btn) install_btn->SetEnabled(enabled);
  }
  void StartInstall() override {}
  void ShowInstallingBar(double) override {}
  void OnInstallComplete() override {}
  void Exec() override {}
  int Run() { return RunWindow(L"bench", ui::kWsVisible); }
};

pid_t Spawn(const char* path, const std::vector<const char*>& args, int fd3 = -1) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(0);
    // A group of its own: an interrupt typed at the terminal reaches the bench alone, which ends
    // its window before it ends the server (a server gone under a window ends the bench with
    // an X error, its folder left).
    ::setpgid(0, 0);
    bench::StopSignalsAsFound();
    if (fd3 == 3) {
      ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would leave close-on-exec set
    } else if (fd3 >= 0) {
      ::dup2(fd3, 3);
    }
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    ::execv(path, argv.data());
    ::_exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Xvfb on a display number it picks itself; the pid, or -1 with *why set. The number
// comes when the server accepts connections, and may come in pieces on a busy machine.
pid_t StartXvfb(std::string* display, std::string* why) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *why = "pipe failed";
    return -1;
  }
  // -noreset, as the tests' server: a server resets each time its last client leaves.
  const pid_t pid = Spawn("/usr/bin/Xvfb",
                          {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                          fds[1]);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < give_up && !g_stop) {
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count());
    const int ready = ::poll(&p, 1, std::max(left, 1));
    if (ready < 0 && errno == EINTR) continue;
    char c;
    if (ready <= 0 || ::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty() && g_stop) {
    *why = "stopped";
    Stop(pid);
    return -1;
  }
  if (number.empty()) {
    *why = "Xvfb gave no display number within 20 s (is xvfb installed? scripts/setup)";
    Stop(pid);
    return -1;
  }
  *display = ":" + number;
  return pid;
}

// The server's display, retried as a client started beside a busy server must.
Display* OpenDisplay(const std::string& display) {
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  Display* dpy = nullptr;
  while (!(dpy = XOpenDisplay(display.c_str())) && Clock::now() < give_up && !g_stop)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return dpy;
}

// Openbox, once it frames a new window.
pid_t StartWindowManager(Display* dpy) {
  const pid_t pid = Spawn("/usr/bin/openbox", {"openbox", "--sm-disable"});
  const ::Window probe = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(dpy, probe);
  XSync(dpy, False);
  for (int i = 0; i < 800 && !g_stop; ++i) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    const bool framed = XQueryTree(dpy, probe, &root, &parent, &children, &count) && parent != root;
    if (children) XFree(children);
    if (framed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  XDestroyWindow(dpy, probe);
  XSync(dpy, False);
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

// The X server's pointer, as a user's (libXtst, loaded when present).
struct Pointer {
  using Motion = int (*)(Display*, int, int, int, unsigned long);
  using Button = int (*)(Display*, unsigned, int, unsigned long);
  Motion motion = nullptr;
  Button button = nullptr;
  bool Load() {
    void* lib = ::dlopen("libXtst.so.6", RTLD_NOW);
    if (!lib) return false;
    motion = reinterpret_cast<Motion>(::dlsym(lib, "XTestFakeMotionEvent"));
    button = reinterpret_cast<Button>(::dlsym(lib, "XTestFakeButtonEvent"));
    return motion && button;
  }
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

constexpr char kUsage[] =
    "usage: ui-click-bench [--clicks N] [--wm]\n"
    "Starts its own Xvfb, shows the installer's full window and clicks its agreement option N times\n"
    "(default 40) through XTest; prints click-to-pixels (median, p90, max) and the reports handed in.\n"
    "  --clicks N  clicks to time (at least 1)\n"
    "  --wm        under openbox\n"
    "  --help, -h  this text\n"
    "Exit code 0; 1 when a click changed nothing or the window or its server failed; 64 for a usage error.\n";

int main(int argc, char** argv) {
  int clicks = 40;
  bool wm = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--clicks") {
      // A whole number from 1 to 100000; atoi read "abc" as 0, which became 1 click unseen.
      const char* text = i + 1 < argc ? argv[++i] : "";
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(text, &end, 10);
      if (!*text || *end || errno || n < 1 || n > 100000) {
        std::fprintf(stderr, "ui-click-bench: --clicks wants a whole number from 1 to 100000, not \"%s\"\n%s", text,
                     kUsage);
        return 64;
      }
      clicks = static_cast<int>(n);
    } else if (arg == "--wm") {
      wm = true;
    } else {
      std::fprintf(stderr, "ui-click-bench: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 64;
    }
  }
  Pointer pointer;
  if (!pointer.Load()) {
    std::fprintf(stderr, "libXtst.so.6 is not installed\n");
    return 1;
  }
  if (!ui::SetSkinArchive(platform::FindResourceData(L"ZIPRES", 102))) {
    std::fprintf(stderr, "the window's skin is not in the executable's resources\n");
    return 1;
  }
  // Before the machine folder is made: from then on a stop removes it.
  bench::StopOnSignal();
  // A machine folder of the bench's own: the reports' registry reads and files land there.
  const char* tmp = ::getenv("TMPDIR");
  std::string machine_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/ui-click-bench-XXXXXX";
  const char* machine = ::mkdtemp(machine_template.data());
  if (!machine) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("VELMORO_MACHINE_ROOT", machine, 1);
  std::string display, why;
  const pid_t xvfb = StartXvfb(&display, &why);
  if (xvfb < 0) {
    std::filesystem::remove_all(machine);
    if (g_stop) DieOfStop("ui-click-bench");
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("VELMORO_UI_HEADLESS");
  Display* user_dpy = OpenDisplay(display);
  const pid_t openbox = wm && user_dpy ? StartWindowManager(user_dpy) : -1;
  if (!user_dpy || !ui::HasDisplay() || g_stop) {
    if (user_dpy) XCloseDisplay(user_dpy);
    Stop(openbox);
    Stop(xvfb);
    std::filesystem::remove_all(machine);
    if (g_stop) DieOfStop("ui-click-bench");
    std::fprintf(stderr, "Xvfb at %s took no connection within 20 s\n", display.c_str());
    return 1;
  }
  InitReport();
  velmoro_report::Reporter::GetInstance().RecordForTesting(true);
  const size_t reports_before = velmoro_report::Reporter::GetInstance().Sent().size();

  BenchWindow window;
  std::vector<double> ms;
  int unchanged = 0;
  std::thread user([&] {
    Display* dpy = user_dpy;
    unsigned long native = 0;
    for (int i = 0; i < 400 && !native && !g_stop; ++i) {
      std::promise<unsigned long> id;
      auto f = id.get_future();
      ui::PostTask([&] {
        unsigned long found = 0;
        for (ui::Window* w : ui::Windows())
          if (w == &window) found = ui::x11::NativeId(*w);
        id.set_value(found);
      });
      native = f.get();
      XWindowAttributes attrs{};
      if (native && !(XGetWindowAttributes(dpy, native, &attrs) && attrs.map_state == IsViewable)) native = 0;
      if (!native) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The option's image sits at (32..48, 430..446) of the client area.
    constexpr int kX = 40, kY = 438, kSide = 12;
    int root_x = 0, root_y = 0;
    ::Window child;
    XTranslateCoordinates(dpy, native, DefaultRootWindow(dpy), kX, kY, &root_x, &root_y, &child);
    pointer.motion(dpy, DefaultScreen(dpy), root_x, root_y, 0);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; native && i < clicks && !g_stop; ++i) {
      const auto before = Grab(dpy, native, kX - kSide / 2, kY - kSide / 2, kSide);
      const auto start = Clock::now();
      pointer.button(dpy, 1, True, 0);
      pointer.button(dpy, 1, False, 0);
      XFlush(dpy);
      bool changed = false;
      while (!(changed = Grab(dpy, native, kX - kSide / 2, kY - kSide / 2, kSide) != before) &&
             Clock::now() - start < std::chrono::seconds(5) && !g_stop) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // leaves the CPU to the window
      }
      // A click the screen never showed has no click-to-pixels time: it is a failure.
      if (!changed && g_stop) {
        break;  // cut short: neither a time nor a failure
      } else if (!changed) {
        ++unchanged;
      } else {
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // an idle user between clicks
    }
    ui::PostTask([&] { window.Destroy(); });
  });
  window.Run();
  user.join();
  XCloseDisplay(user_dpy);
  // As the installer's shutdown: what the clicks handed in is reported, then the
  // transport ends.
  const size_t reports = velmoro_report::Reporter::GetInstance().Sent().size() - reports_before;
  ReportEnvironmentRefresh::GetInstance().Wait();
  velmoro_report::Reporter::GetInstance().TakeWorker().reset();
  TransportMgr::GetInstance().Stop();
  // The reports' machine probes run on the machine's workers, which the shutdown joins.
  platform::Machine::Current().workers()->JoinAll();
  Stop(openbox);
  Stop(xvfb);
  // The reports' named objects (the client's presence, the device slot) are the machine's:
  // they go with it.
  platform::kobj::RemoveNamespaceForTesting();
  std::filesystem::remove_all(machine);
  if (g_stop) DieOfStop("ui-click-bench");

  if (unchanged > 0) {
    std::fprintf(stderr, "ui-click-bench: %d of %d clicks changed nothing on the screen within 5 s\n", unchanged, clicks);
    return 1;
  }
  if (ms.empty()) {
    std::fprintf(stderr, "the window did not reach the screen\n");
    return 1;
  }
  std::printf("click-to-pixels over %zu clicks%s: median %.1f ms, p90 %.1f ms, max %.1f ms; %zu reports\n", ms.size(),
              wm ? " under openbox" : "", Percentile(ms, 0.5), Percentile(ms, 0.9),
              *std::max_element(ms.begin(), ms.end()), reports);
  return 0;
}
