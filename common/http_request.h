// The installer's web requests outside the download engine: downloads to a file and
// POSTs over libcurl or over the WinHTTP client, and a multipart file upload. Each
// request is reported once as a "cgi_monitor" event, to the monitor the report set-up
// registers.
#pragma once
#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

struct HttpResponse {
  std::string body;
  std::string header;
  int32_t http_code = 0;
  int32_t error_code = 0;
};

struct HttpTimeouts {
  int32_t resolve_timeout = 0;
  int32_t connect_timeout = 0;
  int32_t send_timeout = 0;
  int32_t receive_timeout = 0;
};

using MonitorParams = std::map<std::string, std::string>;
// Receives each request's event. The report set-up registers one at start-up, before the
// first request, so the web helpers need not know the reporter above them; with none
// registered requests go unreported. Safe from any thread; the last one set wins.
using RequestMonitor = std::function<void(const std::string& event, const MonitorParams& params)>;
void SetRequestMonitor(RequestMonitor monitor);

// Failure reports carry at most this much of each body.
inline constexpr size_t kMonitorBodyCap = 4096;

class CgiMonitor {
 public:
  // A download.
  explicit CgiMonitor(std::string url);
  // A post or an upload.
  CgiMonitor(std::string url, std::string request_body);

  // Reports "cgi_monitor": failed when http_code > 399 or error_code != 0.
  void Report(const HttpResponse& response) const;
  MonitorParams BuildSuccessParams() const;
  MonitorParams BuildFailureParams(const HttpResponse& response) const;

 private:
  uint64_t start_ms_;
  std::string url_;
  const char* kind_;
  std::string request_body_;
};

size_t CurlWriteBodyCallback(char* data, size_t size, size_t count, void* response);
size_t CurlWriteHeaderCallback(char* data, size_t size, size_t count, void* response);

using HttpProgress = std::function<void(double percent)>;

// `cancelled` is polled during the transfer; true ends it with error 12017 and nothing written.
HttpResponse WinHttpDownload(const std::wstring& url, const std::wstring& path, HttpProgress progress = {},
                             std::optional<HttpTimeouts> timeouts = std::nullopt,
                             std::function<bool()> cancelled = {});
HttpResponse WinHttpDownload(const std::string& url, const std::wstring& path, HttpProgress progress = {},
                             std::optional<HttpTimeouts> timeouts = std::nullopt,
                             std::function<bool()> cancelled = {});
HttpResponse WinHttpPost(const std::string& url, const std::string& body, const std::string& content_type);
// Headers "Content-Type:" (left out on the wire), "Content-Length" and the business id.
HttpResponse CurlPost(const std::string& url, const std::string& body);
// `headers` stays owned by the caller.
HttpResponse CurlPostWithHeaders(const std::string& url, curl_slist* headers, const std::string& body);
// Paths are Windows paths. A target that cannot be opened gives error_code = the open's
// Windows error code (ERROR_PATH_NOT_FOUND for a missing folder), no request and no
// report. A transfer that brings no byte and fails (an empty 404) leaves an existing
// target untouched; WinHttpDownload likewise. Posts and uploads end
// after HttpLimits::api_total_timeout_ms in all; every helper ends early on the calling
// thread's stop (HttpStopScope).
HttpResponse CurlDownload(const std::string& url, const std::wstring& path);
// Bounds of one download; 0 leaves a bound out.
struct DownloadBounds {
  uint64_t max_bytes = 0;         // a longer body (announced or received) ends it: CURLE_FILESIZE_EXCEEDED
  uint32_t total_timeout_ms = 0;  // the whole transfer: CURLE_OPERATION_TIMEDOUT
};
// CurlDownload within `bounds`; what a bounded transfer left in the target is the caller's.
HttpResponse CurlDownload(const std::string& url, const std::wstring& path, const DownloadBounds& bounds);
HttpResponse CurlUploadFile(const std::string& url, const std::wstring& path);
