#include "ipc/ipc.h"

#include <functional>
#include <thread>
#include <vector>

#include "ipc/ipc_query.h"
#include "ipc/shm_channel.h"
#include "common/text_encoding.h"
#include "common/logger.h"
#include "common/win_util.h"
#include "platform/named_objects.h"
#include "platform/process.h"

namespace ipc {
namespace {

using nlohmann::json;

constexpr uint64_t kReceiveSliceMs = 2000;
constexpr std::chrono::milliseconds kHandlerShutdownWait{2500};

using Filter = std::function<std::optional<std::string>(const IpcPacket&)>;

const std::vector<Filter>& Filters() {
  static const auto* filters = new std::vector<Filter>{
      [](const IpcPacket& p) -> std::optional<std::string> {
        if (p.to != GetIpcContext().client_type) return "Target client not matched.";
        return std::nullopt;
      },
      [](const IpcPacket& p) -> std::optional<std::string> {
        if (!p.to_process_id || (*p.to_process_id != 0 && *p.to_process_id != platform::CurrentProcessId())) {
          return "Target pid not matched.";
        }
        return std::nullopt;
      },
      [](const IpcPacket& p) -> std::optional<std::string> {
        if (!(p.handle_self_ipc && *p.handle_self_ipc) &&
            p.from_process_id.value_or(0) == platform::CurrentProcessId()) {
          return "Skip self ipc message.";
        }
        return std::nullopt;
      },
  };
  return *filters;
}

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool IsGuidText(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsUpperHex(s[i])) return false;
  }
  return true;
}

}  // namespace

// ---- handler threads ----

bool HandlerThreads::Start(std::function<void()> body) {
  {
    std::lock_guard lock(mu_);
    if (running_ >= kMaxThreads) {
      if (queued_.size() >= kMaxQueued) {
        ++dropped_;
        return false;
      }
      queued_.push_back(std::move(body));
      return true;
    }
    ++running_;
  }
  try {
    std::thread([this, body = std::move(body)]() mutable { Run(std::move(body)); }).detach();
  } catch (...) {
    std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();
    throw;
  }
  return true;
}

void HandlerThreads::Run(std::function<void()> body) {
  for (;;) {
    try {
      body();
    } catch (...) {
      // A handler's failure is its own; the process and the other handlers go on.
    }
    // What the handler holds goes before it counts as done: shutdown may tear down what
    // those objects still use once WaitAll returns.
    body = nullptr;
    std::lock_guard lock(mu_);
    if (queued_.empty()) {
      --running_;
      idle_.notify_all();
      return;
    }
    body = std::move(queued_.front());
    queued_.pop_front();
  }
}

bool HandlerThreads::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return running_ == 0 && queued_.empty(); });
}

void HandlerThreads::WaitAll() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0 && queued_.empty(); });
}

int HandlerThreads::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

uint64_t HandlerThreads::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// ---- context ----

IpcContext& GetIpcContext() {
  // Never destroyed: a handler thread may still be finishing when the process exits.
  static IpcContext* context = [] {
    auto* c = new IpcContext;
    c->msg_handler = std::make_shared<IpcMsgHandler>();
    c->query_responser = std::make_shared<IpcQueryResponser>();
    c->quality_monitor = std::make_shared<IpcQualityMonitor>();
    return c;
  }();
  return *context;
}

std::string MakeInitMutexName(int32_t client_type, bool global) {
  return std::string(global ? "Global\\" : "") + "velmoro_ipc_inited_" + GetClientName(client_type);
}

bool IsClientAlive(int32_t client_type, bool global) {
  const uint32_t d = static_cast<uint32_t>(client_type) - 10001u;
  if (d < 15 && ((0x4027u >> d) & 1u)) {
    return platform::kobj::PresenceObject::Exists(MakeInitMutexName(client_type, global));
  }
  return true;
}

