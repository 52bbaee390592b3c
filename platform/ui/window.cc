/*
 * Runs the kit's single UI thread: a locked queue of posted messages and tasks, the table of live
 * windows, timers, layout and damage-driven painting. Other threads reach the UI thread only
 * through PostMessage and PostTask, which push onto Loop's queue and wake both the condition
 * variable and the X11 wait. Run pops one item at a time, dispatches it outside the lock, fires
 * due timers when idle and paints what changed. ShowModal nests Run until Destroy clears its
 * window's hwnd_. Timers under the steady clock fire from Run; under a manual clock they fire only
 * through AdvanceClock.
 */
#include "platform/ui/window.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <string_view>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "platform/ui/render.h"
#include "platform/ui/testing.h"
#include "platform/ui/x11.h"

namespace ui {

// Reaches Window's timers_ and HandleClose for the loop code. FireOne and NextDue scan the timers
// of every window in creation order.
struct LoopAccess {
  static void HandleClose(Window& w, int code) { w.HandleClose(code); }
  static std::vector<Window::Timer>& Timers(Window& w) { return w.timers_; }
  static bool FireOne(int64_t now);
  static int64_t NextDue();
};

namespace {

class SteadyClock : public Clock {
 public:
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

// Either a task, which runs as is, or a message for target; target is looked up again at dispatch.
struct Item {
  WindowHandle target = nullptr;
  Message message;
  std::function<void()> task;
};

// The UI thread's queue and the table of live windows. Immortal: threads that post may
// outlive main.
struct Loop {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> queue;
  std::map<WindowHandle, Window*> windows;  // guarded by mu; Window* used on the UI thread only
  std::vector<Window*> order;               // UI thread
  std::thread::id ui_thread;
  bool ui_thread_set = false;
};

Loop& L() {
  // Allocated once and never freed, so it is never destroyed at exit.
  static Loop* loop = new Loop();
  return *loop;
}

SteadyClock g_steady;
Clock* g_clock = &g_steady;

// Guards the two handlers below. Callers copy a handler under this lock and call the copy after
// unlocking.
std::mutex g_hooks_mu;
std::function<void(const std::string&)> g_skin_failure;
std::function<void()> g_unreachable;

// Hands ShowWindow and SetForegroundWindow, which may come from any thread or process,
// to the UI thread.
class KitHost : public platform::WindowHost {
 public:
  void Show(WindowHandle window, int cmd) override {
    // Posted so the change happens on the UI thread; a window destroyed before the task runs is
    // skipped. Command 0 hides, 2, 6 and 7 minimize, and any other value shows.
    PostTask([window, cmd] {
      Window* w = FromHandle(window);
      if (!w) return;
      if (cmd == 0) {
        w->ShowWindow(false);
      } else if (cmd == 6 || cmd == 2 || cmd == 7) {
        w->Minimize();
      } else {
        w->ShowWindow(true);
      }
    });
  }
  void Foreground(WindowHandle window) override {
    PostTask([window] {
      if (Window* w = FromHandle(window)) w->SetForeground();
    });
  }
};

KitHost& Host() {
  static KitHost* host = new KitHost();
  return *host;
}

void MarkUiThread() {
  auto& l = L();
  std::lock_guard lock(l.mu);
  // The first thread to create a window or show one modally becomes the UI thread; later callers
  // do not move it.
  if (!l.ui_thread_set) {
    l.ui_thread = std::this_thread::get_id();
    l.ui_thread_set = true;
  }
}

void LayoutChildren(Container* box, const Rect& area);

void Place(Control* c, const Rect& r) {
  c->SetRect(r);
  if (auto* box = dynamic_cast<Container*>(c)) LayoutChildren(box, r);
}

// Hidden children take no space and are not placed. Floats sit at float_pos offset from area and
// take no share. Flow children get their fixed size along the axis, and what is left after fixed
// sizes and padding is split evenly among the rest, the last taking the remainder. Example,
// vertical, height 100: a child fixed at 20 with padding 5 above and below uses 30, leaving 70 for
// two autos, 35 each; with 71 left they get 35 and 36.
void LayoutChildren(Container* box, const Rect& area) {
  const bool vertical = box->kind() == Kind::kVerticalLayout;
  std::vector<Control*> flow;
  for (Control* c : box->children()) {
    if (!c->visible()) continue;
    if (c->is_float()) {
      const Rect& p = c->float_pos();
      Place(c, {area.left + p.left, area.top + p.top, area.left + p.right, area.top + p.bottom});
    } else {
      flow.push_back(c);
    }
  }
  const int extent = vertical ? area.height() : area.width();
  int used = 0, autos = 0;
  for (Control* c : flow) {
    const Rect& p = c->padding();
    used += vertical ? p.top + p.bottom : p.left + p.right;
    const int fixed = vertical ? c->fixed_height() : c->fixed_width();
    if (fixed > 0) {
      used += fixed;
    } else {
      ++autos;
    }
  }
  // Clamped so that overfull content gives autos zero rather than negative sizes.
  const int spare = std::max(0, extent - used);
  int given = 0, seen_autos = 0;
  int cursor = vertical ? area.top : area.left;
  for (Control* c : flow) {
    const Rect& p = c->padding();
    int along = vertical ? c->fixed_height() : c->fixed_width();
    if (along <= 0) {
      ++seen_autos;
      along = seen_autos == autos ? spare - given : spare / autos;
      given += along;
    }
    if (vertical) {
      // Across the axis a child takes its fixed size, or else fills the area less its padding.
      const int w = c->fixed_width() > 0 ? c->fixed_width() : std::max(0, area.width() - p.left - p.right);
      const int top = cursor + p.top;
      Place(c, {area.left + p.left, top, area.left + p.left + w, top + along});
      cursor = top + along + p.bottom;
    } else {
      const int h = c->fixed_height() > 0 ? c->fixed_height() : std::max(0, area.height() - p.top - p.bottom);
      const int left = cursor + p.left;
      Place(c, {left, area.top + p.top, left + along, area.top + p.top + h});
      cursor = left + along + p.right;
    }
  }
}

void WriteFramesIfChanged() {
  for (Window* w : Windows()) {
    // Damage is taken even from hidden windows, so what changed while hidden is dropped;
    // ShowWindow invalidates the whole window when it is shown.
    const Window::Damage damage = w->TakeDamage();
    if (!damage.any) continue;
    if (!w->visible()) continue;
    internal::OnFrame(*w);
    // Whole damage paints the full window; otherwise only the collected rects are painted.
    x11::Paint(*w, damage.whole ? nullptr : &damage.rects);
  }
}

void Dispatch(Item& item) {
  if (item.task) {
    item.task();
    return;
  }
  Window* w = FromHandle(item.target);
  if (!w) return;  // window gone: the payload goes with the item
  if (item.message.id == kWmClose) {
    // wparam carries the code passed to Window::Close.
    LoopAccess::HandleClose(*w, static_cast<int>(item.message.wparam));
    return;
  }
  bool handled = false;
  w->HandleCustomMessage(item.message, handled);
}

void FireDueTimers(int64_t now);

// Nobody can answer a window on a display that is gone: each gets the system close,
// boxes before their owners.
void CloseAllForLostDisplay() {
  Log("display lost: the X connection broke; every window gets the system close");
  const std::vector<Window*> all = Windows();
  // Posted, not handled now, newest first, and the queue delivers them in that order.
  for (auto it = all.rbegin(); it != all.rend(); ++it) PostMessage((*it)->hwnd(), kWmClose, 0);
}

// Runs until `done`. Nested calls come from handlers that open modal windows.
void Run(const std::function<bool()>& done) {
  auto& l = L();
  auto last_commands = std::chrono::steady_clock::now();
  // Read once per call, so a loop started without a display never pumps X11.
  const bool screen = x11::Active();
  while (!done()) {
    if (screen) {
      x11::Pump();
      if (x11::TakeLost()) CloseAllForLostDisplay();
      // Input handled by the pump may already have ended this loop, as when a handler destroys the
      // modal window.
      if (done()) break;
    }
    std::optional<Item> item;
    {
      std::unique_lock lock(l.mu);
      if (l.queue.empty()) {
        lock.unlock();
        // Only the real clock fires timers here; a manual clock moves only through AdvanceClock.
        if (!g_clock->manual()) FireDueTimers(g_clock->NowMs());
        WriteFramesIfChanged();
        if (done()) break;
        lock.lock();
        if (l.queue.empty()) {
          // Other processes' show requests are polled; timers wake the real clock.
          auto wait = std::chrono::milliseconds(100);
          if (!g_clock->manual()) {
            int64_t next = INT64_MAX;
            for (Window* w : l.order)
              for (const auto& t : LoopAccess::Timers(*w)) next = std::min(next, t.due);
            // Example: with the nearest timer due in 30 ms the wait shrinks from 100 to 30; an
            // overdue timer gives 0.
            if (next != INT64_MAX)
              wait = std::min(wait, std::chrono::milliseconds(std::max<int64_t>(0, next - g_clock->NowMs())));
          }
          if (screen) {
            // Input and posts wake the same wait; input that came with a post is
            // handled first.
            lock.unlock();
            x11::Wait(wait.count());
            x11::Pump();
            if (x11::TakeLost()) CloseAllForLostDisplay();
            lock.lock();
          } else {
            l.cv.wait_for(lock, wait, [&] { return !l.queue.empty(); });
          }
        }
      }
      if (!l.queue.empty()) {
        // One item per pass, dispatched after the lock is released so its handler may post or open
        // nested loops.
        item.emplace(std::move(l.queue.front()));
        l.queue.pop_front();
      }
    }
    if (item) {
      Dispatch(*item);
      item.reset();  // the payload is released after handling
      WriteFramesIfChanged();
    }
    const auto now = std::chrono::steady_clock::now();
    // Window commands are applied at most every 100 ms of wall time, even under a manual clock.
    if (now - last_commands >= std::chrono::milliseconds(100)) {
      last_commands = now;
      platform::ApplyWindowCommands();
    }
  }
  // A final paint, so changes from the last handler show before a nested loop returns.
  WriteFramesIfChanged();
}

}  // namespace

// Fires the single earliest due timer across all windows, with ties going to the older window and
// the earlier timer. Example: due 100, elapse 30, now 170: successive calls fire it at 100, 130
// and 160, and then due 190 stops it.
bool LoopAccess::FireOne(int64_t now) {
    Window* best_w = nullptr;
    size_t best_i = 0;
    int64_t best_due = INT64_MAX;
    for (Window* w : L().order) {
      for (size_t i = 0; i < w->timers_.size(); ++i) {
        if (w->timers_[i].due <= now && w->timers_[i].due < best_due) {
          best_due = w->timers_[i].due;
          best_w = w;
          best_i = i;
        }
      }
    }
    if (!best_w) return false;
    Window::Timer& t = best_w->timers_[best_i];
    // Rescheduled before notifying, by at least 1 ms so an elapse of 0 cannot fire forever at one
    // instant. Sender and id are copied first because a handler calling SetTimer or KillTimer can
    // invalidate t.
    t.due += std::max<int64_t>(1, t.elapse);
    Control* sender = t.control;
    const int id = t.id;
    best_w->SendNotify(sender, "timer", static_cast<uintptr_t>(id));
    return true;
}

int64_t LoopAccess::NextDue() {
    int64_t next = INT64_MAX;
    for (Window* w : L().order)
      for (const auto& t : w->timers_) next = std::min(next, t.due);
    // INT64_MAX when no window has a timer.
    return next;
}

namespace {
void FireDueTimers(int64_t now) {
  // Bounded, so a timer whose handler keeps it due cannot stall the loop.
  for (int i = 0; i < 10000 && LoopAccess::FireOne(now); ++i) {
  }
}
}  // namespace

bool PostMessage(WindowHandle target, uint32_t id, uintptr_t wparam, intptr_t lparam, Payload payload) {
  auto& l = L();
  Item item;
  item.target = target;
  item.message = Message{id, wparam, lparam, std::move(payload)};
  {
    std::lock_guard lock(l.mu);
    // A null or unregistered target is refused, and nothing is queued.
    if (!target || !l.windows.count(target)) return false;  // `item` releases the payload
    l.queue.push_back(std::move(item));
  }
  l.cv.notify_all();
  // Wakes both waits in Run: the condition variable without a display, and X11's wait with one.
  x11::Wake();
  return true;
}

// Unlike PostMessage, tasks are always queued; they run on the UI thread in posting order,
// interleaved with messages.
void PostTask(std::function<void()> task) {
  auto& l = L();
  Item item;
  item.task = std::move(task);
  {
    std::lock_guard lock(l.mu);
    l.queue.push_back(std::move(item));
  }
  l.cv.notify_all();
  x11::Wake();
}

bool IsWindow(WindowHandle handle) {
  auto& l = L();
  std::lock_guard lock(l.mu);
  return handle && l.windows.count(handle);
}

bool IsUiThread() {
  auto& l = L();
  std::lock_guard lock(l.mu);
  // False on every thread until some window marks the UI thread.
  return l.ui_thread_set && l.ui_thread == std::this_thread::get_id();
}

// A null clock restores the steady one.
void SetClock(Clock* clock) { g_clock = clock ? clock : &g_steady; }
Clock& GetClock() { return *g_clock; }

void AdvanceClock(int64_t ms) {
  auto* manual = dynamic_cast<ManualClock*>(g_clock);
  if (!manual || ms < 0) return;
  const int64_t target = manual->NowMs() + ms;
  // Steps time to each due timer in order and fires one per step, so handlers see NowMs equal to
  // their due time; max keeps an overdue timer from moving the clock back. Example: now 0, a 40 ms
  // timer, advance 100: it fires at 40 and 80, then 120 lies past the target and the clock ends at
  // 100.
  for (int guard = 0; guard < 1000000; ++guard) {
    const int64_t next = LoopAccess::NextDue();
    if (next > target) break;
    manual->Set(std::max(next, manual->NowMs()));
    LoopAccess::FireOne(manual->NowMs());
  }
  manual->Set(target);
}

void SetLogHandler(std::function<void(const std::string&)> handler) { platform::SetLogHandler(std::move(handler)); }

void Log(const std::string& line) { platform::Log(line); }

bool HeadlessAsked() {
  const char* headless = std::getenv("VELMORO_UI_HEADLESS");
  // Only the exact value 1 asks for headless; any other value, or none, does not.
  return headless && std::string_view(headless) == "1";
}

bool HasDisplay() { return x11::Active(); }

bool DisplayLost() { return x11::Active() && x11::Lost(); }

bool WindowsReachable() {
  const char* script = std::getenv("VELMORO_UI_SCRIPT");
  // A non-empty script path counts as reachable, since the driver answers the windows.
  return (script && *script) || HasDisplay();
}

void SetUnreachableHandler(std::function<void()> handler) {
  std::lock_guard lock(g_hooks_mu);
  g_unreachable = std::move(handler);
}

void SetSkinFailureHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(g_hooks_mu);
  g_skin_failure = std::move(handler);
}

Window::Window() = default;

Window::~Window() {
  if (hwnd_) Destroy();
}

bool Window::Create(WindowHandle parent, const std::wstring& title, uint32_t style, uint32_t) {
  MarkUiThread();
  static std::once_flag script_once;
  // Runs once per process, on the first window created: a script path switches to a manual clock
  // and starts the script.
  std::call_once(script_once, [] {
    // A scripted run moves time only through its steps, as tests do.
    const char* script = std::getenv("VELMORO_UI_SCRIPT");
    if (!script || !*script) return;
    static ManualClock* clock = new ManualClock();
    SetClock(clock);
    testing::StartScript(script);
  });
  std::string why;
  auto spec = LoadSkin(GetSkinFile(), &why);
  if (!spec) {
    const std::string line = "skin load failed: " + why;
    Log(line);
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(g_hooks_mu);
      handler = g_skin_failure;
    }
    // Without a handler the process ends at once through _exit, skipping destructors and atexit
    // work; with a handler, Create returns false.
    if (!handler) _exit(kSkinFailureExitCode);
    handler(line);
    return false;
  }
  root_ = std::move(spec->root);
  root_->SetWindow(this);
  fonts_ = std::move(spec->fonts);
  skin_attributes_ = std::move(spec->attributes);
  width_ = spec->width;
  height_ = spec->height;
  title_ = title;
  parent_ = parent;
  // Registered before InitWindow runs, so posts to hwnd_ made while initializing are accepted.
  hwnd_ = platform::RegisterWindow(GetWindowClassName(), title, &Host());
  {
    auto& l = L();
    std::lock_guard lock(l.mu);
    l.windows[hwnd_] = this;
    l.order.push_back(this);
  }
  // Wakes any driver waiting for this window's class.
  testing::internal::OnWindowsChanged();
  InitWindow();
  if (style & kWsVisible) ShowWindow(true);
  Invalidate();
  return true;
}

