// The installer windows on a real X server (Xvfb started by the test): what the window
// shows equals the frame the renderer writes, X properties, pointer and keyboard through
// xdotool, the quit box answered by keys, and the window manager's close under the
// close lock.
#include <cairo.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "platform/ui/testing.h"
#include "platform/ui/x11.h"
#include "platform/win.h"
#include "src/wrapper/folder_picker.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "tests/windows/windows_fixture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace windows_test {
namespace {

constexpr wchar_t kMain[] = L"velmoro_install";
constexpr wchar_t kBox[] = L"velmoro_install_messagebox";
constexpr wchar_t kPicker[] = L"velmoro_folder_picker";

// Client points of the full skin's controls, from its layout: the title bar's close
// button and the agreement option on the start card.
constexpr int kCloseX = 642, kCloseY = 24;
constexpr int kAuthorizeX = 40, kAuthorizeY = 438;

testing_support::Xvfb& Server() {
  static auto* server = new testing_support::Xvfb();
  return *server;
}

std::string Sh(const std::string& command, bool may_fail = false) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (!may_fail) {
    EXPECT_EQ(status, 0) << command << "\n" << out;
  }
  return out;
}

// `closes`: the window goes away on the key press, so sending its release may fail.
std::string Xdo(unsigned long window, const std::string& args, bool closes = false) {
  return Sh("xdotool " + args.substr(0, args.find(' ')) + " --window " + std::to_string(window) +
                args.substr(args.find(' ')),
            closes);
}

class X11WindowTest : public WindowsTest {
 public:
  void SetUp() override {
    if (Server().display().empty()) GTEST_SKIP() << "no X server for the window tests: " << Server().why();
    ::setenv("DISPLAY", Server().display().c_str(), 1);
    ::unsetenv("VELMORO_UI_HEADLESS");
    WindowsTest::SetUp();
    ui::SetClock(nullptr);  // real time: the screen's input comes in real time
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
    WindowsTest::TearDown();
  }

  // Runs `w` on this thread while `user` acts on another.
  int RunWindow(TestWindow& w, std::function<void(ui::testing::Driver&)> user) {
    std::thread t([&] {
      ui::testing::Driver d(std::chrono::seconds(20));
      ASSERT_TRUE(d.WaitForWindow(kMain));
      user(d);
      if (!d.WaitForWindowGone(kMain)) {
        ADD_FAILURE() << "the window stayed open";
        w.Exit();
      }
    });
    const int code = w.Run();
    t.join();
    return code;
  }

