#include "common/winhttp_client.h"
#include "platform/curl_sockets.h"

#include <algorithm>
#include <cwctype>
#include <regex>
#include <string_view>

#include "common/http_transport.h"
#include "common/logger.h"
#include "common/text_encoding.h"
#include "platform/codepage.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace {

constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kWinHttpTimeout = 12002;
constexpr uint32_t kWinHttpOperationCancelled = 12017;
constexpr uint32_t kWinHttpInternalError = 12004;
constexpr uint32_t kWinHttpNameNotResolved = 12007;
constexpr uint32_t kWinHttpCannotConnect = 12029;
constexpr uint32_t kWinHttpConnectionError = 12030;
constexpr uint32_t kWinHttpInvalidServerResponse = 12152;
constexpr uint32_t kWinHttpRedirectFailed = 12156;
constexpr uint32_t kWinHttpAutoProxyFailed = 12167;
constexpr uint32_t kWinHttpSecureFailure = 12175;
constexpr size_t kMaxHostChars = 260;
constexpr size_t kMaxPathChars = 1300;
constexpr size_t kInitialBuffer = 10240;

constexpr wchar_t kInternetSettingsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Failures before the request left this machine: the proxy fall-back may help. A time-out
// counts when no connection was ever made (a firewall dropping packets), not when a
// connected server was slow.
bool IsSendFailure(CURLcode rc, CURL* c) {
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected_us = 0;
    return curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected_us) == CURLE_OK && connected_us == 0;
  }
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
      return true;
    default:
      return false;
  }
}

std::string Narrow(const std::wstring& w) { return WideToUtf8(w); }

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::towlower(text[i]) != std::towlower(prefix[i])) return false;
  return true;
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) { return a.size() == b.size() && StartsWithNoCase(a, b); }

std::wstring RegistryText(platform::reg::Registry& reg, const wchar_t* name) {
  platform::reg::Value v;
  if (reg.QueryValue(platform::reg::Hive::kCurrentUser, kInternetSettingsKey, name, &v) != platform::reg::kSuccess)
    return {};
  if (v.type != platform::reg::kRegSz && v.type != platform::reg::kRegExpandSz) return {};
  std::wstring out;
  for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
    wchar_t c = static_cast<wchar_t>(v.data[i] | v.data[i + 1] << 8);
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

// "host:port", or per-scheme entries "http=host:port;https=host:port".
std::wstring ProxyForScheme(const std::wstring& setting, const std::wstring& scheme) {
  if (setting.find(L'=') == std::wstring::npos) return setting;
  std::wstring fallback;
  size_t start = 0;
  while (start <= setting.size()) {
    size_t end = setting.find(L';', start);
    if (end == std::wstring::npos) end = setting.size();
    std::wstring entry = setting.substr(start, end - start);
    size_t eq = entry.find(L'=');
    if (eq != std::wstring::npos) {
      std::wstring key = entry.substr(0, eq);
      if (EqualNoCase(key, scheme)) return entry.substr(eq + 1);
      if (EqualNoCase(key, L"http")) fallback = entry.substr(eq + 1);
    }
    start = end + 1;
  }
  return fallback;
}

}  // namespace

uint32_t WinHttpErrorFor(CURLcode code) {
  switch (code) {
    case CURLE_OK: return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kWinHttpNameNotResolved;
    case CURLE_COULDNT_CONNECT: return kWinHttpCannotConnect;
    case CURLE_OPERATION_TIMEDOUT: return kWinHttpTimeout;
    case CURLE_ABORTED_BY_CALLBACK: return kWinHttpOperationCancelled;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return kWinHttpSecureFailure;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING: return kWinHttpConnectionError;
    case CURLE_TOO_MANY_REDIRECTS: return kWinHttpRedirectFailed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return kWinHttpInvalidServerResponse;
    case CURLE_OUT_OF_MEMORY: return kErrorNotEnoughMemory;
    default: return kWinHttpInternalError;
  }
}

bool MatchRegexGroups(const std::wstring& pattern, const std::wstring& text, std::vector<std::wstring>& captures) {
  captures.clear();
  if (pattern.empty() || text.empty()) return false;
  std::wregex re;
  try {
    re = std::wregex(pattern);
  } catch (const std::regex_error&) {
    return false;
  }
  for (auto it = std::wsregex_iterator(text.begin(), text.end(), re); it != std::wsregex_iterator(); ++it) {
    if (it->size() < 2) continue;
    std::wstring group = (*it)[1].str();
    if (std::none_of(captures.begin(), captures.end(), [&](const std::wstring& c) { return EqualNoCase(c, group); }))
      captures.push_back(std::move(group));
  }
  return true;
}