void Init(ClientType client_type) {
  static std::once_flag once;
  std::call_once(once, [client_type] {
    auto& ctx = GetIpcContext();
    ctx.client_type = client_type;
    ctx.stopping.store(false);
    ctx.receiver = std::make_unique<IpcReceiver>();
    ctx.receiver->Start();
    // The receiver runs before the init mutex exists, so a peer that sees it can reach us.
    const bool elevated = IsProcessElevated();
    auto presence = std::make_unique<platform::kobj::PresenceObject>();
    if (presence->Hold(MakeInitMutexName(client_type, elevated))) ctx.init_mutex = std::move(presence);
  });
}

void Uninit() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& ctx = GetIpcContext();
    ctx.stopping.exchange(true);
    if (ctx.receiver) {
      ctx.receiver->Interrupt();
      ctx.receiver->WaitFor(std::chrono::milliseconds(4000));
      ctx.receiver.reset();
    }
    // Handlers may use what shutdown takes down next, but a handler that never ends (or waits
    // for the caller of this) must not hold shutdown: after a bounded wait it goes on, and
    // nothing a handler can reach is destroyed (the context lives until the process ends).
    if (!ctx.handler_threads.WaitFor(kHandlerShutdownWait)) {
      LOG_WRITE("ipc: {} message handlers still running at shutdown", ctx.handler_threads.running());
    }
    if (ctx.init_mutex) {
      ctx.init_mutex->Release();
      ctx.init_mutex.reset();
    }
    if (ctx.quality_monitor) {
      ctx.quality_monitor->SaveSendStats();
      ctx.quality_monitor->SaveRecvStats();
    }
  });
}

// ---- sending ----

bool Send(PacketPtr packet, std::optional<bool> global) {
  if (!packet) return false;
  auto& ctx = GetIpcContext();
  const std::string name = GetClientName(packet->to);
  if (name == "UNKNOWN") return false;
  if (ctx.stopping.load()) return false;
  const bool use_global = global ? *global : IsClientAlive(packet->to, true);
  if (!IsClientAlive(packet->to, use_global)) return false;
  packet->send_time_us = NowMicros();
  // The text is made before any channel is opened, so a packet that cannot be written
  // leaves nothing behind.
  std::string wire;
  try {
    wire = ToWire(*packet);
  } catch (const json::exception&) {
    return false;
  }
  bool ok = false;
  {
    shm::channel_info channel(name, use_global);
    channel.connect(false);
    ok = channel.send(wire.data(), wire.size(), 0);
    channel.disconnect();
  }
  ctx.quality_monitor->OnSend(StatKey{packet->from, packet->to, packet->msg_id}, ok);
  return ok;
}

// ---- receiving ----

bool Filtered(const IpcPacket& packet, std::string* reason) {
  for (const auto& filter : Filters()) {
    if (auto why = filter(packet)) {
      if (reason) *reason = *why;
      return true;
    }
  }
  return false;
}

bool IpcMsgHandler::Register(const HandlerEntry& entry) {
  std::lock_guard lock(mu_);
  return handlers_.emplace(entry.msg_id, entry).second;
}

void IpcMsgHandler::Dispatch(PacketPtr packet) {
  if (!packet || Filtered(*packet)) return;
  auto& ctx = GetIpcContext();
  if (packet->response_channel && !packet->response_channel->empty()) {
    ctx.query_responser->Dispatch(packet);
    return;
  }
  std::lock_guard lock(mu_);
  auto it = handlers_.find(packet->msg_id);
  if (it == handlers_.end()) return;
  auto handler = it->second.handler;
  if (!ctx.handler_threads.Start([handler, packet] { handler(packet); })) {
    // Counted as a failed delivery under the packet's key, as the sender counted it sent.
    LOG_WRITE("ipc: message {} from {} dropped, {} handlers are waiting already", packet->msg_id, packet->from,
              HandlerThreads::kMaxQueued);
    ctx.quality_monitor->OnSend(StatKey{packet->from, packet->to, packet->msg_id}, false);
  }
}

IpcReceiver::IpcReceiver() = default;

IpcReceiver::~IpcReceiver() {
  if (task_.valid()) task_.wait();
  channel_.reset();
}

