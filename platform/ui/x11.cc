#include "platform/ui/x11.h"

// Before anything that brings Xlib, whose macros (Status, Bool, None) they would meet.
#include "platform/clipboard.h"
#include "platform/clipboard_host.h"
#include "platform/codepage.h"
#include "platform/host_path.h"
#include "platform/machine.h"

#include <cairo-xlib.h>
#include <cairo.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "platform/ui/keysym_text.h"
#include "platform/ui/render.h"
#include "platform/ui/skin.h"
#include "platform/ui/window.h"
#include "platform/win.h"

// Xlib last: its macros (None, Bool, Status, ...) would clash with the kit's names.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/keysym.h>

namespace ui::x11 {
namespace {

using XWindow = ::Window;

Display* g_dpy = nullptr;
// The connection broke (server gone): Xlib must not be used again. UI thread.
bool g_lost = false;
bool g_lost_taken = false;
int g_wake_read = -1;
std::atomic<int> g_wake_write{-1};

struct Atoms {
  Atom wm_protocols, wm_delete, net_wm_pid, net_wm_name, utf8, net_wm_icon, motif_hints, net_active, net_state,
      net_state_modal, net_type, net_type_dialog, net_type_normal, clipboard, targets, paste;
} g_atoms;

// The desktop's CLIPBOARD as this process fills it: owned through a window of its own
// that is never shown, so a copy outlives the box it was made in (as a Windows copy
// does). The text (UTF-8) is served while the ownership lasts.
::Window g_clip_window = 0;
std::optional<std::string> g_clip_text;

// Typed text comes through the X input method, which knows every layout and the
// desktop's composing input methods; each window has its input context. Xlib closes the
// method and its contexts itself when a method's server goes away (OnInputMethodGone);
// the keys' own characters are typed then.
XIM g_im = nullptr;
std::map<::Window, XIC> g_ics;

struct Native {
  XWindow id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  int icon = 0;
  bool mapped = false, iconic = false;
  bool dragging = false;
  int drag_root_x = 0, drag_root_y = 0, drag_x = 0, drag_y = 0;
  // The frame on the screen, kept on the server for Expose; also the window's background,
  // so the server itself fills what a resize uncovers.
  Pixmap frame = 0;
  int frame_width = 0, frame_height = 0;
  // The window's size the frame was drawn at, its top-left part. A window manager may hold
  // the window at another size than the one asked: the window then shows the drawing cut
  // to that size, and where the window is larger the frame is too, white beyond the drawing.
  int drawn_width = 0, drawn_height = 0;
  // The frame of a size asked of the server and not yet answered; it becomes the frame on
  // the screen with the server's next report of a size, whatever size that is.
  Pixmap next = 0;
  int next_width = 0, next_height = 0;
  // The first request that a report can answer, and when silence counts as a refusal
  // (on the kit's clock, which tests move by hand).
  unsigned long ask_serial = 0;
  int64_t ask_deadline = 0;
  // The window changed while that size was in flight: painted whole once it lands.
  bool repaint = false;
  // The size the server last reported.
  int server_width = 0, server_height = 0;
  // The client-side drawing, kept between frames; made anew only for a new size.
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shared = false;
  bool shm_busy = false;  // the server may still read the last shared upload
  cairo_surface_t* canvas = nullptr;
};

std::map<const Window*, Native>& Natives() {
  static auto* natives = new std::map<const Window*, Native>();
  return *natives;
}

int IgnoreErrors(Display*, XErrorEvent* e) {
  // Races with the window manager (focus on a window being mapped, a window already
  // gone) are expected; they must not end the process as Xlib's default would.
  char text[128] = {};
  XGetErrorText(e->display, e->error_code, text, sizeof text);
  Log("x11: ignored error: " + std::string(text) + " (request " + std::to_string(e->request_code) + ")");
  return 0;
}

// Xlib's default ends the process with exit(1) under running threads, and returning
// from the handler leaves the display locked for the next call. So the broken call is
// left by an exception through Xlib's (and cairo's) frames, caught where the kit called
// in (Guarded); the loop then closes the windows and Xlib is never entered again.
struct ConnectionBroken {};

int OnIoError(Display*) {
  g_lost = true;
  throw ConnectionBroken{};
}
void OnIoErrorExit(Display*, void*) { g_lost = true; }

template <class F>
void Guarded(F&& f) {
  if (g_lost) return;
  try {
    f();
  } catch (const ConnectionBroken&) {
  }
}

// Xlib, cairo and the kit's painting only (no code of the kit's users): what a call left
// by the exception had allocated is abandoned with the connection, not leaked by the kit.
template <class F>
void GuardedXlib(F&& f) {
#if defined(__SANITIZE_ADDRESS__)
  struct Ignore {
    Ignore() { __lsan_disable(); }
    ~Ignore() { __lsan_enable(); }
  } ignore;
#endif
  Guarded(f);
}

void OnInputMethodGone(XIM, XPointer, XPointer) {
  g_im = nullptr;
  g_ics.clear();
}

// Xlib takes an input method's text encoding from LC_CTYPE as it is when the method
// opens, and the process runs in the C locale, whose encoding holds nothing past ASCII.
// So the method opens under a UTF-8 LC_CTYPE (the user's own where it is UTF-8, which a
// method's server may ask for), and the process's locale is put back at once: the method
// keeps the encoding it opened with.
void OpenInputMethod() {
  struct PutBack {
    std::string saved;
    ~PutBack() { std::setlocale(LC_CTYPE, saved.c_str()); }
  };
  {
    const char* now = std::setlocale(LC_CTYPE, nullptr);
    // Also when the connection breaks in the middle (the exception of OnIoError).
    const PutBack put_back{now ? now : "C"};
    bool utf8 = false;
    for (const char* name : {"", "C.UTF-8", "C.utf8"}) {
      if (std::setlocale(LC_CTYPE, name) && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0 && XSupportsLocale()) {
        utf8 = true;
        break;
      }
    }
    if (utf8) {
      // The method XMODIFIERS names; where none answers, Xlib's own (dead keys, compose).
      if (XSetLocaleModifiers("")) g_im = XOpenIM(g_dpy, nullptr, nullptr, nullptr);
      if (!g_im && XSetLocaleModifiers("@im=none")) g_im = XOpenIM(g_dpy, nullptr, nullptr, nullptr);
    }
  }
  if (!g_im) {
    Log("x11: no input method opened: keys type their own characters");
    return;
  }
  XIMStyles* styles = nullptr;
  bool plain = false;
  if (!XGetIMValues(g_im, XNQueryInputStyle, &styles, nullptr) && styles) {
    for (unsigned i = 0; i < styles->count_styles; ++i)
      plain = plain || styles->supported_styles[i] == (XIMPreeditNothing | XIMStatusNothing);
    XFree(styles);
  }
  if (!plain) {
    Log("x11: the input method offers no plain input style: keys type their own characters");
    XCloseIM(std::exchange(g_im, nullptr));
    return;
  }
  XIMCallback gone{nullptr, OnInputMethodGone};
  XSetIMValues(g_im, XNDestroyCallback, &gone, nullptr);
}

// The window's input context, with the events its method needs (and the focus changes
// that tell the method where the keyboard is).
void AttachInputContext(XWindow id, long event_mask) {
  long wanted = 0;
  if (g_im) {
    if (XIC ic = XCreateIC(g_im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, id,
                           XNFocusWindow, id, nullptr)) {
      g_ics[id] = ic;
      XGetICValues(ic, XNFilterEvents, &wanted, nullptr);
    }
  }
  XSelectInput(g_dpy, id, event_mask | wanted | FocusChangeMask);
}

void DetachInputContext(XWindow id) {
  auto it = g_ics.find(id);
  if (it == g_ics.end()) return;
  if (g_im) XDestroyIC(it->second);
  g_ics.erase(it);
}

bool Open() {
  if (ui::HeadlessAsked()) return false;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  // A server started just before may not accept connections yet.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!(g_dpy = XOpenDisplay(nullptr)) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!g_dpy) return false;
  XSetErrorHandler(IgnoreErrors);
  XSetIOErrorHandler(OnIoError);
  XSetIOErrorExitHandler(g_dpy, OnIoErrorExit, nullptr);
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    XCloseDisplay(g_dpy);
    g_dpy = nullptr;
    return false;
  }
  ::fcntl(ConnectionNumber(g_dpy), F_SETFD, FD_CLOEXEC);
  g_wake_read = fds[0];
  g_wake_write.store(fds[1]);
  auto atom = [](const char* name) { return XInternAtom(g_dpy, name, False); };
  g_atoms = {atom("WM_PROTOCOLS"),
             atom("WM_DELETE_WINDOW"),
             atom("_NET_WM_PID"),
             atom("_NET_WM_NAME"),
             atom("UTF8_STRING"),
             atom("_NET_WM_ICON"),
             atom("_MOTIF_WM_HINTS"),
             atom("_NET_ACTIVE_WINDOW"),
             atom("_NET_WM_STATE"),
             atom("_NET_WM_STATE_MODAL"),
             atom("_NET_WM_WINDOW_TYPE"),
             atom("_NET_WM_WINDOW_TYPE_DIALOG"),
             atom("_NET_WM_WINDOW_TYPE_NORMAL"),
             atom("CLIPBOARD"),
             atom("TARGETS"),
             atom("VELMORO_PASTE")};
  // A display lost here leaves the keys to type their own characters; the loss itself is
  // found by the next call.
  GuardedXlib(OpenInputMethod);
  return true;
}

Native* NativeOf(const Window& w) {
  auto it = Natives().find(&w);
  return it == Natives().end() ? nullptr : &it->second;
}

Window* WindowOf(XWindow id) {
  for (auto& [w, n] : Natives())
    if (n.id == id) return const_cast<Window*>(w);
  return nullptr;
}

// _NET_WM_ICON wants width, height, then non-premultiplied ARGB pixels, each a CARDINAL.
void SetIconProperty(XWindow id, int resource_id) {
  cairo_surface_t* img = internal::DecodePng(platform::FindResourceData(L"ICON", resource_id), 256);
  if (!img) return;
  if (cairo_image_surface_get_format(img) == CAIRO_FORMAT_ARGB32) {
    cairo_surface_flush(img);
    const int w = cairo_image_surface_get_width(img), h = cairo_image_surface_get_height(img);
    const int stride = cairo_image_surface_get_stride(img);
    const unsigned char* data = cairo_image_surface_get_data(img);
    std::vector<unsigned long> prop{static_cast<unsigned long>(w), static_cast<unsigned long>(h)};
    for (int y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
      for (int x = 0; x < w; ++x) {
        const uint32_t p = row[x];
        const uint32_t a = p >> 24;
        auto un = [a](uint32_t c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
        prop.push_back(a << 24 | un((p >> 16) & 0xff) << 16 | un((p >> 8) & 0xff) << 8 | un(p & 0xff));
      }
    }
    XChangeProperty(g_dpy, id, g_atoms.net_wm_icon, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(prop.data()), static_cast<int>(prop.size()));
  }
  cairo_surface_destroy(img);
}

void SetFixedSize(XWindow id, int x, int y, int width, int height) {
  XSizeHints* hints = XAllocSizeHints();
  hints->flags = USPosition | PPosition | PSize | PMinSize | PMaxSize;
  hints->x = x;
  hints->y = y;
  hints->width = hints->min_width = hints->max_width = width;
  hints->height = hints->min_height = hints->max_height = height;
  XSetWMNormalHints(g_dpy, id, hints);
  XFree(hints);
}

void CreateNative(Window& w, Native& n) {
  const int screen = DefaultScreen(g_dpy);
  n.width = std::max(1, w.client_width());
  n.height = std::max(1, w.client_height());
  n.x = w.x();
  n.y = w.y();
  n.server_width = n.width;
  n.server_height = n.height;
  XSetWindowAttributes attrs{};
  // No background: the server never paints the window itself (a white flash at each
  // size change); only the painter's frames reach it.
  attrs.background_pixmap = None;
  // A resize repaints the whole window from its background, which is the frame for
  // the new size by then.
  attrs.bit_gravity = ForgetGravity;
  attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                     StructureNotifyMask | LeaveWindowMask;
  n.id = XCreateWindow(g_dpy, RootWindow(g_dpy, screen), n.x, n.y, n.width, n.height, 0, CopyFromParent,
                       InputOutput, CopyFromParent, CWBackPixmap | CWBitGravity | CWEventMask, &attrs);
  AttachInputContext(n.id, attrs.event_mask);

  const std::string cls = platform::WideToUtf8(w.GetWindowClassName());
  XClassHint class_hint{const_cast<char*>(cls.c_str()), const_cast<char*>(cls.c_str())};
  XSetClassHint(g_dpy, n.id, &class_hint);

  const std::string title = platform::WideToUtf8(w.title());
  // WM_NAME is Latin-1 (STRING) where the title allows, else compound text; readers that
  // know _NET_WM_NAME take the UTF-8 one.
  char* titles[] = {const_cast<char*>(title.c_str())};
  XTextProperty name{};
  if (Xutf8TextListToTextProperty(g_dpy, titles, 1, XStdICCTextStyle, &name) >= 0) {
    XSetWMName(g_dpy, n.id, &name);
    XFree(name.value);
  }
  XChangeProperty(g_dpy, n.id, g_atoms.net_wm_name, g_atoms.utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));

  const unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(g_dpy, n.id, g_atoms.net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  Atom protocols[] = {g_atoms.wm_delete};
  XSetWMProtocols(g_dpy, n.id, protocols, 1);

  XWMHints* wm_hints = XAllocWMHints();
  wm_hints->flags = InputHint | StateHint;
  wm_hints->input = True;
  wm_hints->initial_state = NormalState;
  XSetWMHints(g_dpy, n.id, wm_hints);
  XFree(wm_hints);
  SetFixedSize(n.id, n.x, n.y, n.width, n.height);

  // A skin with a caption area draws its own title bar: no decorations from the
  // window manager.
  if (w.skin_attributes().count("caption")) {
    const unsigned long motif[5] = {2 /* decorations */, 0, 0, 0, 0};
    XChangeProperty(g_dpy, n.id, g_atoms.motif_hints, g_atoms.motif_hints, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(motif), 5);
  }

  const Window* parent = FromHandle(w.parent());
  const Native* owner = parent ? NativeOf(*parent) : nullptr;
  const bool owned = owner && owner->id;
  if (owned) {
    XSetTransientForHint(g_dpy, n.id, owner->id);
    XChangeProperty(g_dpy, n.id, g_atoms.net_state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&g_atoms.net_state_modal), 1);
  }
  const Atom type = owned ? g_atoms.net_type_dialog : g_atoms.net_type_normal;
  XChangeProperty(g_dpy, n.id, g_atoms.net_type, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&type), 1);
}

