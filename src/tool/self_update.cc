/*
 * Asks the downloader-policy service whether a newer installer exists, then downloads, checks and
 * starts it. IsNeedSelfUpdate posts the environment, report data and version over libcurl, then
 * over WinHTTP when libcurl gets no answer. It stores the answer's download address and hashes in
 * a process-wide State guarded by its mutex. Update reads them back, downloads into a new private
 * folder with the same two transports, compares the file's digests and marks the file executable,
 * and RunUpdatedInstaller starts the stored path. HandOverToUpdatedInstaller runs these in that
 * order with reports around them, and deletes any download it does not hand over, together with
 * its folder.
 */
#include "src/tool/self_update.h"
#include "platform/curl_sockets.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/http_request.h"
#include "common/http_transport.h"
#include "common/json_input.h"
#include "common/logger.h"
#include "common/process_util.h"
#include "common/service_hosts.h"
#include "common/winhttp_client.h"
#include "env/env_detect.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/private_files.h"
#include "platform/text.h"
#include "report/report.h"
#include "config/global_config.h"

namespace {

constexpr char kPolicyPath[] = "/pc_lumo/zozode_get_downloader_policy";
constexpr char kBusinessHeader[] = "Dav-Access-Businessid: ";
constexpr char kBusinessId[] = "pc_lumo";  // the same business id as the other web requests

// IsNeedSelfUpdate fills the address and hashes and Update fills the paths; later steps read them.
// Every access holds mu, and values are copied out, so no lock is held across network or file
// work.
struct State {
  std::mutex mu;
  SelfUpdateLimits limits;
  std::string download_url;
  std::string sha256;  // lower-case hex, empty when the answer carried none
  std::string md5;
  std::wstring installer_path;
  std::wstring installer_folder;  // the fresh private folder the download went into
};

State& S() {
  // Allocated once and never deleted, so the object stays usable even while other static objects
  // are being destroyed.
  static State* s = new State;
  return *s;
}

SelfUpdateLimits Limits() {
  // Returns a copy, so a concurrent SetSelfUpdateLimits cannot change the limits in the middle of
  // a request.
  std::lock_guard lock(S().mu);
  return S().limits;
}

bool Answered(const HttpResponse& r) { return r.http_code < 400 && r.error_code == 0 && !r.body.empty(); }

// The libcurl post with a deadline of its own: the helpers' limits end only a transfer
// that stops moving, and a service that trickles must not hold start-up either.
HttpResponse PolicyCurlPost(const std::string& url, const std::string& body, const SelfUpdateLimits& limits) {
  CgiMonitor monitor(url, body);
  HttpResponse response;
  EnsureCurlGlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) {
    response.error_code = CURLE_FAILED_INIT;
    monitor.Report(response);
    return response;
  }
  platform::OpenSocketsCloseOnExec(curl);
  HttpLimits http = GetHttpLimits();
  // Starts from the shared HTTP limits and overrides only the connect timeout; CURLOPT_TIMEOUT_MS
  // below then caps the whole transfer at policy_timeout_ms, 15000 ms by default.
  http.connect_timeout_ms = limits.connect_timeout_ms;
  ApplyCurlSafety(curl, http);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: ");
  headers = curl_slist_append(headers, (std::string(kBusinessHeader) + kBusinessId).c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.policy_timeout_ms));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CurlWriteHeaderCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWriteBodyCallback);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  response.error_code = curl_easy_perform(curl);
  long code = 0;
  // The status is read even after a failed perform; it stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  response.http_code = static_cast<int32_t>(code);
  // The easy handle is cleaned up before the header list is freed, because the handle refers to
  // the list until then.
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  monitor.Report(response);
  return response;
}

// The WinHTTP post, its waits bounded so its three attempts stay within the same budget.
HttpResponse PolicyWinHttpPost(const std::string& url, const std::string& body, const SelfUpdateLimits& limits) {
  CgiMonitor monitor(url, body);
  HttpResponse response;
  WinHttpClient client(platform::Utf8ToWide(url), nullptr);
  client.post_data.assign(body.begin(), body.end());
  client.has_post_data = true;
  client.post_length = static_cast<uint32_t>(body.size());
  client.request_headers = platform::Utf8ToWide("Content-Length: " + std::to_string(body.size()) +
                                                "\r\nContent-Type: \r\n" + kBusinessHeader + kBusinessId + "\r\n");
  // Connect, send and receive each get a third of the budget, at least 1000 ms. With the defaults
  // 15000 and 10000 that is 5000 ms each, since connect takes the smaller of the slice and its own
  // limit.
  const int32_t slice = std::max(1000, limits.policy_timeout_ms / 3);
  client.connect_timeout = std::min(slice, limits.connect_timeout_ms);
  client.send_timeout = slice;
  client.receive_timeout = slice;
  client.Send(false, L"POST");
  response.http_code = static_cast<int32_t>(std::stol(client.GetStatusCode()));
  response.body = platform::WideToUtf8(client.response_text);
  response.header = platform::WideToUtf8(client.response_header);
  response.error_code = static_cast<int32_t>(client.error_code);
  monitor.Report(response);
  return response;
}