void Window::Destroy() {
  if (!hwnd_) return;
  // As an owner's destruction does on Windows: what it owns goes first, and their modal
  // loops end with the cancel result.
  const std::vector<Window*> all = Windows();
  // Owned windows go newest first, each taking kCancelResult as its modal result. The FromHandle
  // check skips any already destroyed by an earlier recursive Destroy.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    Window* owned = *it;
    if (owned == this || owned->parent_ != hwnd_ || !FromHandle(owned->hwnd())) continue;
    owned->result_ = kCancelResult;
    owned->Destroy();
  }
  visible_ = false;
  // Cleared so that FireOne and NextDue never reach this window's controls again.
  timers_.clear();
  hot_ = pressed_ = focus_ = nullptr;
  x11::Forget(*this);
  internal::ForgetImages(*this);
  platform::UnregisterWindow(hwnd_);
  {
    auto& l = L();
    std::lock_guard lock(l.mu);
    l.windows.erase(hwnd_);
    l.order.erase(std::remove(l.order.begin(), l.order.end(), this), l.order.end());
  }
  // Clearing hwnd_ is what ends this window's ShowModal loop.
  hwnd_ = nullptr;
  testing::internal::OnWindowsChanged();
}

void Window::ShowWindow(bool show) {
  // Nothing to do unless the state changes, except showing a minimized window, which restores it.
  if (visible_ == show && !(show && minimized_)) return;
  visible_ = show;
  if (show) minimized_ = false;
  if (!show) hot_ = pressed_ = nullptr;
  Invalidate();
  x11::Sync(*this);
  testing::internal::OnWindowsChanged();
}

