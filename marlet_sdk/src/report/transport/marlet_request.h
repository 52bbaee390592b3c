// One event on its way to the collection endpoint, and the uploaders that carry it.
//
// A MarletRequest is always owned through shared references (std::make_shared); Run
// makes one attempt on a socket worker of the transport manager and posts the outcome
// back to it. The manager never runs one request on two threads at once: it queues it
// again only from its failure task, so the fields need no lock of their own (the job
// queue and the task queue order the writes).
//
// The endpoint's reply is hostile input: it is decoded by the packaging layer, which
// never reads past what it was given.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "marlet_sdk/src/report/marlet_config.h"

class TransportMgr;

class MarletUploader {
 public:
  virtual ~MarletUploader() = default;
  // One exchange: true when the request went out whole and the reply was read to its end.
  virtual bool Upload(const std::string& host, uint16_t port, const std::string& request, std::string& reply) = 0;

  // The owning transport's running flag; an exchange begun once it is clear uses short
  // waits so a stopping transport is not held. Null counts as running.
  std::atomic<const std::atomic<bool>*> started{nullptr};
};

// Plain TCP, one request per connection: the half-close ends the request, the peer's
// close ends the reply. Waits follow `started` as the exchange begins: 3 s connect, 3 s
// silence and 10 s for the whole exchange while running; 0.5 s, 0.5 s and 1 s once stop
// has begun. A reply past 64 KiB is read to its end and handed on cut at 64 KiB.
class TcpUploader : public MarletUploader {
 public:
  bool Upload(const std::string& host, uint16_t port, const std::string& request, std::string& reply) override;
};

// Sends nothing; every upload fails.
class HttpUploader : public MarletUploader {
 public:
  bool Upload(const std::string&, uint16_t, const std::string&, std::string&) override { return false; }
};

namespace Marlet {

struct Endpoint {
  std::string host;
  uint16_t port;
};
inline constexpr char kReportHostVariable[] = "VELMORO_REPORT_HOST";
inline constexpr char kDefaultReportHost[] = "report.velmoro.com";
inline constexpr uint16_t kReportPort = 8081;
// "host[:port]" (an IPv6 literal in brackets) from VELMORO_REPORT_HOST; the default host
// and port 8081 where it is absent or unusable.
Endpoint ParseEndpoint(const char* text);
Endpoint ReportEndpoint();

}  // namespace Marlet

class MarletRequest : public std::enable_shared_from_this<MarletRequest> {
 public:
  // Copies both; the uploader follows tcp_upload of the kept configuration (only the
  // value 1 picks TCP); the package is built at once.
  MarletRequest(const std::string& event_code, const Marlet::ParamMap& params);
  // Only to be stored for a later run, which packs it as it loads it.
  struct StoreOnly {};
  MarletRequest(const std::string& event_code, const Marlet::ParamMap& params, StoreOnly);

  // Up to three packing attempts; `package` stays empty when all fail.
  void BuildPackage();
  // One attempt, on a socket worker; the outcome goes to `transport` (the process's
  // manager when none was bound).
  void Run();
  // Empty or undecodable replies count as success; only result code -1 fails.
  bool CheckResponse(const std::string& reply);

  int64_t id = 0;
  int64_t event_time = 0;
  uint32_t report_count = 0;
  int32_t priority = 0;
  std::string event_code;
  std::string package;
  Marlet::ParamMap params;
  std::shared_ptr<MarletUploader> uploader;
  // The manager that dispatched the request last (set before the job is queued).
  TransportMgr* transport = nullptr;
  // Set by the intake: handed in while the manager ran, so its first attempt uses the
  // running waits whenever it begins.
  bool handed_in_running = false;
};
