#include "marlet_sdk/src/report/transport/marlet_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "marlet_sdk/src/report/packaging/request_packaging.h"
#include "marlet_sdk/src/report/transport/transport_mgr.h"
#include "marlet_sdk/src/report/utils/marletutils.h"
#include "platform/tcp_exchange.h"

namespace Marlet {

Endpoint ParseEndpoint(const char* text) {
  const Endpoint fallback{kDefaultReportHost, kReportPort};
  if (!text || !*text) return fallback;
  std::string s(text);
  std::string host = s;
  std::string port;
  if (s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string::npos) return fallback;
    host = s.substr(1, close - 1);
    if (close + 1 < s.size()) {
      if (s[close + 1] != ':') return fallback;
      port = s.substr(close + 2);
    }
  } else if (const size_t colon = s.rfind(':'); colon != std::string::npos && s.find(':') == colon) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  if (host.empty()) return fallback;
  Endpoint out{host, kReportPort};
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return fallback;
    const long value = std::strtol(port.c_str(), nullptr, 10);
    if (value < 1 || value > 65535) return fallback;
    out.port = static_cast<uint16_t>(value);
  }
  return out;
}

Endpoint ReportEndpoint() { return ParseEndpoint(std::getenv(kReportHostVariable)); }

}  // namespace Marlet

bool TcpUploader::Upload(const std::string& host, uint16_t port, const std::string& request, std::string& reply) {
  platform::TcpExchangeOptions options;  // defaults: the running limits, 64 KiB reply cap
  // The limits are chosen once, as the exchange begins: one already under way when stop
  // begins keeps its long waits, so an event the collector is answering is not cut off,
  // counted as failed and sent again by every later attempt.
  const std::atomic<bool>* flag = started.load();
  if (flag && !flag->load()) options.limits = options.hurried_limits;
  // The collector's close says it took the event; a reply too long to keep cannot be
  // decoded and counts as delivered, like any other unreadable reply.
  options.drain_past_cap = true;
  options.limits.reply_cap = 64 * 1024;
  platform::TcpExchangeResult result = platform::TcpExchange(host, port, request, options);
  if (!result.ok()) {
    if (result.connected && result.error != platform::TcpError::kSend)
      std::printf("recv failed with error: %d\n", result.wsa_error);
    return false;
  }
  reply.append(result.reply);
  return true;
}

MarletRequest::MarletRequest(const std::string& code, const Marlet::ParamMap& map) : event_code(code), params(map) {
  if (Marlet::KeptConfig().tcp_upload)
    uploader = std::make_shared<TcpUploader>();
  else
    uploader = std::make_shared<HttpUploader>();
  BuildPackage();
}

MarletRequest::MarletRequest(const std::string& code, const Marlet::ParamMap& map, StoreOnly)
    : event_code(code), params(map) {}

void MarletRequest::BuildPackage() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string frame;
    if (Marlet::PackEventRequest(event_code, params, frame)) {
      package = std::move(frame);
      return;
    }
  }
  package.clear();
}

void MarletRequest::Run() {
  TransportMgr& manager = transport ? *transport : TransportMgr::GetInstance();
  const std::shared_ptr<MarletRequest> self = weak_from_this().lock();
  if (!self) return;  // not owned through a shared reference: nothing could hold the outcome
  ++report_count;
  if (package.empty()) {
    utils::LogRequest("Run_Request: [valid]", self);
    manager.PostFailure(self);
    return;
  }
  utils::LogRequest("Run_Request", self);
  // Null counts as running: the first attempt of a request handed in before stop.
  uploader->started = handed_in_running && report_count == 1 ? nullptr : &manager.started_flag();
  const Marlet::Endpoint endpoint = Marlet::ReportEndpoint();
  std::string reply;
  if (!uploader->Upload(endpoint.host, endpoint.port, package, reply)) {
    utils::LogRequest("DoRequest_Failed", self);
    manager.PostFailure(self);
    return;
  }
  if (CheckResponse(reply))
    manager.PostSuccess(self);
  else
    manager.PostFailure(self);
}

bool MarletRequest::CheckResponse(const std::string& reply) {
  const std::shared_ptr<MarletRequest> self = weak_from_this().lock();
  if (reply.empty()) {
    if (self) utils::LogRequest("Reponse_Empty_As_Success", self);
    return true;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(reply.data());
  Marlet::SocketResponsePtr outer = Marlet::DecodeSocketResponse(bytes, reply.size());
  Marlet::ResponsePtr response;
  if (outer && outer->body) response = Marlet::DecodeResponseBody(outer->body->data, outer->body->length);
  if (!response) {
    if (self) utils::LogRequest("Reponse_Parse_Failed_As_Success", self);
    return true;
  }
  return response->result != -1;
}