void Window::Minimize() {
  minimized_ = true;
  foreground_ = false;
  hot_ = pressed_ = nullptr;
  Invalidate();
  x11::Sync(*this);
}

void Window::SetForeground() {
  // Only one window holds the foreground at a time.
  for (Window* w : Windows()) w->foreground_ = false;
  foreground_ = true;
  minimized_ = false;
  Invalidate();
  x11::Activate(*this);
}

void Window::CenterWindow() {
  // Over the owner when there is one, else over the screen (1920 x 1080 without one).
  int px = 0, py = 0, pw = 1920, ph = 1080;
  x11::ScreenSize(&pw, &ph);
  if (Window* p = FromHandle(parent_)) {
    px = p->x_;
    py = p->y_;
    pw = p->width_;
    ph = p->height_;
  }
  // Example: a screen 1920 wide and a width_ of 400 give x_ 760. With an owner, its position and
  // size are used instead.
  x_ = px + (pw - width_) / 2;
  y_ = py + (ph - height_) / 2;
  x11::Sync(*this);
}

void Window::Move(int x, int y) {
  x_ = x;
  y_ = y;
  x11::Sync(*this);
}

void Window::ResizeClient(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  NeedLayout();
  Invalidate();
  x11::Sync(*this);
}

bool Window::SetIcon(int resource_id) {
  // An id with no icon resource fails and leaves icon_ unchanged.
  if (platform::FindResourceData(L"ICON", resource_id).empty()) return false;
  icon_ = resource_id;
  x11::Sync(*this);
  return true;
}

