// Queries: a request that expects one answer on a private response channel.
#pragma once
#include <cstdint>
#include <future>
#include <optional>

#include <nlohmann/json.hpp>

#include "ipc/ipc.h"

namespace ipc {

struct QueryRequest {
  int32_t query_id = 0;
  nlohmann::json data;
};
void to_json(nlohmann::json& j, const QueryRequest& request);
void from_json(const nlohmann::json& j, QueryRequest& request);

enum QueryStatus : int32_t {
  kQueryAnswered = 0,
  kQuerySendFailed = 2,
  kQueryTimedOut = 3,
  kQueryStopping = 4,
};

struct QueryResult {
  QueryStatus status = kQueryTimedOut;
  nlohmann::json reply;
};

class IpcQuerier {
 public:
  // Runs the query on a task of its own; the future yields the reply when it was answered
  // and nothing otherwise (also for a reply that does not parse).
  template <typename R, typename T>
  static std::future<std::optional<R>> Query(ClientType target, QueryId query_id, const T& argument,
                                             uint64_t timeout_ms, std::optional<bool> global = std::nullopt) {
    return std::async(std::launch::async, [=]() -> std::optional<R> {
      try {
        QueryResult result = DoQuery(target, query_id, nlohmann::json(argument), timeout_ms, global);
        if (result.status != kQueryAnswered) return std::nullopt;
        return result.reply.template get<R>();
      } catch (const nlohmann::json::exception&) {
        return std::nullopt;
      }
    });
  }

  // Sends the query packet and waits for the reply on a steady clock: status 0 with the
  // reply, 2 when the packet was not delivered, 3 after the time-out, 4 when stopping.
  // Throws the JSON library's exception for a reply that does not parse.
  static QueryResult DoQuery(ClientType target, QueryId query_id, const nlohmann::json& data, uint64_t timeout_ms,
                             std::optional<bool> global = std::nullopt);
};

}  // namespace ipc

// The argument of query 50001: the channel whose download should stop. A channel_id that
// is not a number is ignored; a number no channel id can be throws.
struct QueryStopDownload {
  std::optional<uint64_t> channel_id;
};
void to_json(nlohmann::json& j, const QueryStopDownload& q);
void from_json(const nlohmann::json& j, QueryStopDownload& q);