bool IsClickable(const Control* c) {
  return c->kind() == Kind::kButton || c->kind() == Kind::kOption || c->kind() == Kind::kEdit;
}

// The topmost clickable control under a client point: later siblings are drawn over
// earlier ones, and a child only where its parent is.
Control* HitTest(Control* c, int x, int y) {
  if (!c->visible()) return nullptr;
  const Rect& r = c->rect();
  if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) return nullptr;
  const auto children = c->children();
  for (auto it = children.rbegin(); it != children.rend(); ++it)
    if (Control* hit = HitTest(*it, x, y)) return hit;
  return IsClickable(c) ? c : nullptr;
}

Control* EnabledHit(Window& w, int x, int y) {
  if (!w.root()) return nullptr;
  w.Layout();
  Control* c = HitTest(w.root(), x, y);
  return c && c->IsEnabledInTree() ? c : nullptr;
}

bool Focusable(const Control* c) {
  if (!IsClickable(c) || !c->IsShown() || !c->IsEnabledInTree()) return false;
  if (auto* e = dynamic_cast<const Edit*>(c)) return !e->read_only();
  return true;
}

void CollectFocusable(Control* c, std::vector<Control*>& out) {
  if (!c->visible()) return;
  if (Focusable(c)) out.push_back(c);
  for (Control* child : c->children()) CollectFocusable(child, out);
}

