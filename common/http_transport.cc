#include "common/http_transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>

#include "common/logger.h"

namespace {

std::mutex g_limits_mu;
HttpLimits g_limits;
thread_local std::function<bool()> t_stopped;

int OnProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return HttpStopRequested() ? 1 : 0; }

// Runs at every TLS handshake, after libcurl has loaded the system store, so the file
// adds to it; read afresh each time, so a changed setting applies to the next request.
CURLcode AddExtraCa(CURL*, void* ssl_ctx, void*) {
  const char* file = std::getenv(kExtraCaFileEnv);
  if (!file || !*file) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || X509_STORE_load_file(store, file) != 1) {
    ERR_clear_error();
    LOG_WRITE("extra CA file not loaded: {}", file);
  }
  return CURLE_OK;
}

}  // namespace

HttpLimits GetHttpLimits() {
  std::lock_guard lock(g_limits_mu);
  return g_limits;
}

void SetHttpLimits(const HttpLimits& limits) {
  std::lock_guard lock(g_limits_mu);
  g_limits = limits;
}

void ApplyCurlSafety(CURL* curl, const HttpLimits& limits) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddExtraCa);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_s);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.low_speed_time_s);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A URL from a server or a setting must not reach file://, smb:// and the like.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

HttpStopScope::HttpStopScope(std::function<bool()> stopped) : previous_(std::move(t_stopped)) {
  t_stopped = std::move(stopped);
}

HttpStopScope::~HttpStopScope() { t_stopped = std::move(previous_); }

bool HttpStopRequested() { return t_stopped && t_stopped(); }

std::function<bool()> CurrentHttpStop() { return t_stopped; }

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}
