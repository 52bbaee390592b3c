// The window kit's windows: a skin-built control tree, a process-wide UI thread with a
// posted-message queue and nested modal loops, notifications and timers. When DISPLAY
// names a reachable X server (and VELMORO_UI_HEADLESS is not "1") shown windows are X
// windows painted by the renderer and driven by pointer and keyboard; otherwise there is
// no screen and windows are drawn on request (render.h).
//
// Threads: the UI thread is the thread that creates windows and runs their loops. Only
// it touches windows and controls. PostMessage, PostTask, IsWindow and the handle
// functions of platform/win.h may be called from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/skin.h"
#include "platform/win.h"

namespace ui {

using WindowHandle = platform::WindowHandle;

inline constexpr uint32_t kWmClose = 0x0010;
inline constexpr uint32_t kWmUser = 0x0400;

// Window styles that the kit acts on.
inline constexpr uint32_t kWsVisible = 0x10000000;

// What a modal loop returns when its window's owner was destroyed under it (IDCANCEL).
inline constexpr int kCancelResult = 2;

// The installer's exit code when a window's skin cannot be loaded.
inline constexpr int kSkinFailureExitCode = 110;

struct Notification {
  std::string type;  // "click", "selectchanged", "timer", "textchanged"
  Control* sender = nullptr;
  uintptr_t wparam = 0;  // the timer id for "timer"
  intptr_t lparam = 0;
};

// What a posted message owns. It is freed after the message is handled, or at once when
// the post fails, or when the message is dropped because its window went away.
using Payload = std::shared_ptr<void>;
template <class T>
Payload MakePayload(T value) {
  return std::make_shared<T>(std::move(value));
}

struct Message {
  uint32_t id = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
  Payload payload;  // when set, wparam holds its address unless the poster chose another
};

// Queues a message for the window's UI thread. False when the handle names no live
// window of this process; the payload is then released before returning.
bool PostMessage(WindowHandle target, uint32_t id, uintptr_t wparam = 0, intptr_t lparam = 0, Payload payload = {});
// Queues `task` to run on the UI thread, inside whichever loop runs then.
void PostTask(std::function<void()> task);
bool IsWindow(WindowHandle handle);
bool IsUiThread();

// Clock of timers and of the screen's wait for a window manager's answer. The default is
// the steady clock; tests and scripted runs use a manual one that only moves through
// AdvanceClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowMs() = 0;
  virtual bool manual() const { return false; }
};
class ManualClock : public Clock {
 public:
  int64_t NowMs() override { return now_.load(); }
  bool manual() const override { return true; }
  void Set(int64_t ms) { now_.store(ms); }

 private:
  std::atomic<int64_t> now_{0};
};
// Not owned; null restores the steady clock. Call while no loop runs.
void SetClock(Clock* clock);
Clock& GetClock();
// UI thread, manual clock only: moves the clock forward, firing each timer at its
// exact due time in order.
void AdvanceClock(int64_t ms);

// The platform's log sink (platform/log.h), which the kit's lines go to; stderr by default.
void SetLogHandler(std::function<void(const std::string&)> handler);
void Log(const std::string& line);
// True when VELMORO_UI_HEADLESS is "1", which keeps the windows off any display; any other
// value is as if it were unset.
bool HeadlessAsked();
// True when shown windows go to an X display (decided once per process, on first use;
// UI thread).
bool HasDisplay();
// True once the X connection broke (the server went away): every window then got the
// system close, and one shown later gets it too (UI thread).
bool DisplayLost();
// True when someone can answer a window: it goes to an X display, or a UI script
// (VELMORO_UI_SCRIPT) drives the windows.
bool WindowsReachable();

// Called when a modal loop is about to wait for a user while windows are not reachable.
// The default does nothing (the loop waits); start-up ends the run instead.
void SetUnreachableHandler(std::function<void()> handler);

// Called when a window's skin cannot be loaded. The default logs and ends the process
// with kSkinFailureExitCode; a handler that returns makes Create fail instead.
void SetSkinFailureHandler(std::function<void(const std::string& why)> handler);

class Window {
 public:
  Window();
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Hooks for the window's own code.
  virtual std::wstring GetWindowClassName() const = 0;
  virtual std::string GetSkinFile() const = 0;
  // After the controls exist, during Create.
  virtual void InitWindow() {}
  // A close request with its code; true keeps the window open.
  virtual bool OnCloseRequest(int code) { return false; }
  // Messages from kWmUser up; `message` owns what the post carried.
  virtual intptr_t HandleCustomMessage(const Message& message, bool& handled) {
    handled = false;
    return 0;
  }
  virtual void Notify(Notification& notification) {}
  // What Enter clicks when the focus is on no button, and what Escape clicks; null for
  // nothing.
  virtual Control* DefaultButton() const { return nullptr; }
  virtual Control* CancelButton() const { return nullptr; }

  // Builds the window from its skin. False when the skin could not be loaded and the
  // failure handler returned.
  bool Create(WindowHandle parent, const std::wstring& title, uint32_t style, uint32_t ex_style);
  WindowHandle hwnd() const { return hwnd_.load(); }  // any thread
  WindowHandle parent() const { return parent_; }
  bool alive() const { return hwnd_.load() != nullptr; }