void MoveFocus(Window& w, bool back) {
  std::vector<Control*> order;
  if (w.root()) CollectFocusable(w.root(), order);
  if (order.empty()) return;
  auto it = std::find(order.begin(), order.end(), w.focus());
  size_t i;
  if (it == order.end()) {
    i = back ? order.size() - 1 : 0;
  } else {
    const size_t at = static_cast<size_t>(it - order.begin());
    i = back ? (at + order.size() - 1) % order.size() : (at + 1) % order.size();
  }
  w.SetFocus(order[i]);
  w.SetCaret(order[i]->text().size());
}

// A key press: its keysym (NoSymbol for text an input method commits) and the text it
// types, if any.
struct Key {
  KeySym sym = NoSymbol;
  std::wstring text;
};

Key LookUp(XKeyEvent& e) {
  Key key;
  auto ic = g_ics.find(e.window);
  if (g_im && ic != g_ics.end()) {
    std::vector<char> buf(64);
    Status status = 0;
    int len = Xutf8LookupString(ic->second, &e, buf.data(), static_cast<int>(buf.size()), &key.sym, &status);
    if (status == XBufferOverflow) {
      // A long commit: asked again with room for it.
      buf.resize(static_cast<size_t>(len) + 1);
      len = Xutf8LookupString(ic->second, &e, buf.data(), static_cast<int>(buf.size()), &key.sym, &status);
    }
    if (status != XLookupKeySym && status != XLookupBoth) key.sym = NoSymbol;
    if ((status == XLookupChars || status == XLookupBoth) && len > 0)
      key.text = platform::Utf8ToWide(std::string(buf.data(), static_cast<size_t>(len)));
    return key;
  }
  char buf[32];
  XLookupString(&e, buf, sizeof buf, &key.sym, nullptr);
  if (const char32_t ch = KeysymToUcs(key.sym)) key.text.assign(1, static_cast<wchar_t>(ch));
  return key;
}

