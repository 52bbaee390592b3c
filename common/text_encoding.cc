#include "common/text_encoding.h"

#include "platform/codepage.h"
#include "platform/text.h"

std::wstring Utf8ToWide(std::string_view utf8) { return platform::Utf8ToWide(utf8); }

std::string WideToUtf8(std::wstring_view wide) {
  std::wstring joined;
  joined.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    const auto hi = static_cast<uint32_t>(wide[i]);
    if (hi >= 0xD800 && hi <= 0xDBFF && i + 1 < wide.size()) {
      const auto lo = static_cast<uint32_t>(wide[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        joined.push_back(static_cast<wchar_t>(0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00)));
        ++i;
        continue;
      }
    }
    joined.push_back(wide[i]);
  }
  return platform::WideToUtf8(joined);
}

std::string WideToAnsi(std::wstring_view wide) {
  return platform::WideToCodePage(platform::AnsiCodePage(), wide);
}

std::string BytesToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string BytesToHex(const void* data, size_t size) {
  return BytesToHex(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
}