  void ShowWindow(bool show = true);
  bool visible() const { return visible_; }
  void Minimize();
  bool minimized() const { return minimized_; }
  void SetForeground();
  bool foreground() const { return foreground_; }
  void CenterWindow();
  // Moves the window's top-left corner to screen coordinates.
  void Move(int x, int y);
  int x() const { return x_; }
  int y() const { return y_; }
  void ResizeClient(int width, int height);
  int client_width() const { return width_; }
  int client_height() const { return height_; }
  // Icon from a resource ("ICON", id); false when the resource is missing.
  bool SetIcon(int resource_id);
  int icon() const { return icon_; }
  const std::wstring& title() const { return title_; }
  bool enabled() const { return enabled_; }
  void SetEnabled(bool enabled);

  // Re-enables the owner and posts a close request with `code`. A request that the
  // window does not keep destroys it and ends its modal loop with `code`.
  void Close(int code = 0);
  // Shows the window and runs a loop until it is destroyed; the owner is disabled
  // meanwhile. Returns the code of the close request that destroyed it.
  int ShowModal();
  int result() const { return result_; }
  // Destroys the window now, and first the windows it owns (UI thread).
  void Destroy();

  Control* root() const { return root_.get(); }
  Control* FindControl(const std::string& name) const;
  template <class T>
  T* Find(const std::string& name) const {
    return dynamic_cast<T*>(FindControl(name));
  }
  const std::vector<FontSpec>& fonts() const { return fonts_; }
  const std::map<std::string, std::string>& skin_attributes() const { return skin_attributes_; }

  void SendNotify(Control* sender, const std::string& type, uintptr_t wparam = 0, intptr_t lparam = 0);
  // What a user's click does: nothing on a hidden or disabled control or window; else
  // "click", then an option toggles ("selectchanged"). False when nothing happened.
  bool Click(Control* control);
  // What typing does: only into a shown, enabled, writable edit; sends "textchanged".
  bool TypeText(Control* control, const std::wstring& text);

  bool SetTimer(Control* control, int id, int64_t elapse_ms);
  bool KillTimer(Control* control, int id);
  bool HasTimer(Control* control, int id) const;

  // Pointer and keyboard state: the control under the pointer, the one pressed, the one
  // with the keyboard focus, and the caret and selection in a focused edit. The selection
  // runs between the anchor and the caret (either may be first); it is empty when they
  // meet. Both count characters and may lie past the text after it changed.
  Control* hot() const { return hot_; }
  Control* pressed() const { return pressed_; }
  Control* focus() const { return focus_; }
  size_t caret() const { return caret_; }
  size_t anchor() const { return anchor_; }
  void SetHot(Control* control);
  void SetPressed(Control* control);
  // Puts the caret after the control's text, with nothing selected.
  void SetFocus(Control* control);
  // Moves the caret and empties the selection.
  void SetCaret(size_t caret) { SetSelection(caret, caret); }
  void SetSelection(size_t anchor, size_t caret) {
    anchor_ = anchor;
    caret_ = caret;
    if (focus_) InvalidateRect(focus_->rect());
  }
  // The skin's caption area (dragging it moves the window); empty when it has none.
  Rect CaptionRect() const;

  // The whole window needs drawing again.
  void Invalidate() { dirty_ = true; }
  // Only `r` (client coordinates, widened by a few pixels for what is drawn around a
  // control) needs drawing again; the whole window while a layout is pending.
  void InvalidateRect(const Rect& r);
  // A layout moves controls: the whole window is drawn again.
  void NeedLayout() {
    layout_dirty_ = true;
    dirty_ = true;
  }
  // Lays the tree out when something moved since the last layout.
  void Layout();
  // What needs drawing since the last call: nothing, the whole window (`whole`), or
  // the rectangles in `rects`.
  struct Damage {
    bool any = false;
    bool whole = false;
    std::vector<Rect> rects;
  };
  Damage TakeDamage();

 private:
  friend struct LoopAccess;
  struct Timer {
    Control* control;
    int id;
    int64_t elapse;
    int64_t due;
  };
  void HandleClose(int code);

  std::atomic<WindowHandle> hwnd_{nullptr};
  WindowHandle parent_ = nullptr;
  std::unique_ptr<Control> root_;
  std::vector<FontSpec> fonts_;
  std::map<std::string, std::string> skin_attributes_;
  std::wstring title_;
  bool visible_ = false, minimized_ = false, foreground_ = false, enabled_ = true;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  int icon_ = 0;
  int result_ = 0;
  Control* hot_ = nullptr;
  Control* pressed_ = nullptr;
  Control* focus_ = nullptr;
  size_t caret_ = 0, anchor_ = 0;
  bool dirty_ = true, layout_dirty_ = true;
  std::vector<Rect> dirty_rects_;
  std::vector<Timer> timers_;
  std::shared_ptr<void> host_;
};

// The window of this process behind a handle (UI thread); null when gone.
Window* FromHandle(WindowHandle handle);
// Live windows of this process, oldest first (UI thread).
std::vector<Window*> Windows();

// Tests: drops queued messages and tasks (releasing their payloads).
void DiscardQueueForTesting();

}  // namespace ui
