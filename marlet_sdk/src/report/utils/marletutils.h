// Small text helpers of the report SDK: the UTF-8 check and repair every parameter
// value passes before it is packed, parameter map conversion, UTF-8/UTF-16 converters
// and the executable's file name. All reentrant; nothing here throws except
// Utf8String::Assign, as documented.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "marlet_sdk/src/report/marlet_config.h"

class MarletRequest;

namespace utils {

// Strict UTF-8: overlong forms (lead bytes C0, C1, E0 80-9F, F0 80-8F), surrogates and
// code points above U+10FFFF are invalid. An empty text is valid.
bool IsValidUtf8(std::string_view text);
// Characters by lead byte class; meaningful for valid text.
size_t CountUtf8Chars(std::string_view text);

// Holder of checked UTF-8 text.
class Utf8String {
 public:
  // Throws std::invalid_argument("Invalid UTF-8 string\n") and keeps the old text when
  // the new one is not valid UTF-8.
  void Assign(const std::string& text);
  void Assign(const char* text);
  const std::string& text() const { return text_; }
  size_t count() const { return count_; }

 private:
  std::string text_;
  size_t count_ = 0;
};

// Valid UTF-8 as it is; otherwise the value read in the system ANSI code page and
// converted; "Invalid UTF-8 String" when neither works.
std::string ToValidUtf8(const std::string& value);

// Copies every source entry into `destination` (created or replaced), repairing values
// with ToValidUtf8 when `repair` is set. Other destination entries stay.
void ConvertParams(Marlet::ParamMap& destination, const Marlet::ParamMap& source, bool repair);

// A negative length reads up to the NUL. Malformed input becomes U+FFFD.
std::wstring Utf8ToUtf16(const char* text, int length);
std::string Utf16ToUtf8(const wchar_t* text, int length);

// The running executable's file name, without its folder.
std::wstring GetProcessFileName();

// One Info line for a request: the prefix, its event code, "log_id" and "event_time"
// parameters and its attempt count. Nothing while the SDK log gate is closed.
void LogRequest(const std::string& prefix, const std::shared_ptr<MarletRequest>& request);

}  // namespace utils
