/*
 * Drives the window kit from a thread other than the UI thread, for tests. Each Driver action is
 * wrapped by Run, posted with PostTask onto the UI thread, and the caller blocks on a shared
 * result until it arrives or patience_ runs out. Actions that may open a modal box register an
 * early answer in g_in_flight, and OnModalLoop hands that answer back when the box's loop starts,
 * so the caller returns while the box waits. OnWindowsChanged bumps a counter that the two window
 * waits sleep on between polls. StartScript reads JSON lines on a detached thread, and RunStep
 * maps each op onto one Driver call.
 */
#include "platform/ui/testing.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "platform/ui/render.h"

namespace ui::testing {
namespace {

// Driver actions running on the UI thread, innermost last; a modal loop that starts
// under one answers it, since the action then waits for a user.
std::vector<std::function<void()>> g_in_flight;  // UI thread

// Change counter bumped on window creation, showing and destruction. Waiters read it before
// checking and sleep until it differs, so a change made between the check and the wait still wakes
// them.
std::mutex g_change_mu;
std::condition_variable g_change_cv;
uint64_t g_changes = 0;

// The newest live window of the class (UI thread).
Window* FindWindowOfClass(const std::wstring& class_name) {
  // Windows() returns a copy of the creation order, oldest first, so walking it backwards finds
  // the newest match.
  auto all = Windows();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if ((*it)->alive() && (*it)->GetWindowClassName() == class_name) return *it;
  return nullptr;
}

Control* FindControlOf(const std::wstring& class_name, const std::string& name) {
  Window* w = FindWindowOfClass(class_name);
  if (!w) return nullptr;
  // Laid out first so that a rect read afterwards, as by Get, reflects pending size changes;
  // Layout does nothing when nothing is flagged.
  w->Layout();
  return w->FindControl(name);
}

}  // namespace

namespace internal {
void OnModalLoop() {
  // The list is moved out and cleared before any answer runs, so later actions start from an empty
  // list. Every action still waiting at this moment, outer ones included, gets its modal result.
  auto answer = std::move(g_in_flight);
  g_in_flight.clear();
  for (auto& f : answer)
    if (f) f();
}

void OnWindowsChanged() {
  {
    std::lock_guard lock(g_change_mu);
    ++g_changes;
  }
  g_change_cv.notify_all();
}
}  // namespace internal

template <class F>
auto Driver::Run(F f, std::optional<decltype(f())> on_modal) -> std::optional<decltype(f())> {
  using R = decltype(f());
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> result;
  };
  // Shared with the posted task, so a task that finishes after the caller gave up still writes
  // into live state.
  auto state = std::make_shared<State>();
  PostTask([state, f, on_modal]() mutable {
    auto answer = [state](R r) {
      std::lock_guard lock(state->mu);
      if (state->result) return;  // a modal loop answered first
      state->result = std::move(r);
      state->cv.notify_all();
    };
    // Registered before f runs, so a modal loop starting inside f can answer for it.
    if (on_modal) g_in_flight.push_back([answer, on_modal] { answer(*on_modal); });
    const size_t depth = g_in_flight.size();
    R r = f();
    // If a modal loop cleared the list during f, its size is below depth and this action's entry,
    // already used, is not popped again.
    if (on_modal && g_in_flight.size() == depth) g_in_flight.pop_back();
    answer(std::move(r));
  });
  std::unique_lock lock(state->mu);
  // Waits at most patience_. On timeout result stays empty and the caller gets nullopt, though the
  // task may still run later.
  state->cv.wait_for(lock, patience_, [&] { return state->result.has_value(); });
  return state->result;
}

bool Driver::WaitForWindow(const std::wstring& class_name) {
  const auto give_up = std::chrono::steady_clock::now() + patience_;
  while (std::chrono::steady_clock::now() < give_up) {
    uint64_t seen;
    {
      std::lock_guard lock(g_change_mu);
      seen = g_changes;
    }
    // Asked of the UI thread only once the window exists, so no action waits for a
    // loop that is not running.
    if (platform::FindWindowW(class_name.c_str(), nullptr)) {
      auto found = Run([class_name] {
        Window* w = FindWindowOfClass(class_name);
        return w != nullptr && w->visible();
      });
      // A timed-out query counts as not found, and the loop tries again.
      if (found.value_or(false)) return true;
    }
    std::unique_lock lock(g_change_mu);
    // Sleeps at most 20 ms, waking early on any window change, then checks again until patience_
    // is spent.
    g_change_cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return g_changes != seen; });
  }
  return false;
}

