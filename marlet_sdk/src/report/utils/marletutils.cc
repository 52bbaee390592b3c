/*
 * Checks UTF-8 strictly, counts its characters, and repairs text that fails the check by reading
 * it in the ANSI code page. Utf8String ties the check to the count, and both ToValidUtf8 and
 * ConvertParams go through it. The remaining functions wrap platform converters for UTF-8/UTF-16
 * and the executable path, and LogRequest writes one line about a request through the SDK logger.
 */
#include "marlet_sdk/src/report/utils/marletutils.h"

#include <cstring>
#include <stdexcept>

#include "marlet_sdk/src/report/log/marlet_logger.h"
#include "marlet_sdk/src/report/transport/marlet_request.h"
#include "platform/codepage.h"
#include "platform/process.h"
#include "platform/text.h"

namespace utils {
namespace {

// Bytes 80-BF, the only ones that may follow a lead byte.
bool Continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

}  // namespace

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    size_t size;
    // Some lead bytes narrow this range: E0 needs A0-BF, ED 80-9F, F0 90-BF and F4 80-8F, which
    // refuses overlong forms, surrogates and code points above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c <= 0x7F) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // C0 and C1 would only start overlong forms of ASCII, so they are refused:
      // every value stored later as JSON must be strict UTF-8.
      size = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      size = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      size = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      // A continuation byte used as a lead byte, C0, C1 and F5-FF all end up here.
      return false;
    }
    // A sequence cut short by the end of the text fails; for example, E2 82 at the end needs three
    // bytes but has only two.
    if (n - i < size) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (size_t k = 2; k < size; ++k)
      if (!Continuation(p[i + k])) return false;
    i += size;
  }
  return true;
}

size_t CountUtf8Chars(std::string_view text) {
  size_t count = 0;
  // The count grows once per lead byte; a truncated last sequence still counts as one, because a
  // jump of i past the size just ends the loop.
  for (size_t i = 0; i < text.size(); ++count) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xF8) == 0xF0) {
      i += 4;
    } else if ((c & 0xF0) == 0xE0) {
      i += 3;
    } else if ((c & 0xE0) == 0xC0) {
      i += 2;
    } else {
      i += 1;
    }
  }
  return count;
}

void Utf8String::Assign(const std::string& text) {
  // The text is checked before anything changes, so on a throw text_ and count_ keep their old
  // values.
  if (!IsValidUtf8(text)) throw std::invalid_argument("Invalid UTF-8 string\n");
  text_ = text;
  count_ = CountUtf8Chars(text_);
}

// A null pointer is treated as empty text.
void Utf8String::Assign(const char* text) { Assign(std::string(text ? text : "")); }

std::string ToValidUtf8(const std::string& value) {
  if (value.empty()) return value;
  Utf8String holder;
  try {
    holder.Assign(value);
  } catch (const std::invalid_argument&) {
  }
  // Valid non-empty text always counts at least one character, so a zero count here means Assign
  // threw.
  if (holder.count() != 0) return holder.text();

  // Read as ANSI text, NUL included as the platform converter is given it; the UTF-8
  // result is as long as the converter needs (a euro sign takes three bytes).
  std::string with_nul(value);
  with_nul.push_back('\0');
  std::string converted;
  if (auto wide = platform::CodePageToWide(platform::AnsiCodePage(), with_nul)) converted = platform::WideToUtf8(*wide);
  // Cuts at the first NUL, dropping the terminator carried through from with_nul and anything
  // after an embedded NUL.
  converted.resize(std::strlen(converted.c_str()));
  try {
    holder.Assign(converted);
  } catch (const std::invalid_argument&) {
  }
  if (holder.count() != 0) return holder.text();
  // Reached when the conversion failed or gave empty or still invalid text.
  return "Invalid UTF-8 String";
}

void ConvertParams(Marlet::ParamMap& destination, const Marlet::ParamMap& source, bool repair) {
  // operator[] inserts missing keys and overwrites existing ones.
  for (const auto& [key, value] : source) destination[key] = repair ? ToValidUtf8(value) : value;
}

std::wstring Utf8ToUtf16(const char* text, int length) {
  if (!text) return {};
  // A negative length means the text is NUL-terminated.
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  return platform::Utf8ToWide(std::string_view(text, n));
}

std::string Utf16ToUtf8(const wchar_t* text, int length) {
  if (!text) return {};
  const size_t n = length < 0 ? std::wcslen(text) : static_cast<size_t>(length);
  return platform::WideToUtf8(std::wstring_view(text, n));
}

std::wstring GetProcessFileName() {
  const std::wstring path = platform::ExecutablePath();
  if (path.empty()) return {};
  // Both separators are searched for, so a path with forward slashes still yields just the name.
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

void LogRequest(const std::string& prefix, const std::shared_ptr<MarletRequest>& request) {
  if (!request || !Marlet::LogGateOpen()) return;
  // Copies, so reading a missing key neither fails nor changes the request.
  Marlet::ParamMap first = request->params;
  Marlet::ParamMap second = request->params;
  Marlet::LogStream line(1, "marlet_sdk/src/report/utils/marletutils", "utils::LogRequest", 42,
                         static_cast<int>(platform::CurrentThreadId()));
  line << prefix << ", event_code=" << request->event_code << ", log_id=" << first["log_id"]
       << ", event_time=" << second["event_time"];
  // The gate is read again before the count is added, so a gate closed meanwhile leaves it out;
  // the cast makes the stream print a number.
  if (Marlet::LogGateOpen()) line << ", report_count=" << static_cast<unsigned>(request->report_count);
}

}  // namespace utils
