#include "tessera/curl_util.h"

#include <cstdlib>
// The system's CA folder is a fact of the host libcurl runs on, named by a host path for
// libcurl itself: no file of the product, so not through the file facility.
#include <filesystem>
#include <string>

namespace tessera {

namespace {
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

// Where Debian keeps the hashed system certificates; used beside an extra CA file because
// CURLOPT_CAINFO replaces the default bundle.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";
}  // namespace

void ensure_curl_global_init() { static CurlGlobal global; }

CURLcode apply_tls_settings(CURL* curl) {
  CURLcode first = CURLE_OK;
  auto keep = [&first](CURLcode c) {
    if (first == CURLE_OK) first = c;
  };
  keep(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  keep(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  const char* extra = std::getenv("VELMORO_CA_FILE");
  if (extra && *extra) {
    keep(curl_easy_setopt(curl, CURLOPT_CAINFO, extra));
    std::error_code ec;
    if (std::filesystem::is_directory(kSystemCaPath, ec)) keep(curl_easy_setopt(curl, CURLOPT_CAPATH, kSystemCaPath));
  }
  return first;
}

}  // namespace tessera
