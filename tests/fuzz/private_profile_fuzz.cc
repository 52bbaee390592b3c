// Private-profile text from hostile bytes: decoding (ANSI or UTF-16LE), look-ups, and a
// store followed by a look-up that must give back the stored value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/private_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::profile_text;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool utf16 = false;
  const std::wstring text = DecodeFile(bytes, &utf16);
  for (const wchar_t* section : {L"Profile", L"seq_time", L"VelmoroInstaller.exe", L""})
    for (const wchar_t* key : {L"config1", L"config5", L"logid", L"timestamp", L""}) (void)Lookup(text, section, key);

  const std::wstring stored = Store(text, L"Profile", L"config1", L"0123456789abcdef0123456789abcdef");
  const auto back = Lookup(stored, L"profile", L"CONFIG1");
  if (!back || *back != L"0123456789abcdef0123456789abcdef") std::abort();
  (void)EncodeFile(stored, utf16);
  return 0;
}
