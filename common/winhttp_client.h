// The second transport beside the libcurl helpers: one synchronous request with up to
// three attempts, a fall-back to the user's proxy settings, the whole body in memory
// and optional decoding of the body by its character set. It keeps the behaviour the
// callers know from WinHTTP (status "404" when nothing answered, error 87 for an unknown
// method, error 13 for a cut-off page, redirects followed) over libcurl's easy interface.
// Redirects never lead from an https hop to http (error 12156); a stop of the calling
// thread (HttpStopScope) ends the request with error 12017. Content-Length lines among
// request_headers are left to libcurl, which knows the body's length.
#pragma once
#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class WinHttpClient {
 public:
  WinHttpClient(std::wstring url, std::function<void(double)> progress_callback);
  ~WinHttpClient();
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  // method: "GET", "POST", "get" or "post". True when a response was received and accepted.
  bool Send(bool keep_binary, std::wstring method);
  // "404" when no status was received.
  std::wstring GetStatusCode() const;
  // Calls the progress callback with bytes_read as a share of content_length; false
  // (and no call) without a callback or a known length.
  bool ReportProgress(uint64_t bytes_read);

  std::wstring url;
  std::wstring host_name;
  std::wstring response_header;
  std::wstring response_text;
  std::wstring charset = L"utf-8";
  std::vector<uint8_t> body;
  uint64_t body_size = 0;
  std::function<void(double)> progress_callback;
  uint64_t content_length = 0;
  std::vector<uint8_t> post_data;
  bool has_post_data = false;
  uint32_t post_length = 0;
  std::wstring request_headers;  // lines ending in CR LF
  uint32_t error_code = 0;
  std::wstring status_code;
  std::wstring user_agent = L"velmoro_install";
  // Milliseconds. The receive time-out ends a transfer that stops moving for that long;
  // 0 falls back to the process-wide low-speed limit so nothing waits forever.
  int32_t resolve_timeout = 0;
  int32_t connect_timeout = 60000;
  int32_t send_timeout = 30000;
  int32_t receive_timeout = 30000;
  // Milliseconds one attempt may take in all; 0 for none (downloads).
  int32_t total_timeout = 0;
  // Polled while a transfer runs; true ends it (error 12017) and no further attempt starts.
  std::function<bool()> cancel_requested;

 private:
  friend struct WinHttpHeaderAccess;  // the header fuzz target
  struct Attempt;
  static size_t OnHeader(char* data, size_t size, size_t count, void* attempt);
  static size_t OnBody(char* data, size_t size, size_t count, void* attempt);
  static int OnTransferInfo(void* client, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  void ReadUserProxy(bool* use_proxy);
  void ParseHeaders();
  void DecodeText();

  CURL* session_ = nullptr;
  std::string proxy_;     // set by the proxy fall-back for later attempts
  std::string no_proxy_;
};

// Collects the first capture group of every non-overlapping match of `pattern` in `text`
// (ECMAScript; parentheses capture), skipping case-insensitive duplicates. False when
// the pattern or text is empty or the pattern does not compile.
bool MatchRegexGroups(const std::wstring& pattern, const std::wstring& text, std::vector<std::wstring>& captures);

// WinHTTP's error numbers for the libcurl results the client meets.
uint32_t WinHttpErrorFor(CURLcode code);