// The modifier masks the Windows key is on: Mod4, where the layouts put it whatever it
// bears (Super, or Hyper or Meta when remapped), and any other modifier one of whose keys
// bears Super or Hyper at some level of some group.
unsigned WindowsKeyMask() {
  unsigned mask = Mod4Mask;
  XModifierKeymap* map = XGetModifierMapping(g_dpy);
  if (!map) return mask;
  XkbDescPtr xkb = XkbGetMap(g_dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  for (int mod = 0; xkb && mod < 8; ++mod)
    for (int k = 0; k < map->max_keypermod; ++k) {
      const KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
      if (!code || code < xkb->min_key_code || code > xkb->max_key_code) continue;
      for (int group = 0; group < XkbKeyNumGroups(xkb, code); ++group)
        for (int level = 0; level < XkbKeyGroupWidth(xkb, code, group); ++level) {
          const KeySym sym = XkbKeySymEntry(xkb, code, level, group);
          if (sym == XK_Super_L || sym == XK_Super_R || sym == XK_Hyper_L || sym == XK_Hyper_R) mask |= 1u << mod;
        }
    }
  if (xkb) XkbFreeKeyboard(xkb, 0, True);
  XFreeModifiermap(map);
  return mask;
}

// The letter a Ctrl chord means, by the key as Windows reads its virtual key: the key's
// Latin letter in the layout in use, else in the first layout, else the letter at that
// place of a US keyboard (a layout without Latin letters, such as Russian alone).
KeySym ShortcutLetter(const XKeyEvent& e) {
  auto latin = [](KeySym sym) -> KeySym {
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(sym, &lower, &upper);
    return lower >= XK_a && lower <= XK_z ? lower : NoSymbol;
  };
  const auto code = static_cast<KeyCode>(e.keycode);
  if (KeySym sym = latin(XkbKeycodeToKeysym(g_dpy, code, static_cast<int>(XkbGroupForCoreState(e.state)), 0)))
    return sym;
  if (KeySym sym = latin(XkbKeycodeToKeysym(g_dpy, code, 0, 0))) return sym;
  KeySym sym = NoSymbol;
  XkbDescPtr xkb = XkbGetMap(g_dpy, 0, XkbUseCoreKbd);
  if (!xkb) return NoSymbol;
  if (XkbGetNames(g_dpy, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys &&
      code >= xkb->min_key_code && code <= xkb->max_key_code) {
    // The rows by their XKB names: AD (q...p), AC (a...l), AB (z...m), numbered from 01.
    const char* name = xkb->names->keys[code].name;
    static const std::map<std::string, const char*> rows = {
        {"AD", "qwertyuiop"}, {"AC", "asdfghjkl"}, {"AB", "zxcvbnm"}};
    const auto row = rows.find(std::string(name, 2));
    if (row != rows.end() && name[2] >= '0' && name[2] <= '9' && name[3] >= '0' && name[3] <= '9') {
      const size_t at = static_cast<size_t>((name[2] - '0') * 10 + (name[3] - '0'));
      if (at >= 1 && at <= std::strlen(row->second)) sym = XK_a + (row->second[at - 1] - 'a');
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  return sym;
}

// Clicks as a user does: the window may be gone afterwards.
void ClickControl(Window& w, Control* c) {
  if (c && c->IsShown() && c->IsEnabledInTree()) w.Click(c);
}

::Window ClipWindow() {
  if (!g_clip_window)
    g_clip_window = XCreateWindow(g_dpy, DefaultRootWindow(g_dpy), -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                                  CopyFromParent, 0, nullptr);
  return g_clip_window;
}

std::string ToLatin1(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c >= 0 && c <= 0xff ? static_cast<char>(c) : '?');
  return out;
}

std::wstring FromLatin1(const std::string& bytes) {
  std::wstring out;
  for (unsigned char c : bytes) out.push_back(c);
  return out;
}

// The most a pasted text can bring: the edit's limit in UTF-8 at its longest.
constexpr size_t kPasteBytes = Edit::kTextLimit * 4;

void Copy(const std::wstring& text, Time time) {
  if (text.empty()) return;
  const ::Window owner = ClipWindow();
  XSetSelectionOwner(g_dpy, g_atoms.clipboard, owner, time);
  if (XGetSelectionOwner(g_dpy, g_atoms.clipboard) == owner) {
    g_clip_text = platform::WideToUtf8(text);
  } else {
    g_clip_text.reset();
  }
}

// Answers another client's request for what this process copied: its text as UTF-8 or
// Latin-1, or the list of those forms; anything else is refused.
void AnswerSelectionRequest(const XSelectionRequestEvent& request) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = request.display;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  reply.xselection.property = None;
  // Clients from before ICCCM name no property: the target's name serves.
  const Atom property = request.property == None ? request.target : request.property;
  if (request.owner == g_clip_window && request.selection == g_atoms.clipboard && g_clip_text) {
    if (request.target == g_atoms.targets) {
      const Atom forms[] = {g_atoms.targets, g_atoms.utf8, XA_STRING};
      XChangeProperty(g_dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(forms), 3);
      reply.xselection.property = property;
    } else if (request.target == g_atoms.utf8 || request.target == XA_STRING) {
      const std::string bytes =
          request.target == XA_STRING ? ToLatin1(platform::Utf8ToWide(*g_clip_text)) : *g_clip_text;
      long longest = XExtendedMaxRequestSize(g_dpy);
      if (longest == 0) longest = XMaxRequestSize(g_dpy);
      // One request carries it; the incremental transfer is not offered.
      if (bytes.size() + 64 <= static_cast<size_t>(longest) * 4) {
        XChangeProperty(g_dpy, request.requestor, property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        reply.xselection.property = property;
      }
    }
  }
  XSendEvent(g_dpy, request.requestor, False, NoEventMask, &reply);
}

// The machine's own clipboard: its ANSI text.
std::wstring MachineClipboardText() {
  try {
    const auto bytes = platform::ReadClipboardText(platform::HostRoot(platform::Machine::Current()));
    if (!bytes) return {};
    return platform::CodePageToWide(platform::AnsiCodePage(), std::string_view(*bytes).substr(0, kPasteBytes))
        .value_or(L"");
  } catch (const std::exception& e) {
    Log(std::string("x11: the machine's clipboard cannot be read: ") + e.what());
    return {};
  }
}

// The owner's answer to a conversion of CLIPBOARD into `target`, within a bound: an owner
// that never answers must not hold the window.
bool WaitForSelection(::Window me, Atom target, XEvent* answer) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    while (XCheckTypedWindowEvent(g_dpy, me, SelectionNotify, answer))
      if (answer->xselection.selection == g_atoms.clipboard && answer->xselection.target == target) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(g_dpy), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

// The desktop's CLIPBOARD text, asked of its owner as UTF-8, else as Latin-1; the
// machine's clipboard when no client owns it. Waited for here, so keys typed after the
// paste land after the pasted text.
std::wstring PasteText(Time time) {
  const ::Window owner = XGetSelectionOwner(g_dpy, g_atoms.clipboard);
  if (owner == None) return MachineClipboardText();
  const ::Window me = ClipWindow();
  if (owner == me) return platform::Utf8ToWide(g_clip_text.value_or(""));
  for (const Atom target : {g_atoms.utf8, XA_STRING}) {
    XEvent answer;
    while (XCheckTypedWindowEvent(g_dpy, me, SelectionNotify, &answer)) {
      // An answer that came after its request was given up.
    }
    XDeleteProperty(g_dpy, me, g_atoms.paste);
    XConvertSelection(g_dpy, g_atoms.clipboard, target, g_atoms.paste, me, time);
    if (!WaitForSelection(me, target, &answer)) return {};
    if (answer.xselection.property == None) continue;  // that form refused
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string bytes;
    if (XGetWindowProperty(g_dpy, me, g_atoms.paste, 0, kPasteBytes / 4, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 8)
      bytes.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    XDeleteProperty(g_dpy, me, g_atoms.paste);
    // Owners answer in the form they have. Any other (an incremental transfer, INCR, of
    // a text too big for one property) pastes nothing.
    if (type == g_atoms.utf8) return platform::Utf8ToWide(bytes);
    if (type == XA_STRING) return FromLatin1(bytes);
  }
  return {};
}

// One line of text: line breaks and other control characters go.
std::wstring OneLine(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text)
    if (c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0) && c != 0x2028 && c != 0x2029) out.push_back(c);
  return out;
}

// A key in a focused edit, as a Windows edit control takes it: Shift with a move
// selects, typing and pasting replace the selection, Ctrl+A/C/X/V select all, copy, cut
// and paste whatever the layout; any other chord with Ctrl types nothing (Alt's never
// reach it).
void EditKey(Window& w, Edit* edit, const XKeyEvent& e, const Key& key) {
  const KeySym sym = key.sym;
  std::wstring text = edit->text();
  size_t caret = std::min(w.caret(), text.size()), anchor = std::min(w.anchor(), text.size());
  const bool shift = e.state & ShiftMask, ctrl = e.state & ControlMask;
  size_t from = std::min(caret, anchor), to = std::max(caret, anchor);
  bool changed = false;
  auto replace = [&](const std::wstring& with) {
    const size_t room = Edit::kTextLimit - std::min(Edit::kTextLimit, text.size() - (to - from));
    const std::wstring put = with.substr(0, room);
    if (from == to && put.empty()) return;
    text.replace(from, to - from, put);
    caret = anchor = from + put.size();
    changed = true;
  };
  auto move = [&](size_t to_char) {
    caret = to_char;
    if (!shift) anchor = caret;
  };
  switch (sym) {
    case XK_BackSpace:
      if (from == to && from > 0) --from;
      replace(L"");
      break;
    case XK_Delete:
    case XK_KP_Delete:
      if (from == to && to < text.size()) ++to;
      replace(L"");
      break;
    case XK_Left:
    case XK_KP_Left:
      move(!shift && from != to ? from : caret > 0 ? caret - 1 : 0);
      break;
    case XK_Right:
    case XK_KP_Right:
      move(!shift && from != to ? to : std::min(text.size(), caret + 1));
      break;
    case XK_Home:
    case XK_KP_Home:
      move(0);
      break;
    case XK_End:
    case XK_KP_End:
      move(text.size());
      break;
    default:
      if (ctrl) {
        const KeySym letter = e.keycode ? ShortcutLetter(e) : NoSymbol;
        if (letter == XK_a) {
          anchor = 0;
          caret = text.size();
        } else if (letter == XK_c || letter == XK_x) {
          Copy(text.substr(from, to - from), e.time);
          if (letter == XK_x) replace(L"");
        } else if (letter == XK_v) {
          replace(OneLine(PasteText(e.time)));
        }
      } else {
        if (const std::wstring typed = OneLine(key.text); !typed.empty()) replace(typed);
      }
  }
  w.SetSelection(anchor, caret);
  if (changed) w.TypeText(edit, text);
}

void OnKey(Window& w, XKeyEvent& e) {
  // The Windows key's chords belong to the desktop and Alt's to the system (on Windows
  // they come as system keys, Alt+Space opening the window menu): none ticks a box,
  // presses a button, moves the focus or types, whichever control has the focus. AltGr
  // is a modifier of its own (Mod5) and types what it types.
  if (e.state & Mod1Mask) return;
  if (const unsigned high = e.state & (Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask); high && (high & WindowsKeyMask())) return;
  const Key key = LookUp(e);
  const KeySym sym = key.sym;
  if (sym == XK_Tab || sym == XK_ISO_Left_Tab) {
    MoveFocus(w, sym == XK_ISO_Left_Tab || (e.state & ShiftMask));
    return;
  }
  Control* focus = w.focus();
  if (focus && !Focusable(focus)) focus = nullptr;
  auto* edit = dynamic_cast<Edit*>(focus);
  if (sym == XK_Return || sym == XK_KP_Enter) {
    ClickControl(w, focus && !edit ? focus : w.DefaultButton());
    return;
  }
  if (sym == XK_Escape) {
    ClickControl(w, w.CancelButton());
    return;
  }
  if (edit) {
    EditKey(w, edit, e, key);
    return;
  }
  if (sym == XK_space && focus) ClickControl(w, focus);
}

// Copies `r` of the frame on the screen to the window.
void CopyToWindow(Native& n, int x, int y, int width, int height) {
  if (!n.frame) return;
  width = std::min(x + width, std::min(n.server_width, n.frame_width)) - x;
  height = std::min(y + height, std::min(n.server_height, n.frame_height)) - y;
  if (width <= 0 || height <= 0) return;
  XCopyArea(g_dpy, n.frame, n.id, DefaultGC(g_dpy, DefaultScreen(g_dpy)), x, y, width, height, x, y);
}

// Puts the frame on the screen, whole.
void Blit(Native& n) {
  CopyToWindow(n, 0, 0, n.frame_width, n.frame_height);
  XFlush(g_dpy);
}

void DropImage(Native& n) {
  if (n.canvas) cairo_surface_destroy(n.canvas);
  n.canvas = nullptr;
  if (n.image) {
    if (n.shared) {
      if (n.shm_busy) XSync(g_dpy, False);
      XShmDetach(g_dpy, &n.shm);
      XSync(g_dpy, False);
      ::shmdt(n.shm.shmaddr);
    } else {
      std::free(n.image->data);
    }
    n.image->data = nullptr;
    XDestroyImage(n.image);
  }
  n.image = nullptr;
  n.shared = n.shm_busy = false;
}

// Whether the screen takes the canvas's pixels as they are (32-bit x8r8g8b8 in host
// order); else frames go through cairo's own upload.
bool DirectFormat() {
  static const bool direct = [] {
    const int screen = DefaultScreen(g_dpy);
    const Visual* v = DefaultVisual(g_dpy, screen);
    if (DefaultDepth(g_dpy, screen) != 24 || v->red_mask != 0xff0000 || v->green_mask != 0xff00 ||
        v->blue_mask != 0xff)
      return false;
    int count = 0;
    bool bpp32 = false;
    if (XPixmapFormatValues* f = XListPixmapFormats(g_dpy, &count)) {
      for (int i = 0; i < count; ++i)
        if (f[i].depth == 24) bpp32 = f[i].bits_per_pixel == 32;
      XFree(f);
    }
    const uint32_t probe = 1;
    const bool host_lsb = *reinterpret_cast<const uint8_t*>(&probe) == 1;
    return bpp32 && (ImageByteOrder(g_dpy) == LSBFirst) == host_lsb;
  }();
  return direct;
}

// Shared memory with the server: only for a local one that has the extension and takes
// the segment.
bool MakeSharedImage(Native& n, int width, int height) {
  static const bool usable = XShmQueryExtension(g_dpy);
  if (!usable) return false;
  const int screen = DefaultScreen(g_dpy);
  XImage* img = XShmCreateImage(g_dpy, DefaultVisual(g_dpy, screen), 24, ZPixmap, nullptr, &n.shm, width, height);
  if (!img) return false;
  n.shm.shmid = ::shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * height, IPC_CREAT | 0600);
  if (n.shm.shmid < 0) {
    XDestroyImage(img);
    return false;
  }
  n.shm.shmaddr = static_cast<char*>(::shmat(n.shm.shmid, nullptr, 0));
  if (n.shm.shmaddr == reinterpret_cast<char*>(-1)) {
    ::shmctl(n.shm.shmid, IPC_RMID, nullptr);
    XDestroyImage(img);
    return false;
  }
  img->data = n.shm.shmaddr;
  n.shm.readOnly = True;
  // A remote server cannot attach: the error is caught here, not left to the handler.
  static bool attach_failed;
  attach_failed = false;
  XSync(g_dpy, False);
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) {
    attach_failed = true;
    return 0;
  });
  XShmAttach(g_dpy, &n.shm);
  XSync(g_dpy, False);
  XSetErrorHandler(previous);
  // Marked for removal now: it goes with the last of the two attachments.
  ::shmctl(n.shm.shmid, IPC_RMID, nullptr);
  if (attach_failed) {
    ::shmdt(n.shm.shmaddr);
    img->data = nullptr;
    XDestroyImage(img);
    return false;
  }
  n.image = img;
  n.shared = true;
  return true;
}