// need_update, policy_id and supply_id: a number that fits, or a boolean.
int32_t PolicyInt(const nlohmann::json& data, const char* key) {
  const nlohmann::json& v = data.at(key);
  // A boolean reads as 1 or 0, so need_update true counts as an update; any other value goes
  // through JsonInteger, and a throw lands in IsNeedSelfUpdate's catch.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return JsonInteger<int32_t>(v, key);
}

// An optional hash: absent, or hex text of the digest's length.
std::string PolicyHash(const nlohmann::json& data, const char* key, size_t hex_length) {
  const auto it = data.find(key);
  if (it == data.end()) return {};
  // A present value that is not a string throws from get, and a string of the wrong length or with
  // a non-hex character throws the type_error below; either way IsNeedSelfUpdate returns false.
  std::string hex = it->get<std::string>();
  const bool ok = hex.size() == hex_length &&
                  std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  if (!ok) throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" is not a hex digest", &*it);
  // Lower-cased to match FileDigest's output, so an upper-case digest from the service still
  // compares equal.
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
  return hex;
}

bool StartsWithHttps(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "https://";
}

// Lower-case hex digest of the file, empty when it cannot be read, or fails half-way.
std::string FileDigest(const std::wstring& path, const EVP_MD* md) {
  platform::files::File file;
  if (file.Open(path, platform::files::File::Mode::kRead) != 0) return {};
  // EVP_MD_CTX_free releases the context on every return path.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return {};
  char buf[64 * 1024];
  for (;;) {
    size_t n = 0;
    // The file is read in 64 KiB pieces, and a read of zero bytes marks the end; any read or
    // digest failure returns empty, which never equals a non-empty expected hash.
    if (file.Read(buf, sizeof buf, &n) != 0) return {};
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, n) != 1) return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two digits, high nibble first, so 0x3f gives "3f". A 32-byte sha256 digest
  // gives 64 characters and a 16-byte md5 gives 32, the lengths PolicyHash demands.
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

void RemoveFile(const std::wstring& path) { platform::files::DeleteFile(path); }

// A download that is not handed over leaves nothing: neither the file nor its folder.
void RemoveDownload() {
  std::wstring folder;
  {
    std::lock_guard lock(S().mu);
    folder = S().installer_folder;
  }
  // The folder is copied under the lock and removed outside it; an empty value means Update never
  // made a folder, so nothing is removed.
  if (!folder.empty()) platform::files::RemoveTree(folder);
}

}  // namespace

void SetSelfUpdateLimits(const SelfUpdateLimits& limits) {
  std::lock_guard lock(S().mu);
  S().limits = limits;
}

std::string SelfUpdateDownloadUrl() {
  std::lock_guard lock(S().mu);
  return S().download_url;
}

std::wstring UpdatedInstallerPath() {
  std::lock_guard lock(S().mu);
  return S().installer_path;
}