void Window::SetHot(Control* control) {
  if (hot_ == control) return;
  // The areas of both the old and the new control are redrawn.
  if (hot_) InvalidateRect(hot_->rect());
  hot_ = control;
  if (hot_) InvalidateRect(hot_->rect());
}

void Window::SetPressed(Control* control) {
  if (pressed_ == control) return;
  if (pressed_) InvalidateRect(pressed_->rect());
  pressed_ = control;
  if (pressed_) InvalidateRect(pressed_->rect());
}

void Window::InvalidateRect(const Rect& r) {
  // Whole-window damage already covers r. With a layout pending, rects may be stale, so the whole
  // window is taken instead.
  if (dirty_) return;
  if (layout_dirty_) {
    Invalidate();
    return;
  }
  // Rings around a control are drawn up to a few pixels outside it.
  constexpr int kAround = 4;
  // Example: r {0,0,10,10} in a 100 by 100 window grows to {0,0,14,14}, clipped to the client
  // area. A rect lying wholly outside clips to empty and is dropped.
  const Rect wide{std::max(0, r.left - kAround), std::max(0, r.top - kAround), std::min(width_, r.right + kAround),
                  std::min(height_, r.bottom + kAround)};
  if (wide.right <= wide.left || wide.bottom <= wide.top) return;
  // Many small changes cost more than one whole frame.
  if (dirty_rects_.size() >= 32) {
    Invalidate();
    return;
  }
  dirty_rects_.push_back(wide);
}