// The canvas for the window's size; false when frames must go through cairo's upload.
bool EnsureCanvas(Native& n, int width, int height, bool* fresh) {
  *fresh = false;
  if (!DirectFormat()) return false;
  if (n.canvas && n.image && n.image->width == width && n.image->height == height) return true;
  DropImage(n);
  if (!MakeSharedImage(n, width, height)) {
    const int screen = DefaultScreen(g_dpy);
    XImage* img = XCreateImage(g_dpy, DefaultVisual(g_dpy, screen), 24, ZPixmap, 0, nullptr, width, height, 32, 0);
    if (!img) return false;
    img->data = static_cast<char*>(std::calloc(size_t(img->bytes_per_line), size_t(height)));
    if (!img->data) {
      XDestroyImage(img);
      return false;
    }
    n.image = img;
  }
  n.canvas = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(n.image->data), CAIRO_FORMAT_ARGB32,
                                                 width, height, n.image->bytes_per_line);
  if (cairo_surface_status(n.canvas) != CAIRO_STATUS_SUCCESS) {
    DropImage(n);
    return false;
  }
  *fresh = true;
  return true;
}

// Sends rectangles of the canvas to a pixmap of the same size.
void PutRects(Native& n, Pixmap target, const std::vector<Rect>& rects) {
  GC gc = DefaultGC(g_dpy, DefaultScreen(g_dpy));
  for (const Rect& r : rects) {
    if (r.width() <= 0 || r.height() <= 0) continue;
    if (n.shared) {
      XShmPutImage(g_dpy, target, gc, n.image, r.left, r.top, r.left, r.top, r.width(), r.height(), False);
    } else {
      XPutImage(g_dpy, target, gc, n.image, r.left, r.top, r.left, r.top, r.width(), r.height());
    }
  }
  n.shm_busy = n.shared;
}

