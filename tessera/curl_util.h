// libcurl helpers shared by the engine's transfers.
#pragma once
#include <curl/curl.h>

namespace tessera {

// Owner of one easy handle.
class ScopedCurl {
 public:
  ScopedCurl() : curl_(curl_easy_init()) {}
  ~ScopedCurl() {
    if (curl_) curl_easy_cleanup(curl_);
  }
  ScopedCurl(const ScopedCurl&) = delete;
  ScopedCurl& operator=(const ScopedCurl&) = delete;
  CURL* get() const { return curl_; }

 private:
  CURL* curl_;
};

// Peer and host verification against the system CA store, plus the CA file named by the
// VELMORO_CA_FILE environment variable when it is set. Returns the first failing code.
CURLcode apply_tls_settings(CURL* curl);

// Makes sure libcurl's process-wide state is set up once (and torn down at exit).
void ensure_curl_global_init();

}  // namespace tessera
