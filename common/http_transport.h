// Settings every libcurl transfer of the installer shares: TLS verification against the
// system CA store plus an optional extra CA file, and limits that end a stalled transfer.
#pragma once
#include <curl/curl.h>

#include <string>

// Names a PEM file whose certificates are trusted in addition to the system store.
inline constexpr const char* kExtraCaFileEnv = "VELMORO_CA_FILE";

// No total time-out: a large download may take as long as it keeps moving.
struct HttpLimits {
  long connect_timeout_ms = 30000;
  long low_speed_bytes_per_s = 1;  // slower than this ...
  long low_speed_time_s = 60;      // ... for this long ends the transfer
};

HttpLimits GetHttpLimits();
// Process-wide; tests shorten the limits.
void SetHttpLimits(const HttpLimits& limits);

// Turns peer and host verification on, adds the extra CA file when one is configured,
// and applies the connect and low-speed limits.
void ApplyCurlSafety(CURL* curl, const HttpLimits& limits);
inline void ApplyCurlSafety(CURL* curl) { ApplyCurlSafety(curl, GetHttpLimits()); }

// Once per process, before the first transfer.
void EnsureCurlGlobalInit();