bool IsNeedSelfUpdate() {
  auto* config = GlobalConfig::GetInstance();
  const SelfUpdateLimits limits = Limits();
  const std::string url = ServiceUrl(WebService::kDownloaderPolicy, kPolicyPath);
  std::string body;
  try {
    nlohmann::json request = nlohmann::json::object();
    request["env_info"] = GetEnvInfo();
    request["report_data"] = config->report_data;
    // Without a configured version the service is told 1.0.0.0.
    request["version"] = config->install_config.version.value_or("1.0.0.0");
    body = request.dump();
  } catch (const std::exception& e) {
    // Text that is not UTF-8 cannot go out; no request is better than a mangled one.
    LOG_WRITE("post data json dump fail, message: {}", e.what());
    return false;
  }

  HttpResponse response = PolicyCurlPost(url, body, limits);
  if (!Answered(response)) {
    // WinHTTP is tried only when libcurl gets no usable answer, and its response replaces
    // libcurl's, so the failure log shows the WinHTTP codes.
    response = PolicyWinHttpPost(url, body, limits);
    if (!Answered(response)) {
      LOG_WRITE("http request fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
      return false;
    }
  }

  try {
    const nlohmann::json answer = ParseJsonInput(response.body);
    // Any msg other than SUCCESS ends the check without a log line.
    if (answer.at("msg").get<std::string>() != "SUCCESS") return false;
    const nlohmann::json& data = answer.at("data");
    const int32_t need_update = PolicyInt(data, "need_update");
    (void)PolicyInt(data, "policy_id");
    (void)PolicyInt(data, "supply_id");
    std::string download_url = data.at("download_url").get<std::string>();
    std::string sha256 = PolicyHash(data, "sha256", 64);
    std::string md5 = PolicyHash(data, "md5", 32);
    {
      // The address and hashes are stored before need_update is looked at, so
      // SelfUpdateDownloadUrl reports the last answer even when no update is asked for.
      std::lock_guard lock(S().mu);
      S().download_url = download_url;
      S().sha256 = std::move(sha256);
      S().md5 = std::move(md5);
    }
    // Only exactly 1 asks for an update; 0, 2 or false do not.
    if (need_update != 1) return false;
    if (!StartsWithHttps(download_url)) {
      LOG_WRITE("self update refused, download_url is not https: {}", download_url);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    LOG_WRITE("json parse fail, message: {}", e.what());
    return false;
  }
}

bool Update() {
  std::string url, sha256, md5;
  {
    std::lock_guard lock(S().mu);
    url = S().download_url;
    sha256 = S().sha256;
    md5 = S().md5;
  }
  // The address was checked when the answer came; checked again, as this is what runs.
  if (!StartsWithHttps(url)) {
    LOG_WRITE("self update refused, download_url is not https: {}", url);
    return false;
  }
  // A fresh folder that only this user can write, and a name nobody can guess: no one
  // can put a file there first or swap it between the download and the start.
  uint32_t error = 0;
  const std::wstring folder =
      platform::CreatePrivateDirectory(platform::Machine::Current().TempPath(), L"velmoro_update_", &error);
  if (folder.empty()) {
    LOG_WRITE("self update folder fail, error_code: {}", error);
    return false;
  }
  const std::wstring path =
      folder + L"\\velmoro_installer_" + platform::Utf8ToWide(platform::RandomHex(8)) + L".exe";
  {
    // Both paths are recorded before the download starts, so RemoveDownload can delete the folder
    // whatever fails afterwards.
    std::lock_guard lock(S().mu);
    S().installer_path = path;
    S().installer_folder = folder;
  }

  // Both transports verify the peer and host; the WinHTTP one follows redirects only to
  // https. Only a 2xx answer is the file itself.
  auto complete = [](const HttpResponse& r) { return r.http_code >= 200 && r.http_code < 300 && r.error_code == 0; };
  // libcurl goes first. On a non-2xx status or an error, WinHTTP retries into the same path, with
  // connect bounded by connect_timeout_ms and send and receive by download_stall_ms.
  HttpResponse response = CurlDownload(url, path);
  if (!complete(response)) {
    const SelfUpdateLimits limits = Limits();
    HttpTimeouts timeouts;
    timeouts.connect_timeout = limits.connect_timeout_ms;
    timeouts.send_timeout = limits.download_stall_ms;
    timeouts.receive_timeout = limits.download_stall_ms;
    response = WinHttpDownload(url, path, {}, timeouts);
    if (!complete(response)) {
      LOG_WRITE("http download fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
      RemoveFile(path);
      RemoveDownload();
      return false;
    }
  }

  const struct {
    const std::string& expected;
    const EVP_MD* md;
    const char* name;
  } checks[] = {{sha256, EVP_sha256(), "sha256"}, {md5, EVP_md5(), "md5"}};
  for (const auto& check : checks) {
    if (check.expected.empty()) continue;
    const std::string actual = FileDigest(path, check.md);
    if (actual != check.expected) {
      LOG_WRITE("self update refused, {} mismatch: expected {}, got {}", check.name, check.expected, actual);
      RemoveFile(path);
      RemoveDownload();
      return false;
    }
  }
  // Marking the file executable is the last step, and its failure also removes the download.
  if (const uint32_t e = platform::AllowExecute(path); e != 0) {
    LOG_WRITE("self update file not executable, error_code: {}", e);
    RemoveDownload();
    return false;
  }
  return true;
}

bool RunUpdatedInstaller() {
  const std::wstring path = UpdatedInstallerPath();
  if (path.empty()) return false;
  // The new installer gets disable-self-update=1, so it does not run this check again. A return of
  // 0 from ShellExecuteOpen means it started; the process is not waited for.
  const std::wstring parameters = BuildCommandLine({{"disable-self-update", "1"}});
  return ShellExecuteOpen(path, parameters, false, L"", 1) == 0;
}

bool HandOverToUpdatedInstaller() {
  if (GlobalConfig::GetInstance()->disable_self_update || !IsNeedSelfUpdate()) return false;
  // This report goes out before the download; the closing report carries true only when the new
  // installer was started.
  ReportSelfUpdate(0, true);
  const bool downloaded = Update();
  // The calling thread's stop (a signal during start-up) abandons the new installer, even
  // when it arrived whole.
  if (downloaded && HttpStopRequested()) {
    LOG_WRITE("self update abandoned: the run is stopping");
    RemoveDownload();
    ReportSelfUpdate(1, false);
    return false;
  }
  if (downloaded && RunUpdatedInstaller()) {
    ReportSelfUpdate(1, true);
    LOG_WRITE("self update, exit...");
    return true;
  }
  // Update already removes the files of its own failures, so this covers a download that arrived
  // but could not be started.
  if (downloaded) RemoveDownload();
  ReportSelfUpdate(1, false);
  return false;
}
