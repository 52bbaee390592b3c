// Text conversions between UTF-8, wide text and the ANSI code page, and hexadecimal
// output. None fails: what cannot be mapped is replaced.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Malformed UTF-8 becomes U+FFFD, one per maximal bad sequence.
std::wstring Utf8ToWide(std::string_view utf8);
// A high/low surrogate pair (wide text that came from UTF-16) becomes one character;
// lone surrogates and values above U+10FFFF become U+FFFD.
std::string WideToUtf8(std::wstring_view wide);
// The system ANSI code page; characters it lacks become "?".
std::string WideToAnsi(std::wstring_view wide);

// Two upper-case hexadecimal digits per byte, no separators.
std::string BytesToHex(std::span<const uint8_t> bytes);
std::string BytesToHex(const void* data, size_t size);
