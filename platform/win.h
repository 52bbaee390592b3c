// Small Windows facilities with no twin on this host: the COM apartment, top-level
// windows looked up by class, and resources linked into the executable.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform {

// COM apartment of the calling thread, as CoInitializeEx keeps it: the first call picks
// the apartment (coinit bit 0x2: single-threaded, else multithreaded) and returns S_OK;
// a later call asking the same apartment nests and returns S_FALSE; one asking the other
// apartment changes nothing and returns RPC_E_CHANGED_MODE. Each successful call needs
// one CoUninitialize; the last one leaves the apartment.
inline constexpr long kS_OK = 0;
inline constexpr long kS_FALSE = 1;
inline constexpr long kRPC_E_CHANGED_MODE = static_cast<long>(static_cast<int32_t>(0x80010106u));
inline constexpr uint32_t kCoinitMultithreaded = 0x0;
inline constexpr uint32_t kCoinitApartmentThreaded = 0x2;
long CoInitializeEx(void* reserved, uint32_t coinit);
void CoUninitialize();
int ComInitCount();  // for tests: nesting depth on this thread
enum class ComApartment { kNone, kSingleThreaded, kMultithreaded };
ComApartment CurrentComApartment();

using WindowHandle = void*;

// The owner of registered windows: applies what ShowWindow and SetForegroundWindow ask,
// from any thread (the window kit hands it to its UI thread).
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual void Show(WindowHandle window, int show_command) = 0;
  virtual void Foreground(WindowHandle window) = 0;
};
// Top-level windows are registered by the window kit and listed in the machine root, so
// another process can find them and ask their owner to show them. A handle names its
// process. `host` must outlive the registration.
WindowHandle RegisterWindow(const std::wstring& class_name, const std::wstring& title, WindowHost* host);
void UnregisterWindow(WindowHandle window);
// A window of this process first, then one listed by another live process. A null or
// empty class or title matches any.
WindowHandle FindWindowW(const wchar_t* class_name, const wchar_t* title);
// SW_ commands (0 hide, 1 normal, 5 show, 6 minimise, 9 restore). A window of another
// process gets the command through the machine root; its owner applies it when it
// next calls ApplyWindowCommands. False for a handle that names no listed window.
bool ShowWindow(WindowHandle window, int show_command);
bool SetForegroundWindow(WindowHandle window);
// Applies the commands other processes sent to this process's windows.
void ApplyWindowCommands();

// The default browser's stand-in: an http(s) address is appended as one line to
// <machine root>/browser.log. False for anything else, or an address holding a control
// character.
bool OpenUrlInBrowser(const std::wstring& url);

// Resources are linked in by (type, id); an empty span when absent.
std::span<const uint8_t> FindResourceData(const std::wstring& type, int id);

}  // namespace platform