  // The X window behind the newest kit window of a class, asked of the UI thread.
  static unsigned long NativeOf(const std::wstring& cls) {
    std::promise<unsigned long> id;
    auto f = id.get_future();
    ui::PostTask([&] {
      unsigned long found = 0;
      for (ui::Window* w : ui::Windows())
        if (w->GetWindowClassName() == cls) found = ui::x11::NativeId(*w);
      id.set_value(found);
    });
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return 0;
    return f.get();
  }
  // The X window behind a kit window once it is on the screen.
  unsigned long ShownNativeOf(const std::wstring& cls) {
    const unsigned long id = NativeOf(cls);
    for (int i = 0; id && i < 400; ++i) {
      XWindowAttributes attrs{};
      if (XGetWindowAttributes(dpy_, id, &attrs) && attrs.map_state == IsViewable) return id;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "the window did not reach the screen";
    return id;
  }

  std::vector<unsigned long> Cardinals(unsigned long window, const char* name, Atom type = XA_CARDINAL) {
    Atom actual;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(dpy_, window, XInternAtom(dpy_, name, False), 0, 1 << 20, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data && format == 32) {
      auto* v = reinterpret_cast<unsigned long*>(data);
      out.assign(v, v + count);
    }
    if (data) XFree(data);
    return out;
  }

  std::string Text(unsigned long window, const char* name) {
    Atom actual;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy_, window, XInternAtom(dpy_, name, False), 0, 1 << 16, False, AnyPropertyType, &actual,
                           &format, &count, &after, &data) == Success &&
        data && format == 8)
      out.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return out;
  }

  std::pair<int, int> Position(unsigned long window) {
    int x = 0, y = 0;
    ::Window child;
    XTranslateCoordinates(dpy_, window, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // The window manager's close: WM_DELETE_WINDOW through WM_PROTOCOLS.
  void WmClose(unsigned long window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, window, False, NoEventMask, &e);
    XSync(dpy_, False);
  }

  // Pixels of the window on the screen that differ from the frame the renderer writes
  // for the same state; -1 when either could not be read.
  long DifferingPixels(ui::testing::Driver& d, unsigned long window, const std::wstring& cls) {
    const auto png = scratch_.path() / "frame.png";
    if (!d.Idle() || !d.Snapshot(cls, png)) return -1;
    XSync(dpy_, False);
    cairo_surface_t* frame = cairo_image_surface_create_from_png(png.c_str());
    if (cairo_surface_status(frame) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(frame);
      return -1;
    }
    const int w = cairo_image_surface_get_width(frame), h = cairo_image_surface_get_height(frame);
    const int stride = cairo_image_surface_get_stride(frame);
    const unsigned char* data = cairo_image_surface_get_data(frame);
    long differ = -1;
    if (XImage* img = XGetImage(dpy_, window, 0, 0, w, h, AllPlanes, ZPixmap)) {
      differ = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint32_t want = reinterpret_cast<const uint32_t*>(data + y * stride)[x] & 0xffffff;
          if ((XGetPixel(img, x, y) & 0xffffff) != want) ++differ;
        }
      XDestroyImage(img);
    }
    cairo_surface_destroy(frame);
    return differ;
  }

  // The screen catches up with the last paint within a bound.
  bool ScreenEqualsFrame(ui::testing::Driver& d, unsigned long window, const std::wstring& cls) {
    long differ = -1;
    for (int i = 0; i < 100; ++i) {
      differ = DifferingPixels(d, window, cls);
      if (differ == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << differ << " pixels of the window differ from the renderer's frame";
    return false;
  }

  // The renderer's frame of a window now, as 0xRRGGBB pixels by rows.
  std::vector<uint32_t> Frame(ui::testing::Driver& d, const std::wstring& cls, int* width, int* height) {
    const auto png = scratch_.path() / "frame.png";
    std::vector<uint32_t> out;
    if (!d.Idle() || !d.Snapshot(cls, png)) return out;
    cairo_surface_t* frame = cairo_image_surface_create_from_png(png.c_str());
    if (cairo_surface_status(frame) == CAIRO_STATUS_SUCCESS) {
      *width = cairo_image_surface_get_width(frame);
      *height = cairo_image_surface_get_height(frame);
      const int stride = cairo_image_surface_get_stride(frame);
      const unsigned char* data = cairo_image_surface_get_data(frame);
      for (int y = 0; y < *height; ++y)
        for (int x = 0; x < *width; ++x) out.push_back(reinterpret_cast<const uint32_t*>(data + y * stride)[x] & 0xffffff);
    }
    cairo_surface_destroy(frame);
    return out;
  }

  // The pixels of a window on the screen, as 0xRRGGBB by rows; empty when unreadable.
  static std::vector<uint32_t> ScreenPixels(Display* dpy, unsigned long window, int width, int height) {
    std::vector<uint32_t> out;
    if (XImage* img = XGetImage(dpy, window, 0, 0, width, height, AllPlanes, ZPixmap)) {
      out.reserve(size_t(width) * height);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) out.push_back(XGetPixel(img, x, y) & 0xffffff);
      XDestroyImage(img);
    }
    return out;
  }

  // The focused control of the newest window of a class, asked of the UI thread.
  static std::string FocusOf(const std::wstring& cls) {
    std::promise<std::string> name;
    auto f = name.get_future();
    ui::PostTask([&] {
      std::string found;
      for (ui::Window* w : ui::Windows())
        if (w->GetWindowClassName() == cls) found = w->focus() ? w->focus()->name() : "";
      name.set_value(found);
    });
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "?";
    return f.get();
  }

  Display* dpy_ = nullptr;
  // The renderer's frames read back: a folder of this test's own, as other test processes
  // write theirs at the same time.
  testing_support::TempDir scratch_;
};

// Pixels of `frame` (width wide) inside `r` that differ between two grabs.
long DifferIn(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int width, const ui::Rect& r) {
  long n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x)
      if (a.at(size_t(y) * width + x) != b.at(size_t(y) * width + x)) ++n;
  return n;
}