Window::Damage Window::TakeDamage() {
  Damage d;
  // Damage is reset as it is taken, and whole damage makes the rect list moot.
  d.whole = std::exchange(dirty_, false);
  d.rects = std::exchange(dirty_rects_, {});
  d.any = d.whole || !d.rects.empty();
  if (d.whole) d.rects.clear();
  return d;
}

void Window::SetFocus(Control* control) {
  focus_ = control;
  // Caret and selection anchor start at the end of the control's text, or at 0 with no control.
  caret_ = anchor_ = control ? control->text().size() : 0;
  Invalidate();
}

Rect Window::CaptionRect() const {
  auto it = skin_attributes_.find("caption");
  if (it == skin_attributes_.end()) return {};
  auto r = ParseRect(it->second);
  // A missing or unparsable caption, or one with a non-positive height, gives an empty rect.
  // Example: r {2,0,2,30} with width_ 400 gives {2,0,398,30}.
  if (!r || r->bottom <= 0) return {};
  // Insets from the left, top and right edges; the bottom value is the height.
  return {r->left, r->top, width_ - r->right, r->bottom};
}

void Window::SetEnabled(bool enabled) {
  enabled_ = enabled;
  if (!enabled) hot_ = pressed_ = nullptr;
  Invalidate();
}

void Window::Close(int code) {
  // The owner is re-enabled at once, before the close is handled, and stays enabled even if
  // OnCloseRequest refuses the close.
  if (Window* owner = FromHandle(parent_)) owner->SetEnabled(true);
  PostMessage(hwnd_, kWmClose, static_cast<uintptr_t>(code));
}

