// Runs the local service stand-in (tools/service/velmoro_service.py) as a child
// process on free loopback ports for the length of a test.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace testing_support {

struct ServiceOptions {
  std::filesystem::path files = {};  // served under /files/ when set
  bool https = false;               // also listen for HTTPS with a CA made for this instance
  std::vector<std::string> faults = {};  // "PATH=SPEC", e.g. "/files/a.bin=drop:1000,times:1"
  std::vector<std::string> extra_args = {};
  bool collector = false;            // also run the report event collector on a free port
  std::string collector_fault = {};  // its fault at start, e.g. "result:-1,times:2"
};

class ServiceProcess {
 public:
  // Starts the stand-in and waits until it listens; throws std::runtime_error when it cannot.
  explicit ServiceProcess(ServiceOptions options = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string BaseUrl() const;
  // "https://localhost:PORT"; empty unless options.https.
  std::string HttpsBaseUrl() const;
  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  // The CA that signed the HTTPS certificate (for VELMORO_CA_FILE); empty without https.
  std::filesystem::path CaFile() const { return ca_file_; }
  std::filesystem::path LogFile() const { return dir_.path() / "requests.log"; }

  // Every request seen so far, in arrival order (control calls excluded). Each
  // record carries "done" (status, bytes sent, outcome) once the answer ended, else null.
  nlohmann::json Requests() const;
  // The same, only those whose path equals `path`.
  nlohmann::json RequestsTo(const std::string& path) const;

  // Changes the fault of a path at run time; an empty spec clears it.
  void SetFault(const std::string& path, const std::string& spec);
  // Serves `body` (any bytes) with `status` at `path` (any method), replacing fixture data.
  void SetRoute(const std::string& path, int status, const std::string& body,
                const std::string& content_type = "application/json",
                const std::map<std::string, std::string>& headers = {});
  // Request counts and the most requests seen in flight at once, per path.
  nlohmann::json Stats();

  // The report event collector (options.collector): its port, the PEM file of its RSA
  // public key (for VELMORO_REPORT_PUBKEY), "127.0.0.1:PORT" (for VELMORO_REPORT_HOST).
  int collector_port() const { return collector_port_; }
  std::filesystem::path CollectorKeyFile() const { return collector_key_file_; }
  // The key file as VELMORO_REPORT_PUBKEY names it: a Windows path, on Z: (the host's own
  // root), the same in every process whatever its machine.
  std::string CollectorKeyVariable() const {
    std::string path = "Z:" + collector_key_file_.string();
    for (char& c : path)
      if (c == '/') c = '\\';
    return path;
  }
  std::string CollectorHost() const { return "127.0.0.1:" + std::to_string(collector_port_); }
  std::filesystem::path CollectorLogFile() const { return dir_.path() / "collector.log"; }
  // Every event the collector decoded, in arrival order: {"event_code", "event_time",
  // "params", "app_key", "conn", ...}. An event sent again appears again.
  nlohmann::json CollectorEvents() const;
  // One record per connection: {"conn", "fault", "outcome", "result", "reason", ...}.
  nlohmann::json CollectorExchanges() const;
  // Changes the collector's fault ("" clears); throws on a spec the collector refuses.
  void SetCollectorFault(const std::string& spec);
  // Clears the collector's records (its log file too) and its fault.
  void ResetCollector();

  // Ends the child; called by the destructor.
  void Stop();

 private:
  std::string Control(const std::string& what, const std::string& body);

  TempDir dir_;
  pid_t pid_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
  std::filesystem::path ca_file_;
  int collector_port_ = 0;
  std::filesystem::path collector_key_file_;
};

// The header value of `name` (case-insensitive) in a logged request, or "" when absent.
std::string HeaderOf(const nlohmann::json& request, const std::string& name);
// True when the logged request carries a header of that name.
bool HasHeader(const nlohmann::json& request, const std::string& name);

}  // namespace testing_support
