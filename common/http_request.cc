#include "common/http_request.h"
#include "platform/curl_sockets.h"

#include <chrono>
#include <mutex>

#include "common/http_transport.h"
#include "common/text_encoding.h"
#include "common/winhttp_client.h"
#include "platform/files.h"

namespace files = platform::files;

namespace {

constexpr char kBusinessId[] = "pc_lumo";

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Reports are JSON text: binary bodies (uploads) become valid UTF-8, and at most
// kMonitorBodyCap bytes of them travel.
std::string ReportableBody(std::string_view body) {
  std::string text = WideToUtf8(Utf8ToWide(body.substr(0, kMonitorBodyCap)));
  if (body.size() > kMonitorBodyCap) text += "...(" + std::to_string(body.size()) + " bytes)";
  return text;
}

// Credentials stay out of reports.
std::string ReportableHeader(std::string_view header) {
  static constexpr std::string_view kSecret[] = {"set-cookie:", "cookie:", "authorization:", "proxy-authorization:"};
  std::string out;
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find('\n', start);
    end = end == std::string_view::npos ? header.size() : end + 1;
    std::string_view line = header.substr(start, end - start);
    bool secret = false;
    for (auto name : kSecret) {
      if (line.size() >= name.size()) {
        secret = true;
        for (size_t i = 0; i < name.size(); ++i)
          if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) {
            secret = false;
            break;
          }
      }
      if (secret) break;
    }
    if (!secret) out.append(line);
    start = end;
  }
  return ReportableBody(out);
}

}  // namespace

namespace {

std::mutex& RequestMonitorMutex() {
  static std::mutex mutex;
  return mutex;
}

RequestMonitor& RequestMonitorSlot() {
  static RequestMonitor monitor;
  return monitor;
}

}  // namespace

void SetRequestMonitor(RequestMonitor monitor) {
  std::lock_guard<std::mutex> lock(RequestMonitorMutex());
  RequestMonitorSlot() = std::move(monitor);
}

CgiMonitor::CgiMonitor(std::string url) : start_ms_(NowMs()), url_(std::move(url)), kind_("Download"), request_body_("null") {}

CgiMonitor::CgiMonitor(std::string url, std::string request_body)
    : start_ms_(NowMs()), url_(std::move(url)), kind_("Post"), request_body_(std::move(request_body)) {}

MonitorParams CgiMonitor::BuildSuccessParams() const {
  const uint64_t now = NowMs();
  return {{"cgi_request_url", url_},
          {"cgi_request_method", kind_},
          {"cgi_request_comsume", std::to_string(now >= start_ms_ ? now - start_ms_ : 0)},
          {"cgi_request_result", "0"}};
}

MonitorParams CgiMonitor::BuildFailureParams(const HttpResponse& response) const {
  MonitorParams p = BuildSuccessParams();
  p["cgi_request_result"] = "-1";
  p["cgi_request_body"] = ReportableBody(request_body_);
  p["cgi_request_http_code"] = std::to_string(response.http_code);
  p["cgi_request_error_code"] = std::to_string(response.error_code);
  p["cgi_request_response_body"] = ReportableBody(response.body);
  p["cgi_request_response_header"] = ReportableHeader(response.header);
  return p;
}

void CgiMonitor::Report(const HttpResponse& response) const {
  const bool failed = response.http_code > 399 || response.error_code != 0;
  RequestMonitor monitor;
  {
    std::lock_guard<std::mutex> lock(RequestMonitorMutex());
    monitor = RequestMonitorSlot();
  }
  if (monitor) monitor("cgi_monitor", failed ? BuildFailureParams(response) : BuildSuccessParams());
}

size_t CurlWriteBodyCallback(char* data, size_t size, size_t count, void* response) {
  static_cast<HttpResponse*>(response)->body.append(data, size * count);
  return size * count;
}

size_t CurlWriteHeaderCallback(char* data, size_t size, size_t count, void* response) {
  static_cast<HttpResponse*>(response)->header.append(data, size * count);
  return size * count;
}