// Uploads a frame rendered apart (a screen whose pixels the canvas does not match).
void UploadSurface(Pixmap target, cairo_surface_t* image) {
  const int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
  const int screen = DefaultScreen(g_dpy);
  cairo_surface_t* surface = cairo_xlib_surface_create(g_dpy, target, DefaultVisual(g_dpy, screen), width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
}

Pixmap NewFramePixmap(Native& n, int width, int height) {
  return XCreatePixmap(g_dpy, n.id, width, height, DefaultDepth(g_dpy, DefaultScreen(g_dpy)));
}

// The server fills what a resize or an exposure uncovers from the background, in the
// same step as the resize: the window never shows a size without its frame.
void SetBackground(Native& n, Pixmap frame) {
  XSetWindowBackgroundPixmap(g_dpy, n.id, frame);
}

// How long a window manager may take to answer a size (ms). One that never answers (ICCCM
// allows it when nothing changes) must not hold the drawing; a late answer still lands.
constexpr int64_t kSizeAnswerBoundMs = 1000;

void AskSize(Native& n, int width, int height) {
  n.width = width;
  n.height = height;
  SetFixedSize(n.id, n.x, n.y, n.width, n.height);
  n.ask_serial = XNextRequest(g_dpy);
  n.ask_deadline = GetClock().NowMs() + kSizeAnswerBoundMs;
  XMoveResizeWindow(g_dpy, n.id, n.x, n.y, n.width, n.height);
}

// The frame spans the window at the size the server holds it at.
bool Covers(const Native& n) {
  return n.frame && n.frame_width >= n.server_width && n.frame_height >= n.server_height;
}

// The size in flight is answered (or given up on): its frame goes on the screen, cut to
// the size the server holds. True when the window must be painted again: it changed
// meanwhile, or the server holds it larger than that frame.
bool Land(Native& n) {
  if (n.frame) XFreePixmap(g_dpy, n.frame);
  n.frame = std::exchange(n.next, 0);
  n.frame_width = n.drawn_width = n.next_width;
  n.frame_height = n.drawn_height = n.next_height;
  Blit(n);
  return std::exchange(n.repaint, false) || !Covers(n);
}

// The server reports the window's size. The first report after a size was asked answers
// it, whatever its size: a window manager that refuses reports the size unchanged, one
// that gives another size reports that. Reports sent before the request are no answer.
// True when the window must be painted again.
bool OnConfigure(Native& n, int width, int height, unsigned long serial) {
  n.server_width = width;
  n.server_height = height;
  if (n.next) {
    if (serial < n.ask_serial) return false;
    if (width != n.next_width || height != n.next_height)
      Log("x11: the window manager answered " + std::to_string(n.next_width) + "x" + std::to_string(n.next_height) +
          " with " + std::to_string(width) + "x" + std::to_string(height));
    return Land(n);
  }
  // A size of the manager's own, or a late answer: the frame fills it from the background.
  return n.frame && !Covers(n);
}

// Sizes the window manager left unanswered past the bound count as refused.
void EndUnansweredSizes() {
  const int64_t now = GetClock().NowMs();
  for (auto& [window, n] : Natives()) {
    if (!n.next || now < n.ask_deadline) continue;
    Log("x11: the window manager did not answer " + std::to_string(n.next_width) + "x" +
        std::to_string(n.next_height) + " within " + std::to_string(kSizeAnswerBoundMs) + " ms; the window is " +
        std::to_string(n.server_width) + "x" + std::to_string(n.server_height));
    if (Land(n)) const_cast<Window*>(window)->Invalidate();
  }
}

void Dispatch(XEvent& e) {
  if (e.type == SelectionRequest) {
    AnswerSelectionRequest(e.xselectionrequest);
    return;
  }
  if (e.type == SelectionClear) {
    // Another client copied: what this process copied is no longer the clipboard.
    if (e.xselectionclear.window == g_clip_window && e.xselectionclear.selection == g_atoms.clipboard)
      g_clip_text.reset();
    return;
  }
  if (e.type == MappingNotify) {
    // Another layout (setxkbmap, the desktop's switcher): keys are read by the new one.
    XRefreshKeyboardMapping(&e.xmapping);
    return;
  }
  if (e.type == FocusIn || e.type == FocusOut) {
    if (auto ic = g_ics.find(e.xfocus.window); g_im && ic != g_ics.end())
      e.type == FocusIn ? XSetICFocus(ic->second) : XUnsetICFocus(ic->second);
    return;
  }
  Window* w = WindowOf(e.xany.window);
  if (!w) return;
  Native& n = *NativeOf(*w);
  const WindowHandle handle = w->hwnd();
  switch (e.type) {
    case Expose:
      // The last frame again; only a change renders a new one. Not while a size is in
      // flight: the exposure may be of the size before, and the server may already have
      // applied the new one (filled from its frame, the background then).
      if (e.xexpose.count == 0 && !n.next) n.frame ? Blit(n) : Paint(*w);
      break;
    case ConfigureNotify:
      if (OnConfigure(n, e.xconfigure.width, e.xconfigure.height, e.xconfigure.serial)) w->Invalidate();
      break;
    case MapNotify:
      n.iconic = false;
      if (w->visible() && w->minimized()) w->ShowWindow(true);
      // The keyboard goes to a window brought forward and to a modal box over its owner.
      if (w->foreground() || FromHandle(w->parent())) XSetInputFocus(g_dpy, n.id, RevertToParent, CurrentTime);
      break;
    case UnmapNotify:
      // The window manager iconified it.
      if (n.mapped && w->visible() && !w->minimized()) {
        n.iconic = true;
        w->Minimize();
      }
      break;
    case ClientMessage:
      if (e.xclient.message_type == g_atoms.wm_protocols &&
          static_cast<Atom>(e.xclient.data.l[0]) == g_atoms.wm_delete) {
        // The window manager's close is the system close: it reaches the window's
        // close handler (and its close lock) unless a modal box has the window.
        if (w->enabled()) PostMessage(handle, kWmClose, 0);
      }
      break;
    case LeaveNotify:
      if (!n.dragging) w->SetHot(nullptr);
      break;
    case MotionNotify:
      if (n.dragging) {
        w->Move(n.drag_x + e.xmotion.x_root - n.drag_root_x, n.drag_y + e.xmotion.y_root - n.drag_root_y);
      } else {
        w->SetHot(w->enabled() ? EnabledHit(*w, e.xmotion.x, e.xmotion.y) : nullptr);
      }
      break;
    case ButtonPress: {
      if (e.xbutton.button != Button1 || !w->enabled()) break;
      Control* c = EnabledHit(*w, e.xbutton.x, e.xbutton.y);
      if (auto* edit = dynamic_cast<Edit*>(c)) {
        if (!edit->read_only()) {
          // The character clicked, in the view the last frame showed.
          const size_t at = internal::EditIndexAt(*w, *edit, e.xbutton.x);
          w->SetFocus(edit);
          w->SetCaret(at);
        }
      } else if (c) {
        w->SetPressed(c);
      } else {
        const Rect cap = w->CaptionRect();
        if (e.xbutton.x >= cap.left && e.xbutton.x < cap.right && e.xbutton.y >= cap.top &&
            e.xbutton.y < cap.bottom) {
          n.dragging = true;
          n.drag_root_x = e.xbutton.x_root;
          n.drag_root_y = e.xbutton.y_root;
          n.drag_x = w->x();
          n.drag_y = w->y();
        }
      }
      break;
    }
    case ButtonRelease: {
      if (e.xbutton.button != Button1) break;
      n.dragging = false;
      Control* pressed = w->pressed();
      if (!pressed) break;
      w->SetPressed(nullptr);
      if (w->enabled() && EnabledHit(*w, e.xbutton.x, e.xbutton.y) == pressed) ClickControl(*w, pressed);
      break;
    }
    case KeyPress:
      if (w->enabled()) OnKey(*w, e.xkey);
      break;
    default:
      break;
  }
}

}  // namespace

