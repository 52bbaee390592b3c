// Settings every libcurl transfer of the installer shares: TLS verification against the
// system CA store plus an optional extra CA file, and limits that end a stalled transfer.
#pragma once
#include <curl/curl.h>

#include <functional>
#include <string>

// Names a PEM file whose certificates are trusted in addition to the system store.
inline constexpr const char* kExtraCaFileEnv = "VELMORO_CA_FILE";

// Downloads have no total time-out: a large file may take as long as it keeps moving.
// API requests (posts) do: a server trickling a byte or two a second never trips the
// low-speed limit, and nothing a service answers takes minutes.
struct HttpLimits {
  long connect_timeout_ms = 30000;
  long low_speed_bytes_per_s = 1;  // slower than this ...
  long low_speed_time_s = 60;      // ... for this long ends the transfer
  long api_total_timeout_ms = 120000;
};

HttpLimits GetHttpLimits();
// Process-wide; tests shorten the limits.
void SetHttpLimits(const HttpLimits& limits);

// Turns peer and host verification on, adds the extra CA file when one is configured,
// allows http and https only (also for redirects), applies the connect and low-speed
// limits, and ends the transfer when the calling thread's stop (HttpStopScope) is set.
void ApplyCurlSafety(CURL* curl, const HttpLimits& limits);
inline void ApplyCurlSafety(CURL* curl) { ApplyCurlSafety(curl, GetHttpLimits()); }

// Once per process, before the first transfer.
void EnsureCurlGlobalInit();

// A stop for the web requests run on the calling thread while the scope lives: a
// running transfer ends with CURLE_ABORTED_BY_CALLBACK once `stopped` returns true
// (checked about once a second, also while nothing arrives). Scopes nest; the inner
// one's predicate applies.
class HttpStopScope {
 public:
  explicit HttpStopScope(std::function<bool()> stopped);
  ~HttpStopScope();
  HttpStopScope(const HttpStopScope&) = delete;
  HttpStopScope& operator=(const HttpStopScope&) = delete;

 private:
  std::function<bool()> previous_;
};

// True when the calling thread's stop is set; false outside any scope.
bool HttpStopRequested();
// The calling thread's stop predicate (empty outside any scope), for work it hands to
// threads of its own.
std::function<bool()> CurrentHttpStop();
