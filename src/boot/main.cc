#include <curl/curl.h>

#include "src/boot/startup.h"
#include "config/global_config.h"

namespace {
// Process-wide libcurl set-up during static initialisation, cleaned up at exit. The
// order across files is otherwise unspecified: the configuration (and the command line
// it parses) is built first, then libcurl.
struct CurlGlobal {
  CurlGlobal() {
    (void)GlobalConfig::GetInstance();
    curl_global_init(CURL_GLOBAL_ALL);
  }
  ~CurlGlobal() { curl_global_cleanup(); }
} g_curl_global;
}  // namespace

int main(int, char**) { return WinMain(nullptr, nullptr, nullptr, 1); }
