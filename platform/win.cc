#include "platform/win.h"

namespace platform {
namespace {
thread_local int t_com_depth = 0;
}

long CoInitializeEx(void*, uint32_t) { return t_com_depth++ == 0 ? 0 : 1; }

void CoUninitialize() {
  if (t_com_depth > 0) --t_com_depth;
}

int ComInitCount() { return t_com_depth; }

// No native windows exist in this process yet.
WindowHandle FindWindowW(const wchar_t*, const wchar_t*) { return nullptr; }
bool ShowWindow(WindowHandle window, int) { return window != nullptr; }

std::span<const uint8_t> FindResourceData(const std::wstring&, int) { return {}; }

}  // namespace platform