void Window::HandleClose(int code) {
  // A true OnCloseRequest refuses: the window stays open and result_ is unchanged.
  if (OnCloseRequest(code)) return;
  result_ = code;
  if (Window* owner = FromHandle(parent_)) owner->SetEnabled(true);
  Destroy();
}

int Window::ShowModal() {
  MarkUiThread();
  // Without a display or a script the unreachable handler runs, if one is set, and the modal loop
  // still starts.
  if (!WindowsReachable()) {
    std::function<void()> handler;
    {
      std::lock_guard lock(g_hooks_mu);
      handler = g_unreachable;
    }
    if (handler) handler();
  }
  Window* owner = FromHandle(parent_);
  if (owner) owner->SetEnabled(false);
  ShowWindow(true);
  // Shown after the display was lost: nobody can answer it either.
  if (DisplayLost()) PostMessage(hwnd(), kWmClose, 0);
  // Called before the loop, so driver actions that opened this box are answered and the script can
  // reach the box.
  testing::internal::OnModalLoop();
  Run([this] { return hwnd_ == nullptr; });
  // Looked up again because the owner may have been destroyed while the box was up.
  if ((owner = FromHandle(parent_))) owner->SetEnabled(true);
  // kCancelResult when an owner's Destroy closed the box.
  return result_;
}