// What one attempt received; the client's fields take it over when the attempt ends.
struct WinHttpClient::Attempt {
  WinHttpClient* client = nullptr;
  CURL* handle = nullptr;
  bool redirect = false;    // the response being read is a 3xx
  bool downgrade = false;   // a redirect from https to http was refused
  std::string header;  // the last response's header block only (redirects start it anew)
  std::vector<uint8_t> body;
  uint64_t read = 0;
  bool headers_parsed = false;
};

size_t WinHttpClient::OnHeader(char* data, size_t size, size_t count, void* p) {
  auto* a = static_cast<Attempt*>(p);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    a->header.clear();
    const size_t code = line.find(' ');
    a->redirect = code != std::string_view::npos && code + 1 < line.size() && line[code + 1] == '3';
  }
  // Never from https down to http, on any hop: the first hop's scheme alone does not
  // say whether an https hop came since.
  if (a->redirect && line.size() > 9 && StartsWithNoCase(Utf8ToWide(line.substr(0, 9)), L"location:")) {
    char* scheme = nullptr;
    curl_easy_getinfo(a->handle, CURLINFO_SCHEME, &scheme);
    std::string_view target = line.substr(9);
    while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) target.remove_prefix(1);
    const bool secure = scheme && EqualNoCase(Utf8ToWide(scheme), L"https");
    if (secure && target.size() >= 5 && StartsWithNoCase(Utf8ToWide(target.substr(0, 5)), L"http:")) {
      a->downgrade = true;
      return 0;  // ends the transfer before the plain-http request is sent
    }
  }
  a->header.append(line);
  return n;
}

size_t WinHttpClient::OnBody(char* data, size_t size, size_t count, void* p) {
  auto* a = static_cast<Attempt*>(p);
  const size_t n = size * count;
  if (!a->headers_parsed) {
    a->headers_parsed = true;
    a->client->response_header = Utf8ToWide(a->header);
    a->client->ParseHeaders();
  }
  a->client->ReportProgress(a->read);
  if (a->body.capacity() < a->body.size() + n) {
    size_t cap = std::max(a->body.capacity(), kInitialBuffer);
    while (cap < a->body.size() + n) cap *= 2;
    a->body.reserve(cap);
  }
  a->body.insert(a->body.end(), data, data + n);
  a->read += n;
  return n;
}

int WinHttpClient::OnTransferInfo(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* client = static_cast<const WinHttpClient*>(p);
  // Replaces the shared stop check of ApplyCurlSafety, so it answers for both.
  return HttpStopRequested() || (client->cancel_requested && client->cancel_requested()) ? 1 : 0;
}

WinHttpClient::WinHttpClient(std::wstring u, std::function<void(double)> progress)
    : url(std::move(u)), progress_callback(std::move(progress)) {}

WinHttpClient::~WinHttpClient() {
  if (session_) curl_easy_cleanup(session_);
}

std::wstring WinHttpClient::GetStatusCode() const { return status_code.empty() ? L"404" : status_code; }

bool WinHttpClient::ReportProgress(uint64_t bytes_read) {
  if (!progress_callback || content_length == 0) return false;
  progress_callback(static_cast<double>(bytes_read) * 100.0 / static_cast<double>(content_length));
  return true;
}

namespace {

// The first non-empty run of `allowed` characters that follows `key` anywhere in `text`.
// Scanned by hand: a regular expression recurses once per character, and a server
// decides how long a header line is.
template <typename Allowed>
std::wstring_view ValueAfter(std::wstring_view text, std::wstring_view key, Allowed allowed) {
  for (size_t at = text.find(key); at != std::wstring_view::npos; at = text.find(key, at + 1)) {
    const size_t begin = at + key.size();
    size_t end = begin;
    while (end < text.size() && allowed(text[end])) ++end;
    if (end > begin) return text.substr(begin, end - begin);
  }
  return {};
}

}  // namespace

