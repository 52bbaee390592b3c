// Test driver of the window kit. Each action is posted onto the UI thread and runs
// inside whichever loop is current there, as a user's input would; the calling thread
// waits for its result. An action that opens a modal box returns once the box's loop
// runs, so the next actions reach the box. Call from any thread but the UI thread.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/ui/window.h"

namespace ui::testing {

struct ControlState {
  std::string kind;
  bool visible = false;  // visible itself and every ancestor
  bool enabled = false;  // enabled itself and every ancestor
  bool selected = false;
  std::wstring text;
  int value = 0;
  Rect rect;
  std::string bkimage;
  std::string image;  // the state image shown now (buttons and options)
};

struct WindowState {
  bool visible = false;
  bool enabled = false;
  bool minimized = false;
  bool foreground = false;
  int width = 0, height = 0;
  int icon = 0;
  std::wstring title;
};

class Driver {
 public:
  // Gives up an action after `patience` (a guard against a loop that never runs).
  explicit Driver(std::chrono::milliseconds patience = std::chrono::seconds(30)) : patience_(patience) {}

  // Waits until a visible window of the class exists.
  bool WaitForWindow(const std::wstring& class_name);
  // Waits until no window of the class exists; needs no running loop.
  bool WaitForWindowGone(const std::wstring& class_name);
  bool Click(const std::wstring& class_name, const std::string& control);
  bool SetText(const std::wstring& class_name, const std::string& control, const std::wstring& text);
  // The window's system close (code 0).
  bool Close(const std::wstring& class_name);
  // Moves the manual clock on; timers fire at their due times.
  bool Advance(int64_t ms);
  // Returns once everything posted before it has been handled.
  bool Idle();
  std::optional<ControlState> Get(const std::wstring& class_name, const std::string& control);
  std::optional<WindowState> GetWindow(const std::wstring& class_name);
  bool Snapshot(const std::wstring& class_name, const std::filesystem::path& png);

 private:
  // Runs `f` on the UI thread and waits for its result; `on_modal`, when given, is the
  // result once a modal loop starts under `f` (the step then returns while the box is up).
  template <class F>
  auto Run(F f, std::optional<decltype(f())> on_modal = std::nullopt) -> std::optional<decltype(f())>;
  std::chrono::milliseconds patience_;
};

// Runs a script of JSON lines with the driver, on a thread of its own:
//   {"op":"wait","window":C}  {"op":"gone","window":C}  {"op":"click","window":C,"control":N}
//   {"op":"settext","window":C,"control":N,"text":T}  {"op":"close","window":C}
//   {"op":"advance","ms":M}  {"op":"idle"}  {"op":"snapshot","window":C,"path":P}
//   {"op":"file","path":P}  (waits, up to a minute, until the host file P exists: a test's
//   signal that something outside the run is ready)
// A malformed line or a failed step is logged and ends the script.
void StartScript(const std::filesystem::path& file);

namespace internal {
void OnWindowsChanged();
// A modal loop is about to run (UI thread).
void OnModalLoop();
}  // namespace internal

}  // namespace ui::testing
