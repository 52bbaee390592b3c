#include "ipc/ipc_query.h"

#include <algorithm>
#include <chrono>

#include "ipc/shm_channel.h"
#include "common/json_input.h"
#include "common/win_util.h"

namespace ipc {
namespace {
constexpr uint64_t kReplySliceMs = 1000;
// How long the query may wait to be written: a peer that takes nothing must not hold the
// asker past its own time-out.
constexpr std::chrono::milliseconds kQuerySendWait{1000};
}  // namespace

void to_json(nlohmann::json& j, const QueryRequest& request) {
  j = nlohmann::json{{"data", request.data}, {"query_id", request.query_id}};
}

void from_json(const nlohmann::json& j, QueryRequest& request) {
  request.query_id = JsonInteger<int32_t>(j.at("query_id"), "query_id");
  request.data = j.at("data");
}

QueryResult IpcQuerier::DoQuery(ClientType target, QueryId query_id, const nlohmann::json& data, uint64_t timeout_ms,
                                std::optional<bool> global) {
  auto& ctx = GetIpcContext();
  auto packet = std::make_shared<IpcPacket>(ctx.client_type, target, kMsgQuery,
                                            nlohmann::json(QueryRequest{query_id, data}), false);
  packet->response_channel = MakeResponseChannelName();
  packet->uac = IsProcessElevated();
  if (ctx.stopping.load()) return {kQueryStopping, nullptr};

  // The reply channel listens before the query leaves, so no reply can be missed. Its names
  // are unique to this query: they go when it ends, whoever opened them meanwhile.
  struct RemoveNames {
    std::string name;
    bool global;
    ~RemoveNames() { shm::remove_channel_names(name, global); }
  } remove_names{*packet->response_channel, *packet->uac};
  shm::channel_info channel(*packet->response_channel, *packet->uac);
  channel.connect(true);
  // The time-out counts from here: the send's own wait is part of it.
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!Send(packet, global, std::min(kQuerySendWait, std::chrono::milliseconds(timeout_ms)))) {
    return {kQuerySendFailed, nullptr};
  }
  for (;;) {
    const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    shm::recv_buffer buffer = channel.recv(static_cast<uint64_t>(std::clamp<int64_t>(left, 1, static_cast<int64_t>(kReplySliceMs))));
    if (ctx.stopping.load()) return {kQueryStopping, nullptr};
    if (buffer.empty()) {
      if (clock::now() >= deadline) return {kQueryTimedOut, nullptr};
      continue;
    }
    const std::string text = TextOf(buffer.data(), buffer.size());
    buffer.reset();
    return {kQueryAnswered, ParseJsonInput(text)};
  }
}

}  // namespace ipc

void to_json(nlohmann::json& j, const QueryStopDownload& q) {
  if (q.channel_id) {
    j = nlohmann::json{{"channel_id", *q.channel_id}};
  } else {
    j = nullptr;
  }
}

void from_json(const nlohmann::json& j, QueryStopDownload& q) {
  q.channel_id.reset();
  if (!j.is_object()) return;
  auto it = j.find("channel_id");
  if (it != j.end() && it->is_number()) q.channel_id = JsonInteger<uint64_t>(*it, "channel_id");
}