bool Active() {
  static const bool active = Open();
  return active;
}

void Wake() {
  const int fd = g_wake_write.load();
  if (fd < 0) return;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);  // a full pipe already wakes
}

void Wait(int64_t ms) {
  if (!Active()) return;
  bool pending = false;
  GuardedXlib([&] {
    XFlush(g_dpy);
    pending = XPending(g_dpy) > 0;
  });
  if (pending) return;
  // A dead connection reads as ready for ever: only the wake pipe is waited on then.
  pollfd fds[2] = {{g_wake_read, POLLIN, 0}, {ConnectionNumber(g_dpy), POLLIN, 0}};
  ::poll(fds, g_lost ? 1 : 2, static_cast<int>(std::clamp<int64_t>(ms, 0, 60000)));
  if (fds[0].revents & POLLIN) {
    char drain[256];
    while (::read(g_wake_read, drain, sizeof drain) > 0) {
    }
  }
}

void Pump() {
  if (!Active()) return;
  // One event at a time: a click may open a modal box whose loop pumps the rest.
  for (;;) {
    XEvent e;
    bool got = false, filtered = false;
    GuardedXlib([&] {
      if (XPending(g_dpy) > 0) {
        XNextEvent(g_dpy, &e);
        got = true;
        // The input method's own events, and keys it takes (a dead key, a composition).
        filtered = XFilterEvent(&e, None);
      }
    });
    if (!got) break;
    if (filtered) continue;
    Guarded([&] { Dispatch(e); });
  }
  Guarded([] { EndUnansweredSizes(); });
  GuardedXlib([] { XFlush(g_dpy); });
}

bool Lost() { return g_lost; }

bool TakeLost() {
  if (!g_lost || g_lost_taken) return false;
  g_lost_taken = true;
  return true;
}

namespace {
void SyncUnguarded(Window& w) {
  if (!Active() || g_lost || !w.alive()) return;
  Native* found = NativeOf(w);
  if (!found) {
    if (!w.visible()) return;
    found = &Natives()[&w];
    CreateNative(w, *found);
  }
  Native& n = *found;
  if (n.icon != w.icon()) {
    n.icon = w.icon();
    SetIconProperty(n.id, n.icon);
  }
  const int width = std::max(1, w.client_width()), height = std::max(1, w.client_height());
  // A window on the screen takes its new size in Paint, together with its new contents.
  const bool resize = !n.mapped && (width != n.width || height != n.height);
  if (resize || w.x() != n.x || w.y() != n.y) {
    if (resize) {
      n.width = n.server_width = width;
      n.height = n.server_height = height;
    }
    n.x = w.x();
    n.y = w.y();
    SetFixedSize(n.id, n.x, n.y, n.width, n.height);
    XMoveResizeWindow(g_dpy, n.id, n.x, n.y, n.width, n.height);
  }
  if (!w.visible()) {
    if (n.mapped) XWithdrawWindow(g_dpy, n.id, DefaultScreen(g_dpy));
    n.mapped = n.iconic = false;
    // A size in flight may never be reported for a withdrawn window: shown again, the
    // window asks its size again and is painted anew.
    if (n.next) {
      XFreePixmap(g_dpy, std::exchange(n.next, 0));
      if (n.frame) SetBackground(n, n.frame);
      n.width = n.server_width;
      n.height = n.server_height;
    }
    n.repaint = false;
  } else if (w.minimized()) {
    if (!n.mapped) {
      XMapWindow(g_dpy, n.id);
      n.mapped = true;
    }
    if (!n.iconic) XIconifyWindow(g_dpy, n.id, DefaultScreen(g_dpy));
    n.iconic = true;
  } else if (!n.mapped || n.iconic) {
    XMapRaised(g_dpy, n.id);
    n.mapped = true;
    n.iconic = false;
  }
  // A round trip: once the kit calls a window shown, other clients can address it.
  XSync(g_dpy, False);
}
}  // namespace

