#include <curl/curl.h>

#include "src/boot/startup.h"

namespace {
// Process-wide libcurl set-up during static initialisation, cleaned up at exit.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
  ~CurlGlobal() { curl_global_cleanup(); }
} g_curl_global;
}  // namespace

int main(int, char**) { return WinMain(nullptr, nullptr, nullptr, 1); }
