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
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "platform/ui/keysym_text.h"
#include "platform/ui/testing.h"
#include "platform/ui/x11.h"
#include "platform/win.h"
#include "src/wrapper/folder_picker.h"
#include "tests/support/child_wait.h"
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

  // Runs the folder box (opened on "D:\Old") on this thread while `user` acts on another.
  // A user that returns with the box still up (a failed assertion) has it closed, so a
  // failure never leaves the test waiting on the box.
  void RunPicker(const std::function<void(ui::testing::Driver&, unsigned long)>& user) {
    std::thread t([&] {
      ui::testing::Driver d(std::chrono::seconds(60));
      if (d.WaitForWindow(kPicker)) {
        const unsigned long id = ShownNativeOf(kPicker);
        if (id) user(d, id);
      } else {
        ADD_FAILURE() << "the folder box did not show";
      }
      if (const auto box = platform::FindWindowW(kPicker, nullptr)) ui::PostMessage(box, ui::kWmClose, 0);
    });
    ShowFolderPicker(nullptr, L"D:\\Old");
    t.join();
  }

  // The folder box's field: its text, once it equals `want` (within a bound).
  static bool FieldHolds(ui::testing::Driver& d, const std::wstring& want, int tries = 1200) {
    for (int i = 0; i < tries; ++i) {
      const auto state = d.Get(kPicker, "path_edit");
      if (state && state->text == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  static std::string FieldText(ui::testing::Driver& d) {
    const auto state = d.Get(kPicker, "path_edit");
    return state ? platform::WideToUtf8(state->text) : "(gone)";
  }

  // Puts `bytes` on the desktop's CLIPBOARD as `target` through xclip, which keeps it
  // until another client takes the clipboard; returns once xclip serves it.
  void SetClipboard(const std::string& bytes, const std::string& target) {
    const auto file = scratch_.path() / "clipboard.in";
    {
      std::ofstream out(file, std::ios::binary);
      out << bytes;
    }
    Sh("xclip -selection clipboard -t " + target + " -i " + file.string() + " >/dev/null 2>&1");
    for (int i = 0; i < 1200 && Sh("xclip -o -selection clipboard -t " + target, true) != bytes; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // No client owns the clipboard any more (an xclip serving it ends).
  void DropClipboard() {
    XSetSelectionOwner(dpy_, XInternAtom(dpy_, "CLIPBOARD", False), None, CurrentTime);
    XSync(dpy_, False);
  }

  // Grabs the window until `ok` holds for the grab, for at most 10 s (a grab itself
  // takes a while on a loaded machine, so the bound is of time, not of grabs); the last
  // grab.
  std::vector<uint32_t> GrabUntil(unsigned long window, int width, int height,
                                  const std::function<bool(const std::vector<uint32_t>&)>& ok) {
    std::vector<uint32_t> shot;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      shot = ScreenPixels(dpy_, window, width, height);
      if ((!shot.empty() && ok(shot)) || std::chrono::steady_clock::now() > give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return shot;
  }

  // Gives `window` the keyboard focus, where XTest's keys go, as a window manager gives it
  // to a window clicked (there is none here, and an earlier test's window may have left
  // the focus anywhere).
  bool KeysGoTo(unsigned long window) {
    for (int i = 0; i < 400; ++i) {
      XSetInputFocus(dpy_, window, RevertToPointerRoot, CurrentTime);
      ::Window focus = 0;
      int revert = 0;
      XGetInputFocus(dpy_, &focus, &revert);
      if (focus == window) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  struct Layout {
    const char* what;
    const char* setxkbmap;  // its arguments
  };
  struct LayoutCase {
    const char* what;
    std::wstring start;
    std::vector<std::string> keys;  // xdotool commands
    std::wstring want;
    std::optional<std::string> copied;  // CLIPBOARD afterwards, as xclip reads it
  };
  // Sets each layout in turn on the test's own server while the folder box is up, and
  // types each of its cases into the box's field through XTest, as a keyboard does.
  void TypeUnderLayouts(const std::vector<std::pair<Layout, const std::vector<LayoutCase>*>>& layouts) {
    // The server is this test process's own; whatever happens, it gets its US keyboard back.
    struct Restore {
      ~Restore() { Sh("setxkbmap -option '' -layout us", true); }
    } restore;
    RunPicker([&](ui::testing::Driver& d, unsigned long id) {
      ASSERT_TRUE(KeysGoTo(id));
      for (const auto& [layout, cases] : layouts) {
        SCOPED_TRACE(layout.what);
        Sh(std::string("setxkbmap -option '' ") + layout.setxkbmap);
        for (const LayoutCase& c : *cases) {
          SCOPED_TRACE(c.what);
          ASSERT_TRUE(d.SetText(kPicker, "path_edit", c.start));
          ASSERT_TRUE(d.Idle());
          Sh("xdotool key End");
          for (const std::string& keys : c.keys) Sh("xdotool " + keys);
          // A case that fails ends the test: the next ones start from what it left.
          ASSERT_TRUE(FieldHolds(d, c.want, 400)) << "the field holds: " << FieldText(d);
          if (c.copied) {
            EXPECT_EQ(Sh("xclip -o -selection clipboard"), *c.copied);
          }
        }
      }
      EXPECT_TRUE(ScreenEqualsFrame(d, id, kPicker));
      Xdo(id, "key Escape", true);
    });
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

// Text ink: a dark pixel (the folder field's text and caret are near black on white).
bool Dark(uint32_t pixel) { return (pixel & 0xff) < 0x80 && ((pixel >> 8) & 0xff) < 0x80; }

// Dark pixels of `shot` (width wide) in columns [left, right) and rows [top, bottom).
long DarkIn(const std::vector<uint32_t>& shot, int width, int left, int right, int top, int bottom) {
  long n = 0;
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x)
      if (Dark(shot.at(size_t(y) * width + x))) ++n;
  return n;
}

// The folder field's text area: its rect inside the skin's text padding (8 px each side).
ui::Rect TextArea(const ui::Rect& field) { return {field.left + 8, field.top, field.right - 8, field.bottom}; }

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
    EXPECT_EQ(Sh("LANG=C.UTF-8 xprop -id " + std::to_string(id) + " WM_NAME"), "WM_NAME(STRING) = \"ObriskLumo\"\n");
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
    EXPECT_EQ(Sh("LANG=C.UTF-8 xprop -id " + std::to_string(id) + " WM_NAME"),
              "WM_NAME(COMPOUND_TEXT) = \"选择文件夹\"\n");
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

// The folder field takes keys as a Windows edit control does, the clipboard being the
// desktop's CLIPBOARD (read back with xclip) or, with no client owning it, the machine's.
// Each case starts from its text with the caret at the end; where its keys must type
// nothing, a typed letter follows, so the check waits for the last key.
TEST_F(X11WindowTest, FolderFieldTakesKeysAsAWindowsEditControl) {
  enum class Clip { kKeep, kUtf8, kLatin1, kMachine, kHung };
  struct Case {
    const char* what;
    std::wstring start;
    Clip clip;
    std::string clip_bytes;
    std::vector<std::string> keys;  // xdotool commands
    std::wstring want;
    std::optional<std::string> copied;  // CLIPBOARD afterwards, as xclip reads it
  };
  const Case cases[] = {
      {"Ctrl+A, then typing replaces everything", L"D:\\Old", Clip::kKeep, "", {"key ctrl+a", "type 'E:\\New'"},
       L"E:\\New", {}},
      {"Shift+Home selects back to the start", L"D:\\Old", Clip::kKeep, "", {"key shift+Home", "type X"}, L"X", {}},
      {"Shift+Left selects one character a press", L"D:\\Old", Clip::kKeep, "",
       {"key shift+Left shift+Left", "type ab"}, L"D:\\Oab", {}},
      {"Shift+End selects to the end", L"D:\\Old", Clip::kKeep, "", {"key Home Right shift+End", "type Y"}, L"DY",
       {}},
      {"Left ends a selection at its start", L"D:\\Old", Clip::kKeep, "", {"key ctrl+a Left", "type X"},
       L"XD:\\Old", {}},
      {"Right ends it at its end", L"D:\\Old", Clip::kKeep, "", {"key Home shift+Right shift+Right Right", "type X"},
       L"D:X\\Old", {}},
      {"BackSpace deletes the selection", L"D:\\Games", Clip::kKeep, "",
       {"key shift+Left shift+Left shift+Left shift+Left shift+Left BackSpace"}, L"D:\\", {}},
      {"Delete deletes the selection", L"D:\\Games", Clip::kKeep, "",
       {"key Home shift+Right shift+Right shift+Right Delete"}, L"Games", {}},
      {"other Ctrl and Alt chords type nothing", L"D:\\Old", Clip::kKeep, "",
       {"key ctrl+s ctrl+z ctrl+shift+k ctrl+b alt+f alt+v ctrl+alt+v", "type X"}, L"D:\\OldX", {}},
      {"Ctrl+C copies the selection", L"D:\\Games\\Old", Clip::kKeep, "",
       {"key shift+Left shift+Left shift+Left ctrl+c", "type X"}, L"D:\\Games\\X", "Old"},
      {"Ctrl+X cuts it", L"D:\\Games\\Old", Clip::kKeep, "", {"key Home shift+Right shift+Right ctrl+x", "type E:"},
       L"E:\\Games\\Old", "D:"},
      {"what was copied pastes back", L"D:\\Old", Clip::kKeep, "", {"key ctrl+a ctrl+c End ctrl+v"},
       L"D:\\OldD:\\Old", "D:\\Old"},
      {"Ctrl+V pastes the clipboard at the caret", L"D:\\", Clip::kUtf8, "Games\\Pasted", {"key ctrl+v"},
       L"D:\\Games\\Pasted", {}},
      {"Ctrl+V replaces the selection", L"D:\\Old", Clip::kUtf8, "C:\\Games\\Pasted", {"key ctrl+a ctrl+v"},
       L"C:\\Games\\Pasted", {}},
      {"line breaks and control characters are dropped", L"", Clip::kUtf8,
       std::string("C:\\Ga\r\nmes\t\\Pa\x01sted\x7f\n", 20), {"key ctrl+v"}, L"C:\\Games\\Pasted", {}},
      {"UTF-8 text", L"D:\\", Clip::kUtf8, "游戏\\Пример", {"key ctrl+v"}, L"D:\\游戏\\Пример", {}},
      {"an owner that gives Latin-1 only", L"D:\\", Clip::kLatin1, "Caf\xe9", {"key ctrl+v"}, L"D:\\Caf\u00e9", {}},
      {"no client owns the clipboard: the machine's", L"D:\\", Clip::kMachine, "", {"key ctrl+v"}, L"D:\\游戏",
       {}},
      {"an owner that never answers: nothing pasted, the field goes on", L"D:\\", Clip::kHung, "",
       {"key ctrl+v", "type X"}, L"D:\\X", {}},
  };
  const ::Window hung_owner = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
  RunPicker([&](ui::testing::Driver& d, unsigned long id) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      switch (c.clip) {
        case Clip::kKeep:
          break;
        case Clip::kUtf8:
          SetClipboard(c.clip_bytes, "UTF8_STRING");
          break;
        case Clip::kLatin1:
          SetClipboard(c.clip_bytes, "STRING");
          break;
        case Clip::kMachine:
          DropClipboard();
          // The machine's clipboard holds ANSI (GBK) bytes, made by iconv.
          Sh("printf '%s' '游戏' | iconv -f UTF-8 -t GBK > " + (machine.root() / "clipboard.txt").string());
          break;
        case Clip::kHung:
          XSetSelectionOwner(dpy_, XInternAtom(dpy_, "CLIPBOARD", False), hung_owner, CurrentTime);
          XSync(dpy_, False);
          break;
      }
      ASSERT_TRUE(d.SetText(kPicker, "path_edit", c.start));
      ASSERT_TRUE(d.Idle());
      Xdo(id, "key End");
      for (const std::string& keys : c.keys) Xdo(id, keys);
      EXPECT_TRUE(FieldHolds(d, c.want)) << "the field holds: " << FieldText(d);
      if (c.copied) {
        EXPECT_EQ(Sh("xclip -o -selection clipboard"), *c.copied);
      }
    }
    EXPECT_TRUE(ScreenEqualsFrame(d, id, kPicker));
    Xdo(id, "key Escape", true);
  });
  DropClipboard();
  XDestroyWindow(dpy_, hung_owner);
}

// A click in the folder field puts the caret before the character clicked: where a
// prefix of the text ends on the screen, at the left of the text, after its end.
TEST_F(X11WindowTest, AClickInTheFolderFieldPutsTheCaretWhereItLands) {
  RunPicker([&](ui::testing::Driver& d, unsigned long id) {
    Sh("xdotool mousemove 0 0");
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(dpy_, id, &attrs));
    const ui::Rect field = d.Get(kPicker, "path_edit")->rect;
    const ui::Rect area = TextArea(field);
    // Where "C:\Games" ends on the screen, drawn without the focus (no caret).
    ASSERT_TRUE(d.SetText(kPicker, "path_edit", L"C:\\Games"));
    Xdo(id, "key Tab");
    for (int i = 0; i < 1200 && FocusOf(kPicker) == "path_edit"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_NE(FocusOf(kPicker), "path_edit");
    ASSERT_TRUE(ScreenEqualsFrame(d, id, kPicker));
    const auto shot = ScreenPixels(dpy_, id, attrs.width, attrs.height);
    int prefix_end = -1;
    for (int x = area.left; x < area.right; ++x)
      if (DarkIn(shot, attrs.width, x, x + 1, area.top, area.bottom) > 0) prefix_end = x;
    ASSERT_GT(prefix_end, area.left + 20);

    struct Case {
      const char* what;
      int x;
      std::wstring want;
    };
    const Case cases[] = {
        {"just past the prefix's last character", prefix_end + 1, L"C:\\GamesZ\\Old"},
        {"left of the text", field.left + 2, L"ZC:\\Games\\Old"},
        {"right of its end", area.right - 4, L"C:\\Games\\OldZ"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(d.SetText(kPicker, "path_edit", L"C:\\Games\\Old"));
      ASSERT_TRUE(d.Idle());
      Xdo(id, "mousemove " + std::to_string(c.x) + " " + std::to_string((field.top + field.bottom) / 2) + " click 1");
      Xdo(id, "type Z");
      EXPECT_TRUE(FieldHolds(d, c.want)) << "the field holds: " << FieldText(d);
      Xdo(id, "key Tab");
    }
    Xdo(id, "key Escape", true);
  });
}

// Keyboard layouts beyond Latin-1, set on the test's own server with setxkbmap while the
// folder box is up: the physical keys type the layout's letters (Cyrillic, Greek, Polish),
// and Ctrl+A/C/X/V go by the key's place, as a Windows edit control goes by the virtual
// key whatever the layout; the Windows key's chords type nothing. Keys are sent by
// keycode (the server's evdev codes: 38 is the A key, 53 X, 54 C, 55 V, 56 B) through
// XTest, as a keyboard sends them.
TEST_F(X11WindowTest, EveryLayoutTypesItsLettersAndShortcutsGoByTheKeysPlace) {
  if (::access("/usr/bin/setxkbmap", X_OK) != 0) GTEST_SKIP() << "setxkbmap is not installed (scripts/setup)";
  using Case = LayoutCase;
  const std::vector<Case> cyrillic = {
      {"the V and C keys type their Cyrillic letters", L"D:\\", {"key 55 54"}, L"D:\\мс", {}},
      {"with Shift, the capitals", L"D:\\", {"key shift+55 shift+56"}, L"D:\\МИ", {}},
      {"Ctrl with the A key selects all: typing replaces it", L"D:\\Old", {"key ctrl+38 55"}, L"м", {}},
      {"Ctrl with the C key copies, with the V key pastes", L"D:\\Игры", {"key ctrl+38 ctrl+54 End ctrl+55"},
       L"D:\\ИгрыD:\\Игры", "D:\\Игры"},
      {"Ctrl with the X key cuts", L"D:\\Игры", {"key Home shift+Right shift+Right ctrl+53"}, L"\\Игры", "D:"},
      {"the Windows key's chords type nothing and select nothing", L"D:\\", {"key super+55 super+38 super+54", "key 54"},
       L"D:\\с", {}},
      {"other Ctrl and Alt chords type nothing", L"D:\\", {"key ctrl+56 alt+55 ctrl+alt+55", "key 54"}, L"D:\\с",
       {}},
  };
  const std::vector<Case> greek = {
      {"the A and B keys type alpha and beta", L"D:\\", {"key 38 56"}, L"D:\\αβ", {}},
      {"Ctrl with the A key selects all", L"D:\\Old", {"key ctrl+38 38"}, L"α", {}},
  };
  const std::vector<Case> polish = {
      {"AltGr with the A key types a-ogonek", L"D:\\", {"key ISO_Level3_Shift+38 38"}, L"D:\\ąa", {}},
  };
  const std::vector<Case> latin = {
      // (No character off the layout here: xdotool types one by remapping a spare key for a
      // moment, and a loaded client can read that key after the mapping went back.)
      {"back on a US keyboard: the keys type Latin letters", L"D:\\", {"key 55 54"}, L"D:\\vc", {}},
      {"and Ctrl+A and Ctrl+V as before", L"D:\\Old", {"key ctrl+a ctrl+c ctrl+v ctrl+v"}, L"D:\\OldD:\\Old",
       "D:\\Old"},
      {"a Super chord types nothing there either", L"D:\\", {"key super+v", "type x"}, L"D:\\x", {}},
  };
  TypeUnderLayouts({
      {{"Russian alone", "-layout ru"}, &cyrillic},
      {{"Russian in use, US beside it", "-layout ru,us"}, &cyrillic},
      {{"Greek", "-layout gr"}, &greek},
      {{"Polish", "-layout pl"}, &polish},
      {{"US", "-layout us"}, &latin},
  });
}

// Keys the input method takes (it opens on Xlib's own, which composes by the locale's
// table): a dead key and the letter after it, and a compose sequence, type one character.
// The keys are sent by keysym through XTest; each is on the layout in use (xdotool finds
// its key), so no key is remapped while the window reads it.
TEST_F(X11WindowTest, DeadKeysAndComposeSequencesTypeTheirCharacter) {
  if (::access("/usr/bin/setxkbmap", X_OK) != 0) GTEST_SKIP() << "setxkbmap is not installed (scripts/setup)";
  const std::vector<LayoutCase> international = {
      {"a dead acute, then e", L"D:\\", {"key dead_acute e"}, L"D:\\\u00e9", {}},
      {"a dead circumflex (with Shift), then a", L"D:\\", {"key dead_circumflex a"}, L"D:\\\u00e2", {}},
      {"a dead diaeresis, then a capital U", L"D:\\", {"key dead_diaeresis U"}, L"D:\\\u00dc", {}},
      {"the compose key, then o and c", L"D:\\", {"key Multi_key o c"}, L"D:\\\u00a9", {}},
      {"letters between them type as they are", L"D:\\", {"key x dead_acute e y"}, L"D:\\x\u00e9y", {}},
  };
  TypeUnderLayouts({{{"US international, the Menu key composing", "-layout us -variant intl -option compose:menu"},
                     &international}});
}

// The layout changes while the window is up: the keys type the new layout's characters,
// its dead keys included, at once. Each key is sent by its keysym, so xdotool presses the
// key that bears it in the layout set now: a window that kept the old layout would read
// another character (the French A key is the US Q key).
TEST_F(X11WindowTest, AfterALayoutChangeTheKeysTypeTheNewLayoutsCharacters) {
  if (::access("/usr/bin/setxkbmap", X_OK) != 0) GTEST_SKIP() << "setxkbmap is not installed (scripts/setup)";
  const std::vector<LayoutCase> us = {{"US letters", L"", {"key a z q w"}, L"azqw", {}}};
  const std::vector<LayoutCase> french = {
      {"French letters on the US Q, W, Z and A keys", L"", {"key a z q w"}, L"azqw", {}},
      {"its own letter and dead circumflex", L"", {"key eacute dead_circumflex e"}, L"\u00e9\u00ea", {}},
  };
  const std::vector<LayoutCase> german = {
      {"German letters on the US Y and Z keys", L"", {"key y z adiaeresis"}, L"yz\u00e4", {}},
      {"its dead acute", L"", {"key dead_acute e"}, L"\u00e9", {}},
  };
  TypeUnderLayouts({
      {{"US", "-layout us"}, &us},
      {{"French", "-layout fr"}, &french},
      {{"German", "-layout de"}, &german},
      {{"US again", "-layout us"}, &us},
  });
}

// With no input method, a key's keysym is its character: every keysym X defines with a
// Unicode character (its "U+" note in the X11 keysym definitions, read here from the
// installed header) gives that character, and keys that type nothing give none.
TEST(X11KeysymTest, EveryKeysymWithACharacterGivesIt) {
  std::ifstream in("/usr/include/X11/keysymdef.h");
  if (!in) GTEST_SKIP() << "no X11 keysym definitions (libx11-dev)";
  size_t checked = 0, legacy = 0;
  std::string line;
  while (std::getline(in, line)) {
    unsigned long keysym = 0;
    unsigned ucs = 0;
    char name[128];
    // "#define XK_Cyrillic_ef 0x06c6  /* U+0444 CYRILLIC SMALL LETTER EF */"
    if (std::sscanf(line.c_str(), "#define XK_%127s 0x%lx /* U+%x", name, &keysym, &ucs) != 3) continue;
    EXPECT_EQ(static_cast<unsigned>(ui::x11::KeysymToUcs(keysym)), ucs) << "XK_" << name;
    ++checked;
    if (keysym > 0xff && keysym < 0x01000000) ++legacy;
  }
  EXPECT_GT(checked, 1000u);
  EXPECT_GT(legacy, 700u);
  // Keypad characters, and keys with none.
  EXPECT_EQ(ui::x11::KeysymToUcs(0xffb7), U'7');        // KP_7
  EXPECT_EQ(ui::x11::KeysymToUcs(0xffae), U'.');        // KP_Decimal
  EXPECT_EQ(ui::x11::KeysymToUcs(0xff80), U' ');        // KP_Space
  for (unsigned long none : {0x0UL, 0x1fUL, 0x7fUL, 0x9fUL, 0x100UL, 0x6a0UL, 0xfe50UL /* dead_grave */,
                             0xff08UL /* BackSpace */, 0xff95UL /* KP_Home */, 0xffe1UL /* Shift_L */,
                             0xffebUL /* Super_L */, 0x0100d800UL /* a surrogate */, 0x01110000UL})
    EXPECT_EQ(ui::x11::KeysymToUcs(none), 0u) << std::hex << none;
}

// A text longer than the field: the view slides to keep the caret in it. After 120
// typed characters the field shows the last ones with the caret after them, Home shows
// the first, End the last again, and without the focus the field shows the start cut
// with an ellipsis. The text is a W, spaces, then nine W: the view tells by its ink
// where it is.
TEST_F(X11WindowTest, TheFolderFieldScrollsToKeepTheCaretInView) {
  const std::string typed = "W" + std::string(110, ' ') + std::string(9, 'W');
  ASSERT_EQ(typed.size(), 120u);
  RunPicker([&](ui::testing::Driver& d, unsigned long id) {
    Sh("xdotool mousemove 0 0");
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(dpy_, id, &attrs));
    const int width = attrs.width;
    const ui::Rect field = d.Get(kPicker, "path_edit")->rect;
    const ui::Rect a = TextArea(field);
    Xdo(id, "key ctrl+a BackSpace");
    Xdo(id, "type '" + typed + "'");
    ASSERT_TRUE(FieldHolds(d, platform::Utf8ToWide(typed))) << FieldText(d);

    auto dark = [&](const std::vector<uint32_t>& shot, int left, int right) {
      return DarkIn(shot, width, left, right, a.top, a.bottom);
    };
    // A caret: a dark column most of the line tall.
    auto caret_at = [&](const std::vector<uint32_t>& shot, int x) { return dark(shot, x, x + 1) >= 10; };
    auto shows_end = [&](const std::vector<uint32_t>& shot) {
      return caret_at(shot, a.right - 1) && dark(shot, a.left, a.left + 120) == 0 &&
             dark(shot, a.right - 100, a.right - 2) > 100;
    };
    auto shows_start = [&](const std::vector<uint32_t>& shot) {
      return caret_at(shot, a.left) && dark(shot, a.left + 1, a.left + 20) > 20 && dark(shot, a.right - 40, a.right) == 0;
    };
    // The rest of the case reads the slid view: without it, the case ends here.
    ASSERT_TRUE(shows_end(GrabUntil(id, width, attrs.height, shows_end)))
        << "the last characters and the caret after them are not in view (the view did not slide)";
    EXPECT_TRUE(ScreenEqualsFrame(d, id, kPicker));
    Xdo(id, "key Home");
    EXPECT_TRUE(shows_start(GrabUntil(id, width, attrs.height, shows_start))) << "Home did not show the start";
    Xdo(id, "key End");
    EXPECT_TRUE(shows_end(GrabUntil(id, width, attrs.height, shows_end))) << "End did not show the end";

    // A click at the left of the slid view lands among the characters shown there.
    Xdo(id, "mousemove " + std::to_string(a.left + 2) + " " + std::to_string((a.top + a.bottom) / 2) + " click 1");
    Xdo(id, "type X");
    std::wstring text;
    for (int i = 0; i < 1200 && (text = d.Get(kPicker, "path_edit")->text).size() < 121; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(text.size(), 121u);
    EXPECT_GT(text.find(L'X'), 40u) << "the click went to the start of the text, not to the view";
    EXPECT_LT(text.find(L'X'), 111u);

    // Without the focus: the start, and an ellipsis at the end.
    Xdo(id, "key End Tab");
    auto unfocused = [&](const std::vector<uint32_t>& shot) {
      return !caret_at(shot, a.right - 1) && dark(shot, a.left, a.left + 20) > 20 && dark(shot, a.right - 30, a.right) > 0;
    };
    EXPECT_TRUE(unfocused(GrabUntil(id, width, attrs.height, unfocused)));
    EXPECT_TRUE(ScreenEqualsFrame(d, id, kPicker));
    Xdo(id, "key Escape", true);
  });
}

// The keyboard focus on a ticked 16 px option box: a ring around the box, leaving the
// box itself as it was.
TEST_F(X11WindowTest, TheFocusRingOfAnOptionBoxIsDrawnAroundIt) {
  auto w = std::make_shared<TestWindow>();
  RunWindow(*w, [&](ui::testing::Driver& d) {
    Sh("xdotool mousemove 0 0");
    const unsigned long id = ShownNativeOf(kMain);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(d.Click(kMain, "authorize_option"));
    ASSERT_TRUE(d.Get(kMain, "authorize_option")->selected);
    ASSERT_TRUE(ScreenEqualsFrame(d, id, kMain));
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(dpy_, id, &attrs));
    const auto before = ScreenPixels(dpy_, id, attrs.width, attrs.height);
    bool reached = false;
    for (int step = 0; step < 12 && !reached; ++step) {
      const std::string was = FocusOf(kMain);
      Xdo(id, "key Tab");
      for (int i = 0; i < 1200 && FocusOf(kMain) == was; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      reached = FocusOf(kMain) == "authorize_option";
    }
    ASSERT_TRUE(reached) << "Tab never reached the agreement option";
    ASSERT_TRUE(ScreenEqualsFrame(d, id, kMain));
    const auto after = ScreenPixels(dpy_, id, attrs.width, attrs.height);
    const ui::Rect box = d.Get(kMain, "authorize_option")->rect;
    ASSERT_EQ(box.width(), 16);
    const ui::Rect around{box.left - 3, box.top - 3, box.right + 3, box.bottom + 3};
    EXPECT_EQ(DifferIn(after, before, attrs.width, box), 0) << "the ring covers the ticked box";
    EXPECT_GT(DifferIn(after, before, attrs.width, around), 20) << "no ring around the box";
    w->Exit();
  });
}

// What the window does as the custom card unfolds or folds: its size, background and card.
void SetUnfolded(const std::shared_ptr<TestWindow>& w, bool unfolded) {
  ui::PostTask([w, unfolded] {
    w->ResizeClient(664, unfolded ? 580 : 480);
    if (auto* card = w->FindControl("main_card"))
      card->SetBkImage(unfolded ? "img/bkg_custom_install.png" : "img/bkg_main.png");
    if (auto* card = w->FindControl("custom_install_card")) card->SetVisible(unfolded);
  });
}

// Whether the window lies wholly inside its parent. A reparenting manager grows the
// window before its frame (openbox does): between the two, the rows past the frame's edge
// are clipped, and a grab there reads the screen beneath, not the window's own pixels.
bool InsideItsParent(Display* g, unsigned long id, const XWindowAttributes& attrs) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(g, id, &root, &parent, &children, &count)) return false;
  if (children) XFree(children);
  if (parent == root) return true;
  XWindowAttributes outer{};
  return XGetWindowAttributes(g, parent, &outer) && attrs.x >= 0 && attrs.y >= 0 &&
         attrs.x + attrs.width <= outer.width && attrs.y + attrs.height <= outer.height;
}

// Folding and unfolding `transitions` times: a grab of the window, at whatever size it has
// then, always shows the renderer's frame for that size; never a blank, a part-drawn
// window or a frame cut at the other size. The kit's clock stands still: a manager that
// answers late (the grabs hold it back) is waited for, not taken as one that refuses.
void FoldUnfoldShowsOnlyPaintedFrames(X11WindowTest& t, int transitions) {
  auto w = std::make_shared<TestWindow>();
  ui::ManualClock clock;
  ui::SetClock(&clock);
  t.RunWindow(*w, [&](ui::testing::Driver& d) {
    Sh("xdotool mousemove 0 0");  // no hot control while the frames are compared
    const unsigned long id = t.ShownNativeOf(kMain);
    ASSERT_NE(id, 0u);
    auto set_size = [&](bool unfolded) { SetUnfolded(w, unfolded); };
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
        if (XGetWindowAttributes(g, id, &attrs) && attrs.map_state == IsViewable && InsideItsParent(g, id, attrs))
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
  ui::SetClock(nullptr);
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

// A window manager of the test's own, on a connection of its own: it holds the root's
// SubstructureRedirect, maps every window asked, grants moves and stacking, and answers a
// request for another size as told: grant it; refuse it as a manager that does not grant
// a request must (a synthetic ConfigureNotify of the geometry unchanged, what a tiling
// manager does with a tiled window); never answer it; or hold it until the test lets it
// go (a grant that comes after the kit stopped waiting).
class OwnWindowManager {
 public:
  enum class Answer { kGrant, kRefuse, kNever, kLate };

  OwnWindowManager() = default;
  OwnWindowManager(const OwnWindowManager&) = delete;
  OwnWindowManager& operator=(const OwnWindowManager&) = delete;
  ~OwnWindowManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }

  // Takes the root's redirection; empty when it runs, else why not.
  std::string Start() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return "the window manager could not open the display";
    const ::Window root = DefaultRootWindow(dpy_);
    XWindowAttributes attrs{};
    // Asked first: a second redirection is an error, which Xlib's handler ends the process
    // on. A manager of an earlier test may still be on its way out.
    for (int i = 0; i < 400; ++i) {
      if (!XGetWindowAttributes(dpy_, root, &attrs)) return "the root could not be read";
      if (!(attrs.all_event_masks & SubstructureRedirectMask)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (attrs.all_event_masks & SubstructureRedirectMask) return "another window manager holds the root";
    XSelectInput(dpy_, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(dpy_, False);
    if (!XGetWindowAttributes(dpy_, root, &attrs) || !(attrs.your_event_mask & SubstructureRedirectMask))
      return "the root's redirection was not given";
    thread_ = std::thread([this] { Loop(); });
    return {};
  }
  void Set(Answer answer) { answer_ = answer; }
  // Grants the requests held so far.
  void Release() { release_ = true; }
  // The sizes asked of it ("664x580"), and the refusals it sent.
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  int refusals() const { return refusals_.load(); }

 private:
  void Grant(const XConfigureRequestEvent& r) {
    XWindowChanges changes{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
    XConfigureWindow(dpy_, r.window, static_cast<unsigned>(r.value_mask), &changes);
  }

  void Refuse(const XConfigureRequestEvent& r, const XWindowAttributes& now) {
    XEvent e{};
    e.xconfigure.type = ConfigureNotify;
    e.xconfigure.event = r.window;
    e.xconfigure.window = r.window;
    e.xconfigure.x = now.x;  // not reparented: the root's coordinates
    e.xconfigure.y = now.y;
    e.xconfigure.width = now.width;
    e.xconfigure.height = now.height;
    e.xconfigure.border_width = now.border_width;
    e.xconfigure.above = 0;
    e.xconfigure.override_redirect = False;
    XSendEvent(dpy_, r.window, False, StructureNotifyMask, &e);
    ++refusals_;
  }

  void Loop() {
    std::vector<XConfigureRequestEvent> held;
    while (!stop_) {
      if (release_.exchange(false)) {
        for (const auto& r : held) Grant(r);
        held.clear();
      }
      if (XPending(dpy_) == 0) {
        XFlush(dpy_);
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        ::poll(&p, 1, 10);
        continue;
      }
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == MapRequest) {
        XMapWindow(dpy_, e.xmaprequest.window);
      } else if (e.type == ConfigureRequest) {
        const XConfigureRequestEvent& r = e.xconfigurerequest;
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(dpy_, r.window, &attrs)) continue;  // gone meanwhile
        const bool resize = ((r.value_mask & CWWidth) && r.width != attrs.width) ||
                            ((r.value_mask & CWHeight) && r.height != attrs.height);
        if (resize) {
          std::lock_guard lock(mu_);
          asked_.push_back(std::to_string(r.width) + "x" + std::to_string(r.height));
        }
        const Answer answer = resize ? answer_.load() : Answer::kGrant;
        if (answer == Answer::kGrant) Grant(r);
        if (answer == Answer::kRefuse) Refuse(r, attrs);
        if (answer == Answer::kLate) held.push_back(r);
      }
      XFlush(dpy_);
    }
  }

  Display* dpy_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false}, release_{false};
  std::atomic<Answer> answer_{Answer::kGrant};
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::atomic<int> refusals_{0};
};

class X11OwnManagerTest : public X11WindowTest, public ::testing::WithParamInterface<OwnWindowManager::Answer> {
 public:
  void SetUp() override {
    X11WindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The kit's wait for an answer passes only as the test moves the clock.
    ui::SetClock(&clock_);
    manager_ = std::make_unique<OwnWindowManager>();
    const std::string why = manager_->Start();
    ASSERT_EQ(why, "");
  }
  void TearDown() override {
    manager_.reset();  // its connection goes, and the root's redirection with it
    X11WindowTest::TearDown();
  }

  // Until the manager has been asked for a size (its `count`th request of it).
  bool ManagerAsked(const std::string& size, long count) {
    for (int i = 0; i < 400; ++i) {
      const auto asked = manager_->Asked();
      if (std::count(asked.begin(), asked.end(), size) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // The window on the screen shows the renderer's frame of the window's state at the size
  // the server holds the window at (the frame cut to it, white beyond it), and that size is
  // `width` x `height`; within `bound`. Else why not.
  std::string ShowsItsFrameAt(ui::testing::Driver& d, unsigned long id, int width, int height,
                              std::chrono::milliseconds bound, const char* grab_png = nullptr) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    std::string why = "nothing read";
    do {
      int frame_w = 0, frame_h = 0;
      const auto frame = Frame(d, kMain, &frame_w, &frame_h);
      XWindowAttributes attrs{};
      if (!frame.empty() && XGetWindowAttributes(dpy_, id, &attrs)) {
        const auto shot = ScreenPixels(dpy_, id, attrs.width, attrs.height);
        long differ = 0;
        for (int y = 0; y < attrs.height && !shot.empty(); ++y)
          for (int x = 0; x < attrs.width; ++x) {
            const uint32_t want = x < frame_w && y < frame_h ? frame[size_t(y) * frame_w + x] : 0xffffffu;
            if (shot[size_t(y) * attrs.width + x] != want) ++differ;
          }
        if (!shot.empty() && differ == 0 && attrs.width == width && attrs.height == height) {
          if (grab_png) WritePng(shot, attrs.width, attrs.height, Artifacts() / grab_png);
          return {};
        }
        why = "the window is " + std::to_string(attrs.width) + "x" + std::to_string(attrs.height) + " (" +
              std::to_string(width) + "x" + std::to_string(height) + " wanted), the renderer's frame " +
              std::to_string(frame_w) + "x" + std::to_string(frame_h) + ", " +
              (shot.empty() ? std::string("no grab") : std::to_string(differ) + " pixels differ");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    } while (std::chrono::steady_clock::now() < give_up);
    return why;
  }

  static void WritePng(const std::vector<uint32_t>& pixels, int width, int height, const std::filesystem::path& to) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < height; ++y)
      std::copy_n(pixels.begin() + ptrdiff_t(y) * width, width, reinterpret_cast<uint32_t*>(data + y * stride));
    cairo_surface_mark_dirty(s);
    cairo_surface_write_to_png(s, to.c_str());
    cairo_surface_destroy(s);
  }

  ui::ManualClock clock_;
  std::unique_ptr<OwnWindowManager> manager_;
};

// Whatever the manager answers the custom card's unfold and fold (grant, refuse, silence,
// a grant after the kit stopped waiting), the window goes on drawing: after each step
// every click on the agreement box reaches the screen, at the size the server holds the
// window at; and a later unfold that the manager grants shows whole.
TEST_P(X11OwnManagerTest, EveryClickReachesTheScreenWhateverTheManagerAnswersASize) {
  using Answer = OwnWindowManager::Answer;
  const Answer answer = GetParam();
  const bool silent = answer == Answer::kNever || answer == Answer::kLate;
  // A frame reaches the screen in milliseconds; seconds are the hang bound.
  constexpr auto kBound = std::chrono::seconds(8);
  // Longer than the kit waits for an answer.
  constexpr int64_t kSilenceMs = 5000;
  auto w = std::make_shared<TestWindow>();
  RunWindow(*w, [&](ui::testing::Driver& d) {
    [&] {
      const unsigned long id = ShownNativeOf(kMain);
      ASSERT_NE(id, 0u);
      Sh("xdotool mousemove 0 0");
      ASSERT_EQ(ShowsItsFrameAt(d, id, 664, 480, kBound), "") << "the first frame";
      auto clicks = [&](const std::string& when) {
        for (int i = 1; i <= 3; ++i) {
          const bool before = d.Get(kMain, "authorize_option")->selected;
          Xdo(id, "mousemove " + std::to_string(kAuthorizeX) + " " + std::to_string(kAuthorizeY) + " click 1");
          bool flipped = false;
          for (auto give_up = std::chrono::steady_clock::now() + kBound;
               !flipped && std::chrono::steady_clock::now() < give_up;) {
            flipped = d.Get(kMain, "authorize_option")->selected != before;
            if (!flipped) std::this_thread::sleep_for(std::chrono::milliseconds(25));
          }
          ASSERT_TRUE(flipped) << "click " << i << " " << when << " did not reach the agreement box";
          XWindowAttributes attrs{};
          XGetWindowAttributes(dpy_, id, &attrs);
          ASSERT_EQ(ShowsItsFrameAt(d, id, attrs.width, attrs.height, kBound), "")
              << "click " << i << " " << when << " did not reach the screen";
        }
      };
      // One size asked: the screen at `held` while the manager is silent past the kit's
      // wait, then at `granted` once the manager answers; clicks at each.
      auto step = [&](bool unfolded, const char* what, long nth_ask) {
        const std::string size = unfolded ? "664x580" : "664x480";
        SetUnfolded(w, unfolded);
        if (answer == Answer::kGrant) {
          ASSERT_EQ(ShowsItsFrameAt(d, id, 664, unfolded ? 580 : 480, kBound), "") << "after the " << what;
          clicks(std::string("after the ") + what);
          return;
        }
        XWindowAttributes attrs{};
        XGetWindowAttributes(dpy_, id, &attrs);
        const int before = attrs.height;
        if (before != (unfolded ? 580 : 480)) {
          ASSERT_TRUE(ManagerAsked(size, nth_ask)) << "the kit did not ask the manager for " << size;
          if (silent) {
            ASSERT_TRUE(d.Advance(kSilenceMs));
          }
        }
        // What the window shows then, to look at: the unfold refused, and the fold unanswered
        // while the window is still unfolded.
        const char* png = answer == Answer::kRefuse && unfolded    ? "refused_unfold.png"
                          : answer == Answer::kLate && !unfolded ? "unanswered_fold.png"
                                                                  : nullptr;
        ASSERT_EQ(ShowsItsFrameAt(d, id, 664, before, kBound, png), "")
            << "after the " << what << ", " << (silent ? "unanswered" : "refused");
        clicks(std::string("after the ") + what + ", " + (silent ? "unanswered" : "refused"));
        if (HasFatalFailure() || answer != Answer::kLate) return;
        manager_->Release();
        ASSERT_EQ(ShowsItsFrameAt(d, id, 664, unfolded ? 580 : 480, kBound), "")
            << "after the " << what << ", granted late";
        clicks(std::string("after the ") + what + ", granted late");
      };

      manager_->Set(answer);
      step(true, "unfold", 1);
      if (HasFatalFailure()) return;
      step(false, "fold", 1);
      if (HasFatalFailure()) return;

      // Later sizes go on as before: the same unfold granted shows whole.
      manager_->Set(Answer::kGrant);
      SetUnfolded(w, true);
      ASSERT_EQ(ShowsItsFrameAt(d, id, 664, 580, kBound), "") << "after an unfold the manager granted";
      clicks("after the granted unfold");
      if (answer == Answer::kRefuse) {
        EXPECT_GE(manager_->refusals(), 1);
      }
    }();
    w->Exit();
  });
}

const char* NameOf(OwnWindowManager::Answer answer) {
  switch (answer) {
    case OwnWindowManager::Answer::kGrant:
      return "Grant";
    case OwnWindowManager::Answer::kRefuse:
      return "Refuse";
    case OwnWindowManager::Answer::kNever:
      return "NeverAnswer";
    case OwnWindowManager::Answer::kLate:
      return "GrantLate";
  }
  return "?";
}
void PrintTo(OwnWindowManager::Answer answer, std::ostream* out) { *out << NameOf(answer); }

INSTANTIATE_TEST_SUITE_P(Answers, X11OwnManagerTest,
                         ::testing::Values(OwnWindowManager::Answer::kGrant, OwnWindowManager::Answer::kRefuse,
                                           OwnWindowManager::Answer::kNever, OwnWindowManager::Answer::kLate),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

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

// A picture on disk whose 118 zTXt chunks inflate to 8 MiB each (tests/ui/make_fixtures.py),
// shown as the carousel shows its pictures: it reaches the screen, drawn without them.
TEST_F(X11WindowTest, APictureWithCompressedTextChunksReachesTheScreen) {
  const auto host = machine.root() / "drive_c" / "pics";
  std::filesystem::create_directories(host);
  std::filesystem::copy_file(std::filesystem::path(UI_FIXTURES) / "pictures" / "large.png", host / "large.png");
  auto w = std::make_shared<TestWindow>();
  RunWindow(*w, [&](ui::testing::Driver& d) {
    Sh("xdotool mousemove 0 0");
    const unsigned long id = ShownNativeOf(kMain);
    ASSERT_NE(id, 0u);
    ui::PostTask([&] { w->FindControl("display_card")->SetBkImage("C:\\pics\\large.png"); });
    ASSERT_TRUE(d.Idle());
    ASSERT_EQ(d.Get(kMain, "display_card")->bkimage, "C:\\pics\\large.png");
    ASSERT_TRUE(ScreenEqualsFrame(d, id, kMain));
    // Left of the logo, below the title bar: the picture's one colour, stretched.
    const ui::Rect card = d.Get(kMain, "display_card")->rect;
    const auto shot = ScreenPixels(dpy_, id, card.right, card.bottom);
    ASSERT_FALSE(shot.empty());
    EXPECT_EQ(shot[size_t(card.bottom - 20) * card.right + card.left + 20], 0x204060u);
    w->Exit();
  });
}

// The full window, with the names of the controls clicked (by a pointer or a key).
class ClickedWindow : public TestWindow {
 public:
  void OnNotify(ui::Notification& n) override {
    if (n.type == "click" && n.sender) {
      std::lock_guard lock(mu_);
      clicked_.push_back(n.sender->name());
    }
    TestWindow::OnNotify(n);
  }
  std::vector<std::string> Clicked() {
    std::lock_guard lock(mu_);
    return clicked_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> clicked_;
};

// The Windows key's chords belong to the desktop: with an option, a button or the folder
// field focused, Super with Space, Return, Enter, Escape or Tab ticks, presses, moves and
// types nothing. The plain key sent after them shows they were all read (the events come
// in order) and that the focus was where the chords went.
TEST_F(X11WindowTest, SuperChordsDoNothingOnTheFocusedControl) {
  const std::string chords = "key super+space super+Return super+KP_Enter super+Escape super+Tab";
  auto w = std::make_shared<ClickedWindow>();
  RunWindow(*w, [&](ui::testing::Driver& d) {
    const unsigned long id = ShownNativeOf(kMain);
    ASSERT_NE(id, 0u);
    struct Case {
      const char* control;
      const char* key;  // the plain key that clicks it
    };
    for (const Case& c : {Case{"authorize_option", "space"}, Case{"install_btn", "Return"}}) {
      SCOPED_TRACE(c.control);
      // The install button takes a click once the agreement is ticked.
      if (!d.Get(kMain, "authorize_option")->selected) {
        ASSERT_TRUE(d.Click(kMain, "authorize_option"));
      }
      ASSERT_TRUE(d.Get(kMain, "install_btn")->enabled);
      for (int step = 0; step < 16 && FocusOf(kMain) != c.control; ++step) {
        const std::string was = FocusOf(kMain);
        Xdo(id, "key Tab");
        for (int i = 0; i < 200 && FocusOf(kMain) == was; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      ASSERT_EQ(FocusOf(kMain), c.control);
      const bool ticked = d.Get(kMain, "authorize_option")->selected;
      const size_t clicks = w->Clicked().size();
      Xdo(id, chords);
      Xdo(id, std::string("key ") + c.key);
      for (int i = 0; i < 400 && w->Clicked().size() == clicks; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      ASSERT_TRUE(d.Idle());
      const auto clicked = w->Clicked();
      EXPECT_EQ(clicked.size(), clicks + 1) << "only the plain key clicks";
      EXPECT_EQ(clicked.empty() ? "" : clicked.back(), c.control);
      EXPECT_EQ(FocusOf(kMain), c.control);
      EXPECT_EQ(d.Get(kMain, "authorize_option")->selected, std::string(c.control) == "authorize_option" ? !ticked : ticked);
      EXPECT_TRUE(d.GetWindow(kMain)->visible);
      EXPECT_FALSE(platform::FindWindowW(kBox, nullptr)) << "a chord opened the quit box";
    }
    w->Exit();
  });
  // The field: Return there presses the box's OK button, and Escape its cancel button.
  RunPicker([&](ui::testing::Driver& d, unsigned long id) {
    ASSERT_EQ(FocusOf(kPicker), "path_edit");
    ASSERT_TRUE(d.SetText(kPicker, "path_edit", L"D:\\Old"));
    ASSERT_TRUE(d.Idle());
    Xdo(id, "key End");
    Xdo(id, chords);
    Xdo(id, "type x");
    // A chord that pressed one of the box's buttons closed it, and its loop no longer runs
    // to answer the driver: that is seen first.
    ui::testing::Driver quick(std::chrono::seconds(5));
    bool open = true, holds = false;
    for (int i = 0; i < 1200 && open && !holds; ++i) {
      open = platform::FindWindowW(kPicker, nullptr) != nullptr;
      const auto field = open ? quick.Get(kPicker, "path_edit") : std::nullopt;
      holds = field && field->text == L"D:\\Oldx";
      if (!holds) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(open) << "a chord closed the box";
    EXPECT_TRUE(holds) << "the field holds: " << FieldText(d);
    EXPECT_EQ(FocusOf(kPicker), "path_edit");
    Xdo(id, "key Escape", true);
  });
}

// The Windows key, whatever the layout makes of it (Super, or Hyper or Meta as
// `altwin:hyper_win` and `altwin:meta_win` remap it, each on Mod4), and Alt, left and
// right: their chords are the desktop's and the system's. On the agreement option, the
// install button and the folder field, none ticks, presses, moves the focus, closes the
// box, edits or types; the plain key sent after them acts once, which shows the chords
// were all read (the events come in order). The keys go through XTest by keycode (the
// server's evdev codes: 133 and 134 the Windows keys, 64 and 108 Alt), so the server's
// layout says what they are, as a keyboard's.
TEST_F(X11WindowTest, WindowsKeyAndAltChordsDoNothingUnderEveryLayout) {
  if (::access("/usr/bin/setxkbmap", X_OK) != 0) GTEST_SKIP() << "setxkbmap is not installed (scripts/setup)";
  struct Restore {
    ~Restore() { Sh("setxkbmap -option '' -layout us", true); }
  } restore;
  const Layout layouts[] = {
      {"the Windows key as Super", "-layout us"},
      {"the Windows key as Hyper", "-layout us -option altwin:hyper_win"},
      {"the Windows key as Meta", "-layout us -option altwin:meta_win"},
  };
  struct Modifier {
    const char* what;
    const char* code;
  };
  const Modifier modifiers[] = {{"left Windows key", "133"}, {"right Windows key", "134"}, {"left Alt", "64"},
                                {"right Alt", "108"}};
  // The keys each modifier goes with: what a control acts on, alone.
  auto chords = [](const Modifier& m, std::initializer_list<const char*> keys) {
    std::string out = "xdotool key";
    for (const char* k : keys) out += std::string(" ") + m.code + "+" + k;
    return out;
  };
  auto w = std::make_shared<ClickedWindow>();
  RunWindow(*w, [&](ui::testing::Driver& d) {
    const unsigned long id = ShownNativeOf(kMain);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(KeysGoTo(id));
    struct Case {
      const char* control;
      const char* key;  // the plain key that clicks it
    };
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(layout.what);
      Sh(std::string("setxkbmap -option '' ") + layout.setxkbmap);
      for (const Case& c : {Case{"authorize_option", "space"}, Case{"install_btn", "Return"}}) {
        SCOPED_TRACE(c.control);
        // The install button takes a click once the agreement is ticked.
        if (!d.Get(kMain, "authorize_option")->selected) {
          ASSERT_TRUE(d.Click(kMain, "authorize_option"));
        }
        ASSERT_TRUE(d.Get(kMain, "install_btn")->enabled);
        for (int step = 0; step < 16 && FocusOf(kMain) != c.control; ++step) {
          const std::string was = FocusOf(kMain);
          Sh("xdotool key Tab");
          for (int i = 0; i < 200 && FocusOf(kMain) == was; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_EQ(FocusOf(kMain), c.control);
        for (const Modifier& m : modifiers) {
          SCOPED_TRACE(m.what);
          const bool ticked = d.Get(kMain, "authorize_option")->selected;
          const size_t clicks = w->Clicked().size();
          Sh(chords(m, {"space", "Return", "KP_Enter", "Escape", "Tab", "v"}));
          Sh(std::string("xdotool key ") + c.key);
          for (int i = 0; i < 400 && w->Clicked().size() == clicks; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
          ASSERT_TRUE(d.Idle());
          const auto clicked = w->Clicked();
          EXPECT_EQ(clicked.size(), clicks + 1) << "only the plain key clicks";
          EXPECT_EQ(clicked.empty() ? "" : clicked.back(), c.control);
          ASSERT_EQ(FocusOf(kMain), c.control);
          EXPECT_EQ(d.Get(kMain, "authorize_option")->selected,
                    std::string(c.control) == "authorize_option" ? !ticked : ticked);
          ASSERT_TRUE(d.GetWindow(kMain)->visible);
          ASSERT_FALSE(platform::FindWindowW(kBox, nullptr)) << "a chord opened the quit box";
        }
      }
    }
    w->Exit();
  });
  // The field: Return there presses the box's OK button, Escape its cancel button.
  RunPicker([&](ui::testing::Driver& d, unsigned long id) {
    ASSERT_TRUE(KeysGoTo(id));
    ASSERT_EQ(FocusOf(kPicker), "path_edit");
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(layout.what);
      Sh(std::string("setxkbmap -option '' ") + layout.setxkbmap);
      for (const Modifier& m : modifiers) {
        SCOPED_TRACE(m.what);
        ASSERT_TRUE(d.SetText(kPicker, "path_edit", L"D:\\Old"));
        ASSERT_TRUE(d.Idle());
        Sh("xdotool key End");
        Sh(chords(m, {"space", "Return", "KP_Enter", "Escape", "Tab", "v", "a", "BackSpace", "Delete", "Left",
                      "Home"}));
        Sh("xdotool key x");
        // A chord that pressed one of the box's buttons closed it, and its loop no longer
        // runs to answer the driver: that is seen first.
        ui::testing::Driver quick(std::chrono::seconds(5));
        bool open = true, holds = false;
        for (int i = 0; i < 1200 && open && !holds; ++i) {
          open = platform::FindWindowW(kPicker, nullptr) != nullptr;
          const auto field = open ? quick.Get(kPicker, "path_edit") : std::nullopt;
          holds = field && field->text == L"D:\\Oldx";
          if (!holds) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_TRUE(open) << "a chord closed the box";
        ASSERT_TRUE(holds) << "the field holds: " << FieldText(d);
        ASSERT_EQ(FocusOf(kPicker), "path_edit");
      }
    }
    Xdo(id, "key Escape", true);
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

// A road that opens a box after the display is lost (its failure message): nobody can
// answer the box, so the road ends with its code at once, the loss said once.
TEST(X11DisplayTest, ABoxOpenedAfterTheDisplayIsLostEndsTheRoadWithItsCode) {
  testing_support::Xvfb server;
  if (server.display().empty()) GTEST_SKIP() << "no X server: " << server.why();
  testing_support::TempDir work;
  const auto err = work.path() / "stderr.txt";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t probe = ::fork();
  if (probe == 0) {
    ::dup2(out[1], 1);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (e >= 0) ::dup2(e, 2);
    ::setenv("DISPLAY", server.display().c_str(), 1);
    ::unsetenv("VELMORO_UI_HEADLESS");
    ::unsetenv("VELMORO_UI_SCRIPT");
    ::execl(X11_LOST_BOX_PROBE, X11_LOST_BOX_PROBE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  pollfd p{out[0], POLLIN, 0};
  while (said.find('\n') == std::string::npos && ::poll(&p, 1, 60000) > 0) {
    char c;
    if (::read(out[0], &c, 1) != 1) break;
    said += c;
  }
  ::close(out[0]);
  const bool shown = said == "shown\n";
  if (shown) server.Kill();
  // The wait it must not do would last for ever; a generous bound finds it.
  const std::optional<int> code = testing_support::WaitExitWithin(probe, std::chrono::seconds(30));
  std::ifstream in(err);
  const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_TRUE(shown) << "the first box did not show: " << said << "\n" << log;
  ASSERT_TRUE(code) << "the box opened after the loss waited for an answer\n" << log;
  EXPECT_EQ(*code, 102) << log;
  size_t losses = 0;
  for (size_t at = log.find("display lost"); at != std::string::npos; at = log.find("display lost", at + 1)) ++losses;
  EXPECT_EQ(losses, 1u) << log;
}

// VELMORO_UI_HEADLESS keeps the windows off a reachable display only when it is "1"; any
// other value counts as unset.
TEST(X11DisplayTest, OnlyHeadlessOneKeepsTheWindowsOffTheDisplay) {
  testing_support::Xvfb server;
  if (server.display().empty()) GTEST_SKIP() << "no X server: " << server.why();
  struct Case {
    const char* headless;  // null: unset
    bool shows;
  };
  const Case cases[] = {{"1", false}, {"0", true}, {"", true}, {"yes", true}, {"true", true}, {nullptr, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headless ? std::string("VELMORO_UI_HEADLESS=") + c.headless : "VELMORO_UI_HEADLESS unset");
    const pid_t probe = ::fork();
    if (probe == 0) {
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::setenv("DISPLAY", server.display().c_str(), 1);
      if (c.headless) {
        ::setenv("VELMORO_UI_HEADLESS", c.headless, 1);
      } else {
        ::unsetenv("VELMORO_UI_HEADLESS");
      }
      ::execl(X11_PROBE, X11_PROBE, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::optional<int> code = testing_support::WaitExitWithin(probe, std::chrono::seconds(30));
    ASSERT_TRUE(code) << "the probe did not end";
    EXPECT_EQ(*code, c.shows ? 0 : 1)
        << (c.shows ? "the windows were kept off a reachable display" : "the windows were not kept off the display");
  }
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
  const std::optional<int> code = testing_support::WaitExitWithin(probe, std::chrono::seconds(20));
  if (server > 0) {
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
  }
  ASSERT_TRUE(trying) << "the probe did not start";
  ASSERT_TRUE(code) << "the probe did not end";
  EXPECT_EQ(*code, 0) << "the kit gave up on a display that came up within 2 s";
}

}  // namespace
}  // namespace windows_test
