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
// Top-level windows of this process, registered by the window kit.
WindowHandle FindWindowW(const wchar_t* class_name, const wchar_t* title);
bool ShowWindow(WindowHandle window, int show_command);

// Resources are linked in by (type, id); an empty span when absent.
std::span<const uint8_t> FindResourceData(const std::wstring& type, int id);

}  // namespace platform
