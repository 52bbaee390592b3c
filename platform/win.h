// Small Windows facilities with no twin on this host: the COM apartment, top-level
// windows looked up by class, and resources linked into the executable.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform {

// COM apartment state of the calling thread. Returns 0 (S_OK), 1 (S_FALSE: already
// initialised on this thread) as CoInitializeEx does.
long CoInitializeEx(void* reserved, uint32_t coinit);
void CoUninitialize();
int ComInitCount();  // for tests: nesting depth on this thread

using WindowHandle = void*;
// Top-level windows of this process, registered by the window kit.
WindowHandle FindWindowW(const wchar_t* class_name, const wchar_t* title);
bool ShowWindow(WindowHandle window, int show_command);

// Resources are linked in by (type, id); an empty span when absent.
std::span<const uint8_t> FindResourceData(const std::wstring& type, int id);

}  // namespace platform
