// The response header block the WinHTTP-style client reads its character set and
// Content-Length from; a server decides how long each line is.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text_encoding.h"
#include "common/winhttp_client.h"

struct WinHttpHeaderAccess {
  static void Parse(WinHttpClient& client) { client.ParseHeaders(); }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WinHttpClient client(L"http://127.0.0.1/", nullptr);
  client.response_header = Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
  WinHttpHeaderAccess::Parse(client);
  if (client.charset.empty()) std::abort();
  for (wchar_t c : client.charset)
    if (!((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-' || c == L'_'))
      std::abort();
  (void)client.ReportProgress(client.content_length / 2);
  return 0;
}
