#include "tests/support/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <thread>

extern char** environ;

namespace testing_support {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::filesystem::path ScriptPath() {
  return std::filesystem::path(VELMORO_SOURCE_DIR) / "tools" / "service" / "velmoro_service.py";
}

// The curl write callback appends each chunk to the std::string given as CURLOPT_WRITEDATA and
// returns the whole byte count, since curl treats any other count as an error and aborts the
// transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Standard padded base64: each 3 input bytes form 24 bits, read as four 6-bit alphabet indexes,
// and a short last group gets '='. For example, "M" (0x4D) gives n = 0x4D0000, indexes 19 and 16,
// so "TQ==".
std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<uint8_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) n |= static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace

ServiceProcess::ServiceProcess(ServiceOptions options) {
  const auto ready = dir_.path() / "ready.json";
  const auto out = dir_.path() / "service.out";
  std::vector<std::string> args = {kPython, ScriptPath().string(), "--port", "0",
                                   "--log", LogFile().string(), "--ready-file", ready.string()};
  if (!options.files.empty()) args.insert(args.end(), {"--files", options.files.string()});
  if (options.https) args.insert(args.end(), {"--tls-dir", (dir_.path() / "tls").string()});
  for (const auto& f : options.faults) args.insert(args.end(), {"--fault", f});
  if (options.collector) {
    args.insert(args.end(), {"--collector-port", "0", "--collector-log", CollectorLogFile().string(),
                             "--collector-key-file", (dir_.path() / "collector_public.pem").string()});
    if (!options.collector_fault.empty()) args.insert(args.end(), {"--collector-fault", options.collector_fault});
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until posix_spawn has run.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opens service.out as the child's fd 1, then the dup2 makes fd 2 a copy of it; this order puts
  // stderr into the same file.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the service stand-in");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Each 20 ms the loop also checks whether the child already exited, so a failed start throws at
  // once with its output instead of waiting out the 60 s.
  while (!std::filesystem::exists(ready)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped here, so Stop must not signal or wait on this pid again.
      pid_ = -1;
      throw std::runtime_error("service stand-in exited: " + ReadFile(out));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // A throwing constructor never runs its own destructor, so the child is ended here or it
      // would outlive the test; dir_ is still removed by its own destructor.
      Stop();
      throw std::runtime_error("service stand-in did not get ready: " + ReadFile(out));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // at() throws a json exception when a field the options require is missing from the ready file.
  auto info = nlohmann::json::parse(ReadFile(ready));
  http_port_ = info.at("http_port").get<int>();
  if (options.https) {
    https_port_ = info.at("https_port").get<int>();
    ca_file_ = info.at("ca_file").get<std::string>();
  }
  if (options.collector) {
    collector_port_ = info.at("collector_port").get<int>();
    collector_key_file_ = info.at("collector_key_file").get<std::string>();
  }
}

ServiceProcess::~ServiceProcess() { Stop(); }

void ServiceProcess::Stop() {
  // A stopped or never-started child leaves pid_ at -1, so calling Stop before the destructor is
  // harmless.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 250; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ServiceProcess::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(http_port_); }

std::string ServiceProcess::HttpsBaseUrl() const {
  return https_port_ ? "https://localhost:" + std::to_string(https_port_) : std::string();
}

nlohmann::json ServiceProcess::Requests() const {
  nlohmann::json requests = nlohmann::json::array();
  // Maps a seq to the index of its request record, so a later record with the same seq fills that
  // request's "done"; such a record with no earlier request of its seq is dropped.
  std::map<int64_t, size_t> by_seq;
  std::ifstream in(LogFile());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    nlohmann::json record;
    try {
      record = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception&) {
      continue;  // a line still being written
    }
    // at() throws when a parsed line lacks "seq" or "event".
    const auto seq = record.at("seq").get<int64_t>();
    if (record.at("event") == "request") {
      record["done"] = nullptr;
      by_seq[seq] = requests.size();
      requests.push_back(std::move(record));
    } else if (auto it = by_seq.find(seq); it != by_seq.end()) {
      requests[it->second]["done"] = std::move(record);
    }
  }
  return requests;
}

nlohmann::json ServiceProcess::RequestsTo(const std::string& path) const {
  nlohmann::json out = nlohmann::json::array();
  for (auto& r : Requests())
    if (r.at("path") == path) out.push_back(r);
  return out;
}

std::string ServiceProcess::Control(const std::string& what, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  std::string url = BaseUrl() + "/_control/" + what, answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps any proxy named by environment variables out of these loopback calls.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // With a body curl sends a POST, without one a GET; Stats passes "" for a GET, while
  // ResetCollector passes "{}" to get a POST.
  if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  // A transport failure or any status other than 200 throws, carrying the curl code and whatever
  // answer came back.
  if (rc != CURLE_OK || code != 200)
    throw std::runtime_error("service control " + what + " failed: " + std::to_string(rc) + " " + answer);
  return answer;
}

void ServiceProcess::SetFault(const std::string& path, const std::string& spec) {
  Control("fault", nlohmann::json{{"path", path}, {"spec", spec}}.dump());
}

void ServiceProcess::SetRoute(const std::string& path, int status, const std::string& body,
                              const std::string& content_type, const std::map<std::string, std::string>& headers) {
  // The body goes as base64 because it may hold any bytes, which a JSON string cannot carry as
  // they are.
  Control("route", nlohmann::json{{"path", path},
                                  {"status", status},
                                  {"body_b64", Base64(body)},
                                  {"content_type", content_type},
                                  {"headers", headers}}
                       .dump());
}

namespace {

nlohmann::json CollectorRecords(const std::filesystem::path& log, const char* kind) {
  nlohmann::json out = nlohmann::json::array();
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    nlohmann::json record;
    try {
      record = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception&) {
      continue;  // a line still being written
    }
    // value() with a default skips records without "kind" instead of throwing.
    if (record.value("kind", "") == kind) out.push_back(std::move(record));
  }
  return out;
}

}  // namespace

nlohmann::json ServiceProcess::CollectorEvents() const { return CollectorRecords(CollectorLogFile(), "event"); }

nlohmann::json ServiceProcess::CollectorExchanges() const {
  return CollectorRecords(CollectorLogFile(), "exchange");
}

void ServiceProcess::SetCollectorFault(const std::string& spec) {
  Control("collector", nlohmann::json{{"spec", spec}}.dump());
}

void ServiceProcess::ResetCollector() {
  Control("collector_reset", "{}");
}

nlohmann::json ServiceProcess::Stats() { return nlohmann::json::parse(Control("stats", "")); }

// The logged headers are [name, value] pairs, and the first name that matches without regard to
// case wins. A header that is present but empty also gives "", so HasHeader is the way to tell it
// from a missing one.
std::string HeaderOf(const nlohmann::json& request, const std::string& name) {
  for (const auto& h : request.at("headers"))
    if (strcasecmp(h.at(0).get<std::string>().c_str(), name.c_str()) == 0) return h.at(1).get<std::string>();
  return {};
}

bool HasHeader(const nlohmann::json& request, const std::string& name) {
  for (const auto& h : request.at("headers"))
    if (strcasecmp(h.at(0).get<std::string>().c_str(), name.c_str()) == 0) return true;
  return false;
}

}  // namespace testing_support