void IpcReceiver::Start() {
  const std::string name = GetClientName(GetIpcContext().client_type);
  if (name == "UNKNOWN") return;
  channel_ = std::make_unique<shm::channel_info>(name, IsProcessElevated());
  channel_->connect(true);
  task_ = std::async(std::launch::async, [this] { ReceiveLoop(); });
}

bool IpcReceiver::WaitFor(std::chrono::milliseconds timeout) {
  if (!task_.valid()) return true;
  return task_.wait_for(timeout) == std::future_status::ready;
}

void IpcReceiver::Interrupt() {
  if (channel_) channel_->interrupt();
}

void IpcReceiver::ReceiveLoop() {
  auto& ctx = GetIpcContext();
  for (;;) {
    shm::recv_buffer buffer = channel_->recv(kReceiveSliceMs);
    if (ctx.stopping.load()) return;
    if (buffer.empty()) {
      if (channel_->connected_id() == 0 && !channel_->connect(true)) {
        // Without a working channel there is nothing to wait on: poll slowly for a free place.
        for (int i = 0; i < 40 && !ctx.stopping.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    try {
      auto packet = std::make_shared<IpcPacket>(FromWire(buffer.data(), buffer.size()));
      buffer.reset();
      const int64_t cost =
          packet->send_time_us ? ReceiveCostUs(NowMicros(), *packet->send_time_us) : 0;
      ctx.quality_monitor->OnRecv(StatKey{packet->from, packet->to, packet->msg_id}, cost);
      ctx.msg_handler->Dispatch(packet);
    } catch (...) {
      // An unreadable packet, or no thread to run its handler: the packet is dropped.
    }
  }
}

// ---- query answering ----

std::string MakeResponseChannelName() {
  return WideToUtf8(GetCurrentExeName()) + "-" + NewGuidString();
}

bool IsResponseChannelName(const std::string& name) {
  constexpr size_t kGuid = 36;
  if (name.size() < kGuid + 2 || name.size() > 260) return false;
  const size_t dash = name.size() - kGuid - 1;
  if (name[dash] != '-' || !IsGuidText(std::string_view(name).substr(dash + 1))) return false;
  for (size_t i = 0; i < dash; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
        c == '|') {
      return false;
    }
  }
  return true;
}

bool IpcQueryResponser::Register(const QueryHandlerEntry& entry) {
  std::lock_guard lock(mu_);
  return handlers_.emplace(entry.msg_id, entry).second;
}

void IpcQueryResponser::Dispatch(PacketPtr packet) {
  if (!packet || !packet->response_channel) return;
  QueryRequest request;
  try {
    request = packet->data.get<QueryRequest>();
  } catch (const json::exception&) {
    return;
  }
  // The reply goes where the peer says; only a private response channel is acceptable, never
  // another client's receive channel.
  if (!IsResponseChannelName(*packet->response_channel)) return;
  std::lock_guard lock(mu_);
  auto it = handlers_.find(request.query_id);
  if (it == handlers_.end()) return;
  QueryHandlerEntry entry = it->second;
  if (!GetIpcContext().handler_threads.Start(
          [entry, packet, data = std::move(request.data)] { Answer(entry, packet, data); })) {
    LOG_WRITE("ipc: query {} from {} dropped, {} handlers are waiting already", request.query_id, packet->from,
              HandlerThreads::kMaxQueued);
  }
}

void IpcQueryResponser::Answer(const QueryHandlerEntry& entry, PacketPtr packet, nlohmann::json request_data) {
  auto& ctx = GetIpcContext();
  const bool global = packet->uac.value_or(true);
  shm::channel_info channel(*packet->response_channel, global);
  channel.connect(false);
  if (!ctx.stopping.load()) {
    std::optional<json> reply;
    try {
      reply = entry.handler(request_data);
    } catch (...) {
      // A failing handler leaves the query unanswered; the asker sees its time-out.
    }
    if (reply) {
      try {
        std::string text = reply->dump();
        text.push_back('\0');
        channel.send(text.data(), text.size(), 0);
      } catch (const json::exception&) {
      }
    }
  }
  channel.disconnect();
}

}  // namespace ipc
