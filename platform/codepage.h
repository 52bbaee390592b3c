// The system ANSI code page (GetACP) and conversions to and from it, served by iconv.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr uint32_t kCodePageUtf8 = 65001;

// The machine's ANSI code page: 936 (Simplified Chinese GBK) unless set otherwise.
// Safe from any thread.
uint32_t AnsiCodePage();
// Changes the ANSI code page for this process (tests, and machines set up for another
// locale).
void SetAnsiCodePage(uint32_t code_page);

// As WideCharToMultiByte without flags: never fails; characters the code page cannot
// represent (and invalid code points) become its default character "?". An unknown
// code page keeps ASCII and replaces everything else.
std::string WideToCodePage(uint32_t code_page, std::wstring_view wide);

// As MultiByteToWideChar without flags: a byte sequence the code page does not define
// becomes U+FFFD. Empty when the code page is unknown.
std::optional<std::wstring> CodePageToWide(uint32_t code_page, std::string_view bytes);

}  // namespace platform