void Sync(Window& w) {
  GuardedXlib([&] { SyncUnguarded(w); });
}

namespace {
void ActivateUnguarded(Window& w) {
  Sync(w);
  Native* n = NativeOf(w);
  if (!n || !n->mapped || g_lost) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = n->id;
  e.xclient.message_type = g_atoms.net_active;
  e.xclient.format = 32;
  e.xclient.data.l[0] = 1;  // from an application
  e.xclient.data.l[1] = CurrentTime;
  const XWindow root = DefaultRootWindow(g_dpy);
  XSendEvent(g_dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XRaiseWindow(g_dpy, n->id);
  XWindowAttributes attrs;
  if (XGetWindowAttributes(g_dpy, n->id, &attrs) && attrs.map_state == IsViewable)
    XSetInputFocus(g_dpy, n->id, RevertToParent, CurrentTime);
  XFlush(g_dpy);
}
}  // namespace

void Activate(Window& w) {
  GuardedXlib([&] { ActivateUnguarded(w); });
}

namespace {
void PaintUnguarded(Window& w, const std::vector<Rect>* changed) {
  Native* found = NativeOf(w);
  if (!found || !found->mapped || g_lost) return;
  Native& n = *found;
  const int width = std::max(1, w.client_width()), height = std::max(1, w.client_height());
  // The server must have read the last shared upload before the canvas is drawn again.
  if (n.shm_busy) XSync(g_dpy, False);
  n.shm_busy = false;
  const bool at_size = width == n.server_width && height == n.server_height;
  if (n.next && (width != n.next_width || height != n.next_height)) {
    // One size in flight at a time. A window manager applies asked sizes late, and the
    // server fills each from the background of that moment: a second size asked now
    // would have the first one filled from the second one's frame.
    n.repaint = true;
    return;
  }
  const bool asked = n.next;
  // A size not yet asked of the server. A size asked is asked once: what the window
  // manager answered (or its silence) stands until the window takes another size.
  const bool new_size = !asked && (width != n.width || height != n.height);
  const bool on_screen =
      !asked && !new_size && n.frame && width == n.drawn_width && height == n.drawn_height && Covers(n);
  // Where this frame goes: the frame on the screen, the one waiting for its size, or a
  // new one, which spans the window at the size the server holds it at.
  const int span_width = new_size ? width : std::max(width, n.server_width);
  const int span_height = new_size ? height : std::max(height, n.server_height);
  Pixmap target = on_screen ? n.frame : asked ? n.next : 0;
  const bool new_target = !target;
  if (new_target) target = NewFramePixmap(n, span_width, span_height);

  bool fresh = false, whole = true;
  if (EnsureCanvas(n, width, height, &fresh)) {
    whole = internal::RenderInto(w, n.canvas, fresh || new_target ? nullptr : changed);
    PutRects(n, target, whole ? std::vector<Rect>{{0, 0, width, height}} : *changed);
  } else if (cairo_surface_t* apart = internal::RenderSurface(w)) {
    DropImage(n);
    UploadSurface(target, apart);
    cairo_surface_destroy(apart);
  } else if (new_target) {
    XFreePixmap(g_dpy, target);
    return;
  }
  if (new_target && (span_width > width || span_height > height)) {
    // The window is larger than its drawing: the rest is the ground the painter starts from.
    GC gc = XCreateGC(g_dpy, target, 0, nullptr);
    XSetForeground(g_dpy, gc, WhitePixel(g_dpy, DefaultScreen(g_dpy)));
    XFillRectangle(g_dpy, target, gc, width, 0, span_width - width, span_height);
    XFillRectangle(g_dpy, target, gc, 0, height, width, span_height - height);
    XFreeGC(g_dpy, gc);
  }

  if (on_screen) {
    if (!whole) {
      for (const Rect& r : *changed) CopyToWindow(n, r.left, r.top, r.width(), r.height());
    } else {
      CopyToWindow(n, 0, 0, width, height);
    }
    XFlush(g_dpy);
    return;
  }
  if (!new_target) {
    XFlush(g_dpy);
    return;
  }
  if (!new_size) {
    // The size the server holds: the frame goes on the screen at once.
    if (n.frame) XFreePixmap(g_dpy, n.frame);
    n.frame = target;
    n.frame_width = span_width;
    n.frame_height = span_height;
    n.drawn_width = width;
    n.drawn_height = height;
    SetBackground(n, n.frame);
    Blit(n);
    return;
  }
  // A new size: its frame waits apart until the server answers, while the frame on the
  // screen stays whole.
  n.next = target;
  n.next_width = width;
  n.next_height = height;
  SetBackground(n, n.next);
  AskSize(n, width, height);
  // A size the server has already (nothing to wait for).
  if (at_size && Land(n)) w.Invalidate();
  XFlush(g_dpy);
}
}  // namespace

void Paint(Window& w, const std::vector<Rect>* changed) {
  GuardedXlib([&] { PaintUnguarded(w, changed); });
}

void Forget(Window& w) {
  auto it = Natives().find(&w);
  if (it == Natives().end()) return;
  GuardedXlib([&] {
    DetachInputContext(it->second.id);
    if (it->second.id) XDestroyWindow(g_dpy, it->second.id);
    // A modal box gone hands the keyboard back to its owner.
    if (const Window* owner = FromHandle(w.parent()); owner && it->second.mapped)
      if (const Native* o = NativeOf(*owner); o && o->mapped && !o->iconic)
        XSetInputFocus(g_dpy, o->id, RevertToParent, CurrentTime);
    if (it->second.frame) XFreePixmap(g_dpy, it->second.frame);
    if (it->second.next) XFreePixmap(g_dpy, it->second.next);
    DropImage(it->second);
    XFlush(g_dpy);
  });
  Natives().erase(it);
}

bool ScreenSize(int* width, int* height) {
  if (!Active() || g_lost) return false;
  *width = DisplayWidth(g_dpy, DefaultScreen(g_dpy));
  *height = DisplayHeight(g_dpy, DefaultScreen(g_dpy));
  return true;
}

unsigned long NativeId(const Window& w) {
  const Native* n = NativeOf(w);
  return n ? n->id : 0;
}

}  // namespace ui::x11