HttpResponse WinHttpDownload(const std::wstring& url, const std::wstring& path, HttpProgress progress,
                             std::optional<HttpTimeouts> timeouts, std::function<bool()> cancelled) {
  CgiMonitor monitor(WideToUtf8(url));
  HttpResponse response;
  WinHttpClient client(url, std::move(progress));
  client.cancel_requested = std::move(cancelled);
  if (timeouts) {
    client.resolve_timeout = timeouts->resolve_timeout;
    client.connect_timeout = timeouts->connect_timeout;
    client.send_timeout = timeouts->send_timeout;
    client.receive_timeout = timeouts->receive_timeout;
  }
  client.Send(true, L"GET");
  response.header = WideToUtf8(client.response_header);
  response.http_code = static_cast<int32_t>(std::stol(client.GetStatusCode()));
  response.error_code = static_cast<int32_t>(client.error_code);
  // Whatever answered with a body (an error page too) lands in the target, and so does
  // an empty success; an empty failure leaves an existing target as it was. A target
  // that cannot be written makes the download fail.
  const bool succeeded = response.http_code < 400 && client.error_code == 0 && !client.status_code.empty();
  if (client.body_size > 0 || succeeded) {
    files::File file;
    if (const uint32_t e = file.Open(path, files::File::Mode::kCreate)) {
      response.error_code = static_cast<int32_t>(e);
    } else {
      const bool written =
          client.body_size == 0 || file.Write(std::string_view(reinterpret_cast<const char*>(client.body.data()), client.body_size)) == 0;
      if ((file.Close() != 0 || !written) && response.error_code == 0) response.error_code = CURLE_WRITE_ERROR;
    }
  }
  monitor.Report(response);
  return response;
}

HttpResponse WinHttpDownload(const std::string& url, const std::wstring& path, HttpProgress progress,
                             std::optional<HttpTimeouts> timeouts, std::function<bool()> cancelled) {
  return WinHttpDownload(Utf8ToWide(url), path, std::move(progress), timeouts, std::move(cancelled));
}

HttpResponse WinHttpPost(const std::string& url, const std::string& body, const std::string& content_type) {
  CgiMonitor monitor(url, body);
  HttpResponse response;
  WinHttpClient client(Utf8ToWide(url), nullptr);
  client.post_data.assign(body.begin(), body.end());
  client.has_post_data = true;
  client.post_length = static_cast<uint32_t>(body.size());
  client.total_timeout = static_cast<int32_t>(GetHttpLimits().api_total_timeout_ms);
  client.request_headers = Utf8ToWide("Content-Length: " + std::to_string(body.size()) + "\r\nContent-Type: " +
                                      content_type + "\r\nDav-Access-Businessid: " + kBusinessId + "\r\n");
  client.Send(false, L"POST");
  response.http_code = static_cast<int32_t>(std::stol(client.GetStatusCode()));
  response.body = WideToUtf8(client.response_text);
  response.header = WideToUtf8(client.response_header);
  response.error_code = static_cast<int32_t>(client.error_code);
  monitor.Report(response);
  return response;
}

HttpResponse CurlPost(const std::string& url, const std::string& body) {
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: ");
  headers = curl_slist_append(headers, ("Content-Length: " + std::to_string(body.size())).c_str());
  headers = curl_slist_append(headers, (std::string("Dav-Access-Businessid: ") + kBusinessId).c_str());
  HttpResponse response = CurlPostWithHeaders(url, headers, body);
  curl_slist_free_all(headers);
  return response;
}

namespace {

// A fresh easy handle with the safety limits and header capture set; null (the failure
// already reported) when libcurl cannot make one.
CURL* NewEasy(HttpResponse& response, CgiMonitor& monitor) {
  EnsureCurlGlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) {
    response.error_code = CURLE_FAILED_INIT;
    monitor.Report(response);
    return nullptr;
  }
  platform::OpenSocketsCloseOnExec(curl);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CurlWriteHeaderCallback);
  ApplyCurlSafety(curl);
  return curl;
}

// Runs the transfer, fills in its result codes and frees the handle.
void Perform(CURL* curl, HttpResponse& response) {
  response.error_code = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  response.http_code = static_cast<int32_t>(code);
  curl_easy_cleanup(curl);
}

}  // namespace