bool Inside(const ui::Rect& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

TEST_F(X11WindowTest, ScreenShowsTheRenderersFrameAndTheWindowsProperties) {
  auto w = std::make_shared<TestWindow>();
  RunWindow(*w, [&](ui::testing::Driver& d) {
    ui::PostTask([&] { w->SetIcon(101); });
    ASSERT_TRUE(d.Idle());
    const unsigned long id = ShownNativeOf(kMain);
    ASSERT_NE(id, 0u);

    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(dpy_, id, &hint));
    EXPECT_STREQ(hint.res_class, "velmoro_install");
    EXPECT_STREQ(hint.res_name, "velmoro_install");
    XFree(hint.res_name);
    XFree(hint.res_class);
    EXPECT_EQ(Cardinals(id, "_NET_WM_PID"), std::vector<unsigned long>{static_cast<unsigned long>(::getpid())});
    EXPECT_EQ(Text(id, "_NET_WM_NAME"), "ObriskLumo");
    const auto icon = Cardinals(id, "_NET_WM_ICON");
    ASSERT_GE(icon.size(), 2u);
    EXPECT_GT(icon[0], 0u);
    EXPECT_EQ(icon.size(), 2 + icon[0] * icon[1]);
    const auto motif = Cardinals(id, "_MOTIF_WM_HINTS", XInternAtom(dpy_, "_MOTIF_WM_HINTS", False));
    ASSERT_EQ(motif.size(), 5u);
    EXPECT_EQ(motif[0] & 2, 2u);  // decorations given...
    EXPECT_EQ(motif[2], 0u);      // ...as none: the skin draws its own caption

    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(dpy_, id, &attrs));
    EXPECT_EQ(attrs.width, 664);
    EXPECT_EQ(attrs.height, 480);
    EXPECT_EQ(Position(id), std::make_pair((1280 - 664) / 2, (1024 - 480) / 2));  // centred on the screen

    EXPECT_TRUE(ScreenEqualsFrame(d, id, kMain));
    // Under the pointer the close button shows its hot image, on the screen as in the frame.
    Xdo(id, "mousemove " + std::to_string(kCloseX) + " " + std::to_string(kCloseY));
    bool hot = false;
    for (int i = 0; i < 200 && !hot; ++i) {
      hot = d.Get(kMain, "close_btn")->image == "img/close_btn_hover.png";
      if (!hot) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(hot) << "the pointer over the close button did not make it hot";
    EXPECT_TRUE(ScreenEqualsFrame(d, id, kMain));

    // Dragging the caption moves the window.
    const auto before = Position(id);
    Sh("xdotool mousemove --window " + std::to_string(id) + " 300 20 mousedown 1 mousemove_relative --sync 40 30 "
        "mouseup 1");
    bool moved = false;
    for (int i = 0; i < 200 && !moved; ++i) {
      moved = Position(id) == std::make_pair(before.first + 40, before.second + 30);
      if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(moved) << "dragging the caption did not move the window";
    w->Exit();
  });
}

TEST_F(X11WindowTest, PointerClicksSendTheScriptsNotifications) {
  auto w = std::make_shared<TestWindow>();
  RunWindow(*w, [&](ui::testing::Driver& d) {
    const unsigned long id = ShownNativeOf(kMain);
    ASSERT_NE(id, 0u);
    Xdo(id, "mousemove " + std::to_string(kAuthorizeX) + " " + std::to_string(kAuthorizeY) + " click 1");
    bool selected = false;
    for (int i = 0; i < 200 && !selected; ++i) {
      selected = d.Get(kMain, "authorize_option")->selected;
      if (!selected) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(selected) << "a click on the agreement option did not tick it";
    // The click went through the window's own handler, as a script's click does.
    std::promise<std::vector<bool>> updates;
    ui::PostTask([&] { updates.set_value(w->button_updates); });
    EXPECT_EQ(updates.get_future().get(), std::vector<bool>{true});
    w->Exit();
  });
}

// Hiding withdraws the X window, showing maps it again, and the foreground request
// raises it and gives it the keyboard.
TEST_F(X11WindowTest, ShowHideAndForegroundReachTheScreen) {
  auto w = std::make_shared<TestWindow>();
  RunWindow(*w, [&](ui::testing::Driver& d) {
    const unsigned long id = ShownNativeOf(kMain);
    ASSERT_NE(id, 0u);
    auto map_state = [&] {
      XWindowAttributes attrs{};
      XGetWindowAttributes(dpy_, id, &attrs);
      return attrs.map_state;
    };
    auto wait_for = [&](int state) {
      for (int i = 0; i < 400; ++i) {
        if (map_state() == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      return false;
    };
    ASSERT_TRUE(wait_for(IsViewable));
    ASSERT_TRUE(platform::ShowWindow(w->hwnd(), 0));
    EXPECT_TRUE(wait_for(IsUnmapped)) << "hiding left the window on the screen";
    ASSERT_TRUE(platform::ShowWindow(w->hwnd(), 5));
    EXPECT_TRUE(wait_for(IsViewable)) << "showing did not map the window";
    ASSERT_TRUE(platform::SetForegroundWindow(w->hwnd()));
    bool focused = false;
    for (int i = 0; i < 400 && !focused; ++i) {
      ::Window focus = 0;
      int revert = 0;
      XGetInputFocus(dpy_, &focus, &revert);
      focused = focus == id;
      if (!focused) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(focused) << "the foreground window did not get the keyboard";
    EXPECT_TRUE(d.GetWindow(kMain)->foreground);
    w->Exit();
  });
}

TEST_F(X11WindowTest, QuitBoxAnsweredWithEscapeThenEnter) {
  auto w = std::make_shared<TestWindow>();
  w->SetEngine(std::make_unique<ScriptedEngine>(1));
  auto* engine = static_cast<ScriptedEngine*>(w->engine());
  RunWindow(*w, [&](ui::testing::Driver& d) {
    const unsigned long id = ShownNativeOf(kMain);
    ASSERT_NE(id, 0u);
    const std::string close = "mousemove " + std::to_string(kCloseX) + " " + std::to_string(kCloseY) + " click 1";
    Xdo(id, close);
    ASSERT_TRUE(d.WaitForWindow(kBox));
    const unsigned long box = ShownNativeOf(kBox);
    ASSERT_NE(box, 0u);
    ::Window owner = 0;
    EXPECT_TRUE(XGetTransientForHint(dpy_, box, &owner));
    EXPECT_EQ(owner, id);
    EXPECT_EQ(Cardinals(box, "_NET_WM_STATE", XA_ATOM),
              std::vector<unsigned long>{XInternAtom(dpy_, "_NET_WM_STATE_MODAL", False)});
    // The owner takes no input while the box is up.
    Xdo(id, "mousemove " + std::to_string(kAuthorizeX) + " " + std::to_string(kAuthorizeY) + " click 1");
    XSync(dpy_, False);
    ASSERT_TRUE(d.Idle());
    EXPECT_FALSE(d.Get(kMain, "authorize_option")->selected);

    Xdo(box, "key Escape", true);
    ASSERT_TRUE(d.WaitForWindowGone(kBox));
    ASSERT_TRUE(d.Idle());
    EXPECT_TRUE(d.GetWindow(kMain)->visible);
    EXPECT_EQ(engine->stops.load(), 0);

    Xdo(id, close);
    ASSERT_TRUE(d.WaitForWindow(kBox));
    Xdo(ShownNativeOf(kBox), "key Return", true);
  });
  EXPECT_EQ(engine->stops.load(), 1);
}

TEST_F(X11WindowTest, WindowManagerCloseObeysTheCloseLock) {
  auto w = std::make_shared<TestWindow>();
  w->SetEngine(std::make_unique<ScriptedEngine>(1));
  auto* engine = static_cast<ScriptedEngine*>(w->engine());
  RunWindow(*w, [&](ui::testing::Driver& d) {
    const unsigned long id = ShownNativeOf(kMain);
    ASSERT_NE(id, 0u);
    std::promise<void> locked;
    ui::PostTask([&] {
      w->SetCloseLocked(true);
      locked.set_value();
    });
    locked.get_future().wait();
    WmClose(id);
    ASSERT_TRUE(d.Idle());
    ASSERT_TRUE(d.Idle());
    EXPECT_EQ(platform::FindWindowW(kBox, nullptr), nullptr) << "a locked window asked to quit";
    EXPECT_TRUE(d.GetWindow(kMain)->visible);
    EXPECT_EQ(engine->stops.load(), 0);

    // Unlocked, the same close asks, and Enter quits.
    std::promise<void> unlocked;
    ui::PostTask([&] {
      w->SetCloseLocked(false);
      unlocked.set_value();
    });
    unlocked.get_future().wait();
    WmClose(id);
    ASSERT_TRUE(d.WaitForWindow(kBox));
    Xdo(ShownNativeOf(kBox), "key Return", true);
  });
  EXPECT_EQ(engine->stops.load(), 1);
}

// The folder box opens on the folder given, with its title and icon, its path field
// drawn as a field and holding the keyboard: typing lands there at once.
TEST_F(X11WindowTest, FolderBoxOpensOnTheFolderAndTakesTypingAtOnce) {
  std::thread user([&] {
    ui::testing::Driver d(std::chrono::seconds(20));
    ASSERT_TRUE(d.WaitForWindow(kPicker));
    const unsigned long id = ShownNativeOf(kPicker);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(d.Get(kPicker, "path_edit")->text, L"D:\\Old");
    EXPECT_EQ(Text(id, "WM_NAME"), "选择文件夹");
    EXPECT_EQ(Text(id, "_NET_WM_NAME"), "选择文件夹");
    EXPECT_GT(Cardinals(id, "_NET_WM_ICON").size(), 2u);
    EXPECT_TRUE(ScreenEqualsFrame(d, id, kPicker));
    // The field: a border round a white inside, on the white box.
    const ui::Rect field = d.Get(kPicker, "path_edit")->rect;
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(dpy_, id, &attrs));
    const auto screen = ScreenPixels(dpy_, id, attrs.width, attrs.height);
    ASSERT_FALSE(screen.empty());
    const int mid = (field.top + field.bottom) / 2;
    EXPECT_NE(screen.at(size_t(mid) * attrs.width + field.left - 1), 0xffffffu) << "no border left of the field";
    EXPECT_NE(screen.at(size_t(field.top - 1) * attrs.width + field.right - 2), 0xffffffu) << "no border above";
    // A caret: the field shows a dark column where typing goes (after the text).
    long dark = 0;
    for (int y = field.top; y < field.bottom; ++y)
      for (int x = field.left; x < field.right; ++x)
        if ((screen.at(size_t(y) * attrs.width + x) & 0xff) < 0x80) ++dark;
    EXPECT_GT(dark, 0);

    Xdo(id, "key BackSpace BackSpace BackSpace");
    Xdo(id, "type Gamesxy");
    Xdo(id, "key BackSpace BackSpace Home");
    Xdo(id, "key Delete Delete");
    Xdo(id, "type 'E:'");
    Xdo(id, "key End");
    Xdo(id, "type '\\Velmoro'");
    bool typed = false;
    for (int i = 0; i < 200 && !typed; ++i) {
      typed = d.Get(kPicker, "path_edit")->text == L"E:\\Games\\Velmoro";
      if (!typed) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(typed) << "the field holds: " << platform::WideToUtf8(d.Get(kPicker, "path_edit")->text);
    EXPECT_TRUE(ScreenEqualsFrame(d, id, kPicker));
    Xdo(id, "key Return", true);
  });
  const auto chosen = ShowFolderPicker(nullptr, L"D:\\Old");
  user.join();
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, L"E:\\Games\\Velmoro");
}

// Folding and unfolding `transitions` times: a grab of the window, at whatever size it has
// then, always shows the renderer's frame for that size; never a blank, a part-drawn
// window or a frame cut at the other size.
void FoldUnfoldShowsOnlyPaintedFrames(X11WindowTest& t, int transitions) {
  auto w = std::make_shared<TestWindow>();
  t.RunWindow(*w, [&](ui::testing::Driver& d) {
    Sh("xdotool mousemove 0 0");  // no hot control while the frames are compared
    const unsigned long id = t.ShownNativeOf(kMain);
    ASSERT_NE(id, 0u);
    auto set_size = [&](bool unfolded) {
      ui::PostTask([w, unfolded] {
        w->ResizeClient(664, unfolded ? 580 : 480);
        if (auto* card = w->FindControl("main_card"))
          card->SetBkImage(unfolded ? "img/bkg_custom_install.png" : "img/bkg_main.png");
        if (auto* card = w->FindControl("custom_install_card")) card->SetVisible(unfolded);
      });
    };
    int width = 0, folded_h = 0, unfolded_h = 0;
    ASSERT_TRUE(t.ScreenEqualsFrame(d, id, kMain));
    const auto folded = t.Frame(d, kMain, &width, &folded_h);
    set_size(true);
    ASSERT_TRUE(t.ScreenEqualsFrame(d, id, kMain));
    const auto unfolded = t.Frame(d, kMain, &width, &unfolded_h);
    ASSERT_EQ(folded_h, 480);
    ASSERT_EQ(unfolded_h, 580);
    ASSERT_NE(folded, std::vector<uint32_t>(unfolded.begin(), unfolded.begin() + folded.size()));

    // The grabber holds the server between reading the size and the pixels.
    std::atomic<bool> stop{false};
    std::atomic<int> samples[2] = {0, 0};
    long bad = 0;
    std::string first_bad;
    std::thread grabber([&] {
      Display* g = XOpenDisplay(nullptr);
      if (!g) return;
      while (!stop.load()) {
        XGrabServer(g);
        XWindowAttributes attrs{};
        std::vector<uint32_t> shot;
        if (XGetWindowAttributes(g, id, &attrs) && attrs.map_state == IsViewable)
          shot = X11WindowTest::ScreenPixels(g, id, attrs.width, attrs.height);
        XUngrabServer(g);
        XSync(g, False);
        const bool tall = attrs.height == 580;
        if (shot.empty() || (attrs.height != 480 && !tall)) continue;
        ++samples[tall];
        if (shot != (tall ? unfolded : folded)) {
          if (!bad++) {
            long white = std::count(shot.begin(), shot.end(), 0xffffffu);
            first_bad = std::to_string(attrs.height) + " px tall, " + std::to_string(white) + " white pixels";
          }
        }
        // Room between grabs: while the server is held the window's own requests wait,
        // and on a loaded machine back-to-back grabs starve it past the driver's wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      XCloseDisplay(g);
    });
    // At least `transitions`, and on until each size was grabbed a few times (grabs are
    // slow on a loaded machine), within a bound.
    for (int i = 0; i < transitions || ((samples[0] <= 4 || samples[1] <= 4) && i < 10 * transitions); ++i) {
      set_size(i % 2 == 1);
      ASSERT_TRUE(d.Idle());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    grabber.join();
    EXPECT_EQ(bad, 0) << "grabs showed frames the renderer did not draw; the first: " << first_bad;
    EXPECT_GT(samples[0].load(), 4);
    EXPECT_GT(samples[1].load(), 4);
    // And the screen settles on the last size's frame.
    EXPECT_TRUE(t.ScreenEqualsFrame(d, id, kMain));
    w->Exit();
  });
}

TEST_F(X11WindowTest, SizeChangesShowOnlyPaintedFrames) { FoldUnfoldShowsOnlyPaintedFrames(*this, 16); }

// The same under a reparenting window manager, which applies a size change later than
// the window asks for it.
class X11WindowManagerTest : public X11WindowTest {
 protected:
  void SetUp() override {
    X11WindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "openbox is not installed";
    const pid_t test = ::getpid();
    wm_ = ::fork();
    if (wm_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with a test that crashes
      if (::getppid() != test) ::_exit(0);
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execl("/usr/bin/openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(wm_, 0);
    // Running once it takes a new window into a frame of its own: a window mapped before
    // would be taken over while shown, which is not what this test is about.
    const ::Window probe = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(dpy_, probe);
    XSync(dpy_, False);
    bool framed = false;
    for (int i = 0; i < 800 && !framed; ++i) {
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (XQueryTree(dpy_, probe, &root, &parent, &children, &count)) framed = parent != root;
      if (children) XFree(children);
      if (!framed) {
        if (::waitpid(wm_, nullptr, WNOHANG) == wm_) {
          wm_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    XDestroyWindow(dpy_, probe);
    XSync(dpy_, False);
    ASSERT_TRUE(framed) << (wm_ < 0 ? "openbox ended at start" : "openbox took no window within 20 s");
  }
  void TearDown() override {
    if (wm_ > 0) {
      ::kill(wm_, SIGTERM);
      ::waitpid(wm_, nullptr, 0);
    }
    X11WindowTest::TearDown();
  }
  pid_t wm_ = -1;
};

TEST_F(X11WindowManagerTest, SizeChangesShowOnlyPaintedFrames) { FoldUnfoldShowsOnlyPaintedFrames(*this, 40); }

// A change redraws and uploads only what it touched; the screen then shows exactly the
// pixels of a whole new frame, after each step of a table of changes by pointer and code.
TEST_F(X11WindowTest, PartialUpdatesShowTheWholeFramesPixels) {
  auto w = std::make_shared<TestWindow>();
  RunWindow(*w, [&](ui::testing::Driver& d) {
    Sh("xdotool mousemove 0 0");
    const unsigned long id = ShownNativeOf(kMain);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(ScreenEqualsFrame(d, id, kMain));
    auto center = [&](const std::string& name) {
      const ui::Rect r = d.Get(kMain, name)->rect;
      return std::to_string((r.left + r.right) / 2) + " " + std::to_string((r.top + r.bottom) / 2);
    };
    auto on_ui = [&](std::function<void(TestWindow&)> f) {
      ui::PostTask([w, f] { f(*w); });
      ASSERT_TRUE(d.Idle());
    };
    auto label = [](TestWindow& t) { return t.FindControl("app_install_name_label"); };
    const struct {
      const char* what;
      std::function<void()> change;
    } cases[] = {
        {"pointer over the close button", [&] { Xdo(id, "mousemove " + center("close_btn")); }},
        {"pointer from there to the install button", [&] { Xdo(id, "mousemove " + center("install_btn")); }},
        {"install button held down", [&] { Xdo(id, "mousedown 1"); }},
        {"pointer away while held, released outside", [&] {
           Xdo(id, "mousemove 5 200");
           Xdo(id, "mouseup 1");
         }},
        {"agreement option clicked", [&] {
           Xdo(id, "mousemove " + std::to_string(kAuthorizeX) + " " + std::to_string(kAuthorizeY) + " click 1");
         }},
        {"pointer over the minimise button", [&] { Xdo(id, "mousemove " + center("mini_btn")); }},
        {"longer label text", [&] { on_ui([&](TestWindow& t) { label(t)->SetText(L"A much longer name of the app"); }); }},
        {"shorter label text", [&] { on_ui([&](TestWindow& t) { label(t)->SetText(L"X"); }); }},
        {"label colour", [&] { on_ui([&](TestWindow& t) { label(t)->SetTextColor(0xffd02020u); }); }},
        {"two labels at once", [&] {
           on_ui([&](TestWindow& t) {
             label(t)->SetText(L"Both");
             t.FindControl("app_install_tips_label")->SetText(L"changed in one frame");
           });
         }},
        {"install button disabled", [&] { on_ui([&](TestWindow& t) { t.FindControl("install_btn")->SetEnabled(false); }); }},
        {"install button enabled", [&] { on_ui([&](TestWindow& t) { t.FindControl("install_btn")->SetEnabled(true); }); }},
        {"pointer off the window", [&] { Sh("xdotool mousemove 0 0"); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      c.change();
      EXPECT_TRUE(ScreenEqualsFrame(d, id, kMain));
    }
    w->Exit();
  });
}

// The keyboard focus shows as a ring that Tab moves; the button Enter presses is marked;
// Enter on the focused cancel button keeps the install going.
TEST_F(X11WindowTest, TabMovesTheFocusRingAndEnterPressesTheFocusedButton) {
  auto w = std::make_shared<TestWindow>();
  w->SetEngine(std::make_unique<ScriptedEngine>(1));
  auto* engine = static_cast<ScriptedEngine*>(w->engine());
  RunWindow(*w, [&](ui::testing::Driver& d) {
    Sh("xdotool mousemove 0 0");
    const unsigned long id = ShownNativeOf(kMain);
    ASSERT_NE(id, 0u);
    // Clicked where it stays: centred.
    bool centred = false;
    for (int i = 0; i < 400 && !centred; ++i) {
      centred = Position(id) == std::make_pair((1280 - 664) / 2, (1024 - 480) / 2);
      if (!centred) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(centred);
    Xdo(id, "mousemove " + std::to_string(kCloseX) + " " + std::to_string(kCloseY) + " click 1");
    ASSERT_TRUE(d.WaitForWindow(kBox));
    const unsigned long box = ShownNativeOf(kBox);
    ASSERT_NE(box, 0u);
    Sh("xdotool mousemove 0 0");
    ASSERT_TRUE(ScreenEqualsFrame(d, box, kBox));
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(dpy_, box, &attrs));
    const int width = attrs.width, height = attrs.height;
    const auto before = ScreenPixels(dpy_, box, width, height);
    const ui::Rect confirm = d.Get(kBox, "confirm_btn")->rect, cancel = d.Get(kBox, "cancel_btn")->rect;
    ASSERT_EQ(FocusOf(kBox), "");

    // Tab until the cancel button has the focus; each step moves the ring.
    std::vector<uint32_t> last = before;
    ui::Rect last_rect{};
    bool reached = false;
    for (int step = 0; step < 8 && !reached; ++step) {
      const std::string was = FocusOf(kBox);
      Xdo(box, "key Tab");
      std::string now;
      for (int i = 0; i < 200 && (now = FocusOf(kBox)) == was; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      ASSERT_NE(now, was) << "Tab did not move the focus";
      ASSERT_TRUE(ScreenEqualsFrame(d, box, kBox));
      const auto shot = ScreenPixels(dpy_, box, width, height);
      const ui::Rect r = d.Get(kBox, now)->rect;
      SCOPED_TRACE(now);
      // The ring is on the newly focused control and gone from the one before; nothing
      // else changed but the mark of the button Enter presses.
      EXPECT_GT(DifferIn(shot, before, width, r), 0) << "no ring on the focused control";
      if (last_rect.right > 0) EXPECT_EQ(DifferIn(shot, before, width, last_rect), 0) << "the old ring stayed";
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          if (!Inside(r, x, y) && !Inside(confirm, x, y) && shot[size_t(y) * width + x] != before[size_t(y) * width + x]) {
            ADD_FAILURE() << "a pixel outside the focused control changed at " << x << "," << y;
            y = height;
            break;
          }
      last = shot;
      last_rect = (now == "confirm_btn" || now == "cancel_btn") ? ui::Rect{} : r;
      reached = now == "cancel_btn";
    }
    ASSERT_TRUE(reached) << "Tab never reached the cancel button";
    // Enter now presses the cancel button: the mark left the confirm button for it.
    EXPECT_GT(DifferIn(last, before, width, confirm), 0) << "the confirm button still looks like Enter's";
    EXPECT_GT(DifferIn(last, before, width, cancel), 0);

    Xdo(box, "key Return", true);
    ASSERT_TRUE(d.WaitForWindowGone(kBox));
    const bool idle = d.Idle();  // fails when the window quit
    EXPECT_EQ(engine->stops.load(), 0) << "Enter on the cancel button quit the install";
    ASSERT_TRUE(idle);
    EXPECT_TRUE(d.GetWindow(kMain)->visible);
    w->Exit();
  });
}

// A box is placed over its owner before it is mapped: its first map is where it stays.
TEST_F(X11WindowTest, QuitBoxIsFirstMappedWhereItStays) {
  auto w = std::make_shared<TestWindow>();
  w->SetEngine(std::make_unique<ScriptedEngine>(1));
  RunWindow(*w, [&](ui::testing::Driver& d) {
    const unsigned long id = ShownNativeOf(kMain);
    ASSERT_NE(id, 0u);
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    XSync(dpy_, False);
    Xdo(id, "mousemove " + std::to_string(kCloseX) + " " + std::to_string(kCloseY) + " click 1");
    ASSERT_TRUE(d.WaitForWindow(kBox));
    const unsigned long box = ShownNativeOf(kBox);
    ASSERT_NE(box, 0u);
    ASSERT_TRUE(d.Idle());
    XSync(dpy_, False);
    std::optional<std::pair<int, int>> at, mapped_at;
    while (XPending(dpy_) > 0 && !mapped_at) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == CreateNotify && e.xcreatewindow.window == box) at = {{e.xcreatewindow.x, e.xcreatewindow.y}};
      if (e.type == ConfigureNotify && e.xconfigure.window == box) at = {{e.xconfigure.x, e.xconfigure.y}};
      if (e.type == MapNotify && e.xmap.window == box) mapped_at = at;
    }
    XSelectInput(dpy_, DefaultRootWindow(dpy_), NoEventMask);
    ASSERT_TRUE(mapped_at) << "the box's creation and map were not seen";
    EXPECT_EQ(*mapped_at, Position(box));
    const auto [ox, oy] = Position(id);
    XWindowAttributes owner{}, attrs{};
    XGetWindowAttributes(dpy_, id, &owner);
    XGetWindowAttributes(dpy_, box, &attrs);
    EXPECT_EQ(mapped_at->first, ox + (owner.width - attrs.width) / 2);
    EXPECT_EQ(mapped_at->second, oy + (owner.height - attrs.height) / 2);
    Xdo(box, "key Return", true);
  });
}

// The window is closed while its quit box waits: the box goes with it, its loop ends
// with the cancel result, and the window's loop ends.
TEST_F(X11WindowTest, AnOwnersCloseTakesItsBoxAlong) {
  auto w = std::make_shared<TestWindow>();
  w->SetEngine(std::make_unique<ScriptedEngine>(1));
  auto* engine = static_cast<ScriptedEngine*>(w->engine());
  std::atomic<unsigned long> box{0};
  RunWindow(*w, [&](ui::testing::Driver& d) {
    const unsigned long id = ShownNativeOf(kMain);
    ASSERT_NE(id, 0u);
    Xdo(id, "mousemove " + std::to_string(kCloseX) + " " + std::to_string(kCloseY) + " click 1");
    ASSERT_TRUE(d.WaitForWindow(kBox));
    box = ShownNativeOf(kBox);
    // What a completion does: the window exits while the box is up.
    ui::PostTask([&] { w->Exit(); });
    if (!d.WaitForWindowGone(kBox)) {
      ADD_FAILURE() << "the box outlived its owner";
      Xdo(box, "key Escape", true);
    }
  });
  EXPECT_EQ(engine->stops.load(), 1);
  // Its X window went too.
  XSync(dpy_, False);
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  bool present = false;
  if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) present = present || children[i] == box.load();
    if (children) XFree(children);
  }
  EXPECT_FALSE(present);
}

// A server started just before the run may not take connections yet: the kit retries.
TEST(X11DisplayTest, AServerThatStartsLateIsReached) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  // A display number nobody uses.
  int number = 300 + ::getpid() % 600;
  for (int i = 0; i < 100; ++i, ++number) {
    const std::string n = std::to_string(number);
    if (!std::filesystem::exists("/tmp/.X" + n + "-lock") && !std::filesystem::exists("/tmp/.X11-unix/X" + n))
      break;
  }
  const std::string display = ":" + std::to_string(number);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t probe = ::fork();
  if (probe == 0) {
    ::dup2(out[1], 1);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("VELMORO_UI_HEADLESS");
    ::execl(X11_PROBE, X11_PROBE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char said = 0;
  pollfd p{out[0], POLLIN, 0};
  const bool trying = ::poll(&p, 1, 20000) > 0 && ::read(out[0], &said, 1) == 1;
  ::close(out[0]);
  // The server starts only once the probe has begun to connect.
  const pid_t server = trying ? ::fork() : -1;
  if (server == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl("/usr/bin/Xvfb", "Xvfb", display.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(probe, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(probe, SIGKILL);
      ::waitpid(probe, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (server > 0) {
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
  }
  ASSERT_TRUE(trying) << "the probe did not start";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the kit gave up on a display that came up within 2 s";
}

}  // namespace
}  // namespace windows_test