bool Driver::WaitForWindowGone(const std::wstring& class_name) {
  const auto give_up = std::chrono::steady_clock::now() + patience_;
  while (std::chrono::steady_clock::now() < give_up) {
    if (!platform::FindWindowW(class_name.c_str(), nullptr)) return true;
    std::unique_lock lock(g_change_mu);
    // With no predicate this is a pause of up to 20 ms that a window change cuts short.
    g_change_cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return false;
}

bool Driver::Click(const std::wstring& class_name, const std::string& control) {
  // on_modal is true, so a click that opens a modal box reports success once the box's loop
  // starts.
  return Run([class_name, control] {
           Window* w = FindWindowOfClass(class_name);
           Control* c = FindControlOf(class_name, control);
           return w && c && w->Click(c);
         },
         true)
      .value_or(false);
}

bool Driver::SetText(const std::wstring& class_name, const std::string& control, const std::wstring& text) {
  return Run([class_name, control, text] {
           Window* w = FindWindowOfClass(class_name);
           Control* c = FindControlOf(class_name, control);
           return w && c && w->TypeText(c, text);
         },
         true)
      .value_or(false);
}

bool Driver::Close(const std::wstring& class_name) {
  return Run([class_name] {
           Window* w = FindWindowOfClass(class_name);
           if (!w || !w->enabled()) return false;
           // Only posts the close: the window handles it later and may refuse it in
           // OnCloseRequest. A disabled window, such as the owner of an open modal box, is not
           // asked at all.
           return PostMessage(w->hwnd(), kWmClose, 0);
         })
      .value_or(false);
}

bool Driver::Advance(int64_t ms) {
  return Run([ms] {
           // Returns false under the real clock, where timers follow wall time instead.
           if (!GetClock().manual()) return false;
           AdvanceClock(ms);
           return true;
         },
         true)
      .value_or(false);
}

bool Driver::Idle() { return Run([] { return true; }, true).value_or(false); }

std::optional<ControlState> Driver::Get(const std::wstring& class_name, const std::string& control) {
  // A timeout and a missing control both end as nullopt. Option is tested before Button, so an
  // option reports its selection and option image, never the button state image; a progress value
  // is read in either case.
  return Run([class_name, control]() -> std::optional<ControlState> {
           Control* c = FindControlOf(class_name, control);
           if (!c) return std::nullopt;
           ControlState s;
           s.kind = KindName(c->kind());
           s.visible = c->IsShown();
           s.enabled = c->IsEnabledInTree();
           s.text = c->text();
           s.rect = c->rect();
           s.bkimage = c->bkimage();
           if (auto* o = dynamic_cast<Option*>(c)) {
             s.selected = o->selected();
             s.image = o->OptionImage();
           } else if (auto* b = dynamic_cast<Button*>(c)) {
             s.image = b->StateImage();
           }
           if (auto* p = dynamic_cast<Progress*>(c)) s.value = p->value();
           return s;
         })
      .value_or(std::nullopt);
}

std::optional<WindowState> Driver::GetWindow(const std::wstring& class_name) {
  return Run([class_name]() -> std::optional<WindowState> {
           Window* w = FindWindowOfClass(class_name);
           if (!w) return std::nullopt;
           // Fields follow WindowState's order: visible, enabled, minimized, foreground, width,
           // height, icon, title.
           return WindowState{w->visible(),       w->enabled(),   w->minimized(), w->foreground(),
                              w->client_width(), w->client_height(), w->icon(),   w->title()};
         })
      .value_or(std::nullopt);
}

bool Driver::Snapshot(const std::wstring& class_name, const std::filesystem::path& png) {
  return Run([class_name, png] {
           Window* w = FindWindowOfClass(class_name);
           return w && RenderToFile(*w, png);
         })
      .value_or(false);
}

namespace {

constexpr auto kFileWait = std::chrono::seconds(60);

// Ops needing no window are handled first, then those needing only a window, then those needing a
// control. A missing or non-string key, a negative ms or an unknown op fails the step.
bool RunStep(Driver& d, const nlohmann::json& step) {
  if (!step.is_object() || !step.contains("op") || !step["op"].is_string()) return false;
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!step.contains(key) || !step[key].is_string()) return std::nullopt;
    return step[key].get<std::string>();
  };
  const std::string op = step["op"];
  if (op == "idle") return d.Idle();
  if (op == "file") {
    // A test's own signal (a lock taken, a server up): the script goes on once the host
    // file exists, and fails the step past a minute.
    auto path = text("path");
    if (!path || path->empty()) return false;
    const auto give_up = std::chrono::steady_clock::now() + kFileWait;
    std::error_code ec;
    // The error_code overload keeps a failing check from throwing; it counts as not there yet and
    // is polled every 10 ms.
    while (!std::filesystem::exists(*path, ec)) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  if (op == "advance") {
    if (!step.contains("ms") || !step["ms"].is_number_integer()) return false;
    const int64_t ms = step["ms"].get<int64_t>();
    return ms >= 0 && d.Advance(ms);
  }
  auto window = text("window");
  if (!window) return false;
  const std::wstring cls = platform::Utf8ToWide(*window);
  if (op == "wait") return d.WaitForWindow(cls);
  if (op == "gone") return d.WaitForWindowGone(cls);
  if (op == "close") return d.Close(cls);
  if (op == "snapshot") {
    auto path = text("path");
    return path && d.Snapshot(cls, *path);
  }
  auto control = text("control");
  if (!control) return false;
  if (op == "click") return d.Click(cls, *control);
  if (op == "settext") {
    auto t = text("text");
    return t && d.SetText(cls, *control, platform::Utf8ToWide(*t));
  }
  return false;
}

}  // namespace

void StartScript(const std::filesystem::path& file) {
  // Detached, so the script runs alongside the UI thread and its steps block only this thread.
  std::thread([file] {
    std::ifstream in(file);
    if (!in) {
      Log("ui script: cannot open " + file.string());
      return;
    }
    Driver driver;
    std::string line;
    // Blank lines are counted too, so logged step numbers match the file's line numbers.
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      // Parses without exceptions. A malformed line comes back discarded and ends the script like
      // a failed step.
      const auto step = nlohmann::json::parse(line, nullptr, false);
      if (step.is_discarded() || !RunStep(driver, step)) {
        Log("ui script: step " + std::to_string(number) + " failed: " + line.substr(0, 200));
        return;
      }
    }
  }).detach();
}

}  // namespace ui::testing
