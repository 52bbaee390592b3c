// Text conversions the platform layer needs at its seams. Never locale-dependent.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// UTF-8 -> wide (UTF-32 here). Malformed sequences become U+FFFD; never fails.
std::wstring Utf8ToWide(std::string_view utf8);
// Wide -> UTF-8. Surrogates and values above U+10FFFF become U+FFFD.
std::string WideToUtf8(std::wstring_view wide);
// Wide -> UTF-16LE bytes, optionally with a terminating NUL (two zero bytes).
std::vector<uint8_t> WideToUtf16Le(std::wstring_view wide, bool with_nul);
// UTF-16LE bytes -> wide; stops at the first NUL unit. An odd trailing byte is ignored.
std::wstring Utf16LeToWide(const uint8_t* data, size_t size);
// ASCII-only case folding, as used for registry key and value names.
std::wstring FoldCase(std::wstring_view s);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);

}  // namespace platform