void WinHttpClient::ParseHeaders() {
  auto is_charset_char = [](wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-' || c == L'_';
  };
  auto is_digit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
  if (auto found = ValueAfter(response_header, L"charset=", is_charset_char); !found.empty()) charset = found;
  if (auto digits = ValueAfter(response_header, L"Content-Length: ", is_digit); !digits.empty()) {
    uint64_t value = 0;
    for (wchar_t d : digits) {
      const uint64_t digit = static_cast<uint64_t>(d - L'0');
      if (value > (UINT64_MAX - digit) / 10) {  // more than 64 bits: unknown length
        value = 0;
        break;
      }
      value = value * 10 + digit;
    }
    content_length = value;
  }
}

void WinHttpClient::DecodeText() {
  std::string_view bytes(reinterpret_cast<const char*>(body.data()), body_size);
  bytes = bytes.substr(0, bytes.find('\0'));
  const uint32_t ansi = platform::AnsiCodePage();
  const uint32_t code_page = charset.size() >= 5 && StartsWithNoCase(charset, L"utf-8") ? platform::kCodePageUtf8 : ansi;
  if (auto text = platform::CodePageToWide(code_page, bytes)) {
    response_text = std::move(*text);
  } else if (auto fallback = platform::CodePageToWide(ansi, bytes)) {
    response_text = std::move(*fallback);
  }
}

void WinHttpClient::ReadUserProxy(bool* use_proxy) {
  *use_proxy = false;
  auto& reg = platform::Machine::Current().registry();
  if (!RegistryText(reg, L"AutoConfigURL").empty()) {
    // Proxy scripts are not evaluated here; the request goes on without one.
    error_code = kWinHttpAutoProxyFailed;
    return;
  }
  platform::reg::Value enable;
  if (reg.QueryValue(platform::reg::Hive::kCurrentUser, kInternetSettingsKey, L"ProxyEnable", &enable) !=
          platform::reg::kSuccess ||
      enable.data.empty() || enable.data[0] == 0)
    return;
  const std::wstring server = RegistryText(reg, L"ProxyServer");
  if (server.empty()) return;
  const std::wstring scheme = StartsWithNoCase(url, L"https:") ? L"https" : L"http";
  std::wstring proxy = ProxyForScheme(server, scheme);
  if (proxy.empty()) return;
  proxy_ = Narrow(proxy.substr(0, kMaxHostChars));
  // WinHTTP's bypass list is ';'-separated; "<local>" (plain host names) has no libcurl form.
  std::wstring bypass = RegistryText(reg, L"ProxyOverride").substr(0, kMaxHostChars);
  std::string list;
  size_t start = 0;
  while (start <= bypass.size()) {
    size_t end = bypass.find(L';', start);
    if (end == std::wstring::npos) end = bypass.size();
    std::wstring entry = bypass.substr(start, end - start);
    if (!entry.empty() && entry != L"<local>") list += (list.empty() ? "" : ",") + Narrow(entry);
    start = end + 1;
  }
  no_proxy_ = list;
  *use_proxy = true;
}