namespace {
Control* FindIn(Control* c, const std::string& name) {
  // Depth-first, parent before children; the first match in that order wins.
  if (c->name() == name) return c;
  for (Control* child : c->children())
    if (Control* found = FindIn(child, name)) return found;
  return nullptr;
}
}  // namespace

Control* Window::FindControl(const std::string& name) const {
  // An empty name never matches.
  if (!root_ || name.empty()) return nullptr;
  return FindIn(root_.get(), name);
}

void Window::SendNotify(Control* sender, const std::string& type, uintptr_t wparam, intptr_t lparam) {
  Notification n{type, sender, wparam, lparam};
  Notify(n);
}

bool Window::Click(Control* control) {
  if (!control || !hwnd_ || !visible_ || !enabled_) return false;
  if (!control->IsShown() || !control->IsEnabledInTree()) return false;
  SendNotify(control, "click");
  // Toggled after the notify, and only if the handler left the window alive.
  if (auto* option = dynamic_cast<Option*>(control); option && hwnd_) option->Selected(!option->selected());
  return true;
}

bool Window::TypeText(Control* control, const std::wstring& text) {
  auto* edit = dynamic_cast<Edit*>(control);
  if (!edit || !hwnd_ || !visible_ || !enabled_) return false;
  if (!edit->IsShown() || !edit->IsEnabledInTree() || edit->read_only()) return false;
  edit->SetText(text);
  SendNotify(edit, "textchanged");
  return true;
}

bool Window::SetTimer(Control* control, int id, int64_t elapse_ms) {
  if (!control || elapse_ms < 0 || !hwnd_) return false;
  // A timer with the same control and id is replaced, restarting its period from now.
  KillTimer(control, id);
  timers_.push_back({control, id, elapse_ms, g_clock->NowMs() + elapse_ms});
  return true;
}

bool Window::KillTimer(Control* control, int id) {
  auto it = std::find_if(timers_.begin(), timers_.end(),
                         [&](const Timer& t) { return t.control == control && t.id == id; });
  if (it == timers_.end()) return false;
  timers_.erase(it);
  return true;
}

bool Window::HasTimer(Control* control, int id) const {
  return std::any_of(timers_.begin(), timers_.end(),
                     [&](const Timer& t) { return t.control == control && t.id == id; });
}

void Window::Layout() {
  if (!layout_dirty_ || !root_) return;
  layout_dirty_ = false;
  // The root fills the client area, and its children follow through LayoutChildren.
  Place(root_.get(), {0, 0, width_, height_});
}

Window* FromHandle(WindowHandle handle) {
  if (!handle) return nullptr;
  auto& l = L();
  std::lock_guard lock(l.mu);
  auto it = l.windows.find(handle);
  return it == l.windows.end() ? nullptr : it->second;
}

std::vector<Window*> Windows() {
  auto& l = L();
  std::lock_guard lock(l.mu);
  // A copy in creation order, so callers may iterate it while windows are created or destroyed.
  return l.order;
}

void DiscardQueueForTesting() {
  // Declared before the lock, so the dropped tasks and payloads are destroyed after the lock is
  // released.
  std::deque<Item> dropped;
  auto& l = L();
  std::lock_guard lock(l.mu);
  dropped.swap(l.queue);
}

}  // namespace ui