HttpResponse CurlPostWithHeaders(const std::string& url, curl_slist* headers, const std::string& body) {
  CgiMonitor monitor(url, body);
  HttpResponse response;
  CURL* curl = NewEasy(response, monitor);
  if (!curl) return response;
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWriteBodyCallback);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, GetHttpLimits().api_total_timeout_ms);
  Perform(curl, response);
  monitor.Report(response);
  return response;
}

namespace {

// The download target, written from its start without truncating it first: only a
// transfer that brought bytes or succeeded replaces what was there.
struct DownloadTarget {
  files::File file;
  bool created = false;  // the file did not exist before
  uint64_t written = 0;
  bool write_failed = false;
  uint64_t max_bytes = 0;  // 0: unbounded
  bool too_long = false;
};

size_t WriteToTarget(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<DownloadTarget*>(p);
  const size_t n = size * count;
  if (t->max_bytes != 0 && (n > t->max_bytes || t->written > t->max_bytes - n)) {
    t->too_long = true;
    return 0;
  }
  if (t->file.Write(std::string_view(data, n)) != 0) {
    t->write_failed = true;
    return 0;
  }
  t->written += n;
  return n;
}

}  // namespace

HttpResponse CurlDownload(const std::string& url, const std::wstring& path) { return CurlDownload(url, path, {}); }

HttpResponse CurlDownload(const std::string& url, const std::wstring& path, const DownloadBounds& bounds) {
  CgiMonitor monitor(url);
  HttpResponse response;
  DownloadTarget target;
  target.max_bytes = bounds.max_bytes;
  uint32_t open_error = target.file.Open(path, files::File::Mode::kCreateNew);
  target.created = open_error == 0;
  if (open_error == files::kErrorFileExists) open_error = target.file.Open(path, files::File::Mode::kReadWrite);
  if (open_error != 0) {
    response.error_code = static_cast<int32_t>(open_error);
    return response;
  }
  CURL* curl = NewEasy(response, monitor);
  if (!curl) {
    target.file.Close();
    if (target.created) files::DeleteFile(path);
    return response;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToTarget);
  if (bounds.max_bytes != 0) {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bounds.max_bytes));
  }
  if (bounds.total_timeout_ms != 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(bounds.total_timeout_ms));
  Perform(curl, response);
  if (target.too_long) response.error_code = CURLE_FILESIZE_EXCEEDED;
  const bool succeeded = response.http_code < 400 && response.error_code == 0;
  if (target.written > 0 || succeeded) {
    // A body that could not be stored whole is not a download.
    if ((target.file.SetSize(target.written) != 0 || target.write_failed) && response.error_code == 0)
      response.error_code = CURLE_WRITE_ERROR;
    if (target.file.Close() != 0 && response.error_code == 0) response.error_code = CURLE_WRITE_ERROR;
  } else {
    target.file.Close();
    if (target.created) files::DeleteFile(path);
  }
  monitor.Report(response);
  return response;
}

HttpResponse CurlUploadFile(const std::string& url, const std::wstring& path) {
  HttpResponse response;
  // A read that fails half-way sends nothing rather than the part read.
  std::string content;
  if (files::File file; file.Open(path, files::File::Mode::kRead) == 0) {
    std::string block(64 * 1024, '\0');
    size_t done = 0;
    uint32_t e = 0;
    while ((e = file.Read(block.data(), block.size(), &done)) == 0 && done > 0) content.append(block, 0, done);
    if (e != 0) content.clear();
  }
  CgiMonitor monitor(url, content);
  // Nothing to send is a failed upload, not a form without its file.
  if (content.empty()) {
    response.error_code = CURLE_READ_ERROR;
    monitor.Report(response);
    return response;
  }
  CURL* curl = NewEasy(response, monitor);
  if (!curl) return response;
  curl_mime* form = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "cache-control:");
  curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form);
  curl_mime_name(part, "content-type:");
  curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form);
  curl_mime_name(part, "file");
  curl_mime_filename(part, "data");
  curl_mime_data(part, content.data(), content.size());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  // A service trickling its answer never trips the low-speed limit; an upload is an API
  // request and ends with the same total bound as a post.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, GetHttpLimits().api_total_timeout_ms);
  // The service's answer is not read; keep it off stdout.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  Perform(curl, response);
  curl_mime_free(form);
  monitor.Report(response);
  return response;
}