bool WinHttpClient::Send(bool keep_binary, std::wstring method) {
  if (url.empty()) {
    error_code = kErrorPathNotFound;
    return false;
  }
  if (method == L"get") method = L"GET";
  if (method == L"post") method = L"POST";
  if (method != L"GET" && method != L"POST") {
    error_code = kErrorInvalidParameter;
    return false;
  }
  EnsureCurlGlobalInit();
  if (!session_) {
    session_ = curl_easy_init();
    if (!session_) {
      error_code = kErrorNotEnoughMemory;
      return false;
    }
  }

  const std::string narrow_url = Narrow(url);
  std::string scheme, host;
  {
    CURLU* parts = curl_url();
    bool ok = parts && curl_url_set(parts, CURLUPART_URL, narrow_url.c_str(), 0) == CURLUE_OK;
    char* s = nullptr;
    char* h = nullptr;
    char* path = nullptr;
    char* query = nullptr;
    ok = ok && curl_url_get(parts, CURLUPART_SCHEME, &s, 0) == CURLUE_OK &&
         curl_url_get(parts, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
         curl_url_get(parts, CURLUPART_PATH, &path, 0) == CURLUE_OK;
    if (ok) {
      scheme = s;
      host = h;
      size_t path_len = std::string_view(path).size();
      if (curl_url_get(parts, CURLUPART_QUERY, &query, 0) == CURLUE_OK) path_len += 1 + std::string_view(query).size();
      ok = (scheme == "http" || scheme == "https") && !host.empty() && host.size() <= kMaxHostChars &&
           path_len <= kMaxPathChars;
    }
    curl_free(s);
    curl_free(h);
    curl_free(path);
    curl_free(query);
    curl_url_cleanup(parts);
    if (!ok) return false;
  }
  host_name = Utf8ToWide(host);

  // The extra lines are added once for the request, not once per attempt.
  curl_slist* headers = nullptr;
  {
    std::string lines = Narrow(request_headers);
    size_t start = 0;
    while (start < lines.size()) {
      size_t end = lines.find("\r\n", start);
      if (end == std::string::npos) end = lines.size();
      const std::string line = lines.substr(start, end - start);
      // libcurl sends the body's length itself, and drops it when a redirect turns the
      // POST into a GET; a copy of ours would make the server wait for a body.
      const bool length_line = line.size() >= 15 && StartsWithNoCase(Utf8ToWide(line.substr(0, 15)), L"content-length:");
      if (!line.empty() && !length_line) headers = curl_slist_append(headers, line.c_str());
      start = end + 2;
    }
  }
  const std::string agent = Narrow(user_agent);
  const bool is_post = method == L"POST";
  HttpLimits limits = GetHttpLimits();
  if (connect_timeout > 0) limits.connect_timeout_ms = connect_timeout;
  if (receive_timeout > 0) limits.low_speed_time_s = std::max<long>(1, (receive_timeout + 999) / 1000);

  bool succeeded = false;
  for (int attempt_no = 0; attempt_no < 3 && !succeeded; ++attempt_no) {
    if (HttpStopRequested() || (cancel_requested && cancel_requested())) {
      error_code = kWinHttpOperationCancelled;
      break;
    }
    error_code = 0;
    Attempt attempt;
    attempt.client = this;
    attempt.handle = session_;
    curl_easy_reset(session_);
    CURL* c = session_;
    platform::OpenSocketsCloseOnExec(c);
    curl_easy_setopt(c, CURLOPT_URL, narrow_url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &WinHttpClient::OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &attempt);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WinHttpClient::OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &attempt);
    // Redirects are followed, but never from https down to http.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
    // Direct unless the proxy fall-back found one: the environment's proxy does not apply.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy_.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, proxy_.empty() ? "" : no_proxy_.c_str());
    if (is_post) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, has_post_data ? reinterpret_cast<const char*>(post_data.data()) : "");
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, has_post_data ? static_cast<long>(post_length) : 0L);
    }
    ApplyCurlSafety(c, limits);
    if (total_timeout > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout));
    if (cancel_requested) {
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &WinHttpClient::OnTransferInfo);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      error_code = kWinHttpOperationCancelled;
      body.clear();
      body_size = 0;
      break;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    if (attempt.downgrade) {
      // The redirect's own status, not the stand-in for "no answer".
      error_code = kWinHttpRedirectFailed;
      if (status > 0) status_code = std::to_wstring(status);
      break;  // the same answer would come again
    }
    if (rc != CURLE_OK && status == 0) {
      error_code = WinHttpErrorFor(rc);
      if (IsSendFailure(rc, c)) {
        bool use_proxy = false;
        ReadUserProxy(&use_proxy);
        if (use_proxy) LOG_WRITE("request to {} failed ({}), next attempt through the user's proxy", narrow_url, static_cast<int>(rc));
      }
      continue;
    }
    if (!attempt.headers_parsed) {
      response_header = Utf8ToWide(attempt.header);
      ParseHeaders();
    }
    status_code = std::to_wstring(status);
    if (rc != CURLE_OK) {
      // A body that broke off is a failed attempt, never a shorter success.
      error_code = WinHttpErrorFor(rc);
      body.clear();
      body_size = 0;
      continue;
    }
    ReportProgress(attempt.read);
    body = std::move(attempt.body);
    body_size = attempt.read;
    if (!keep_binary) DecodeText();
    if (!is_post && !keep_binary && response_text.find(L"<html>") != std::wstring::npos &&
        response_text.find(L"</html>") == std::wstring::npos) {
      error_code = kErrorInvalidData;
      continue;
    }
    succeeded = true;
  }
  curl_slist_free_all(headers);
  return succeeded;
}
