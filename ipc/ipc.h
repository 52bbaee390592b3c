// The product's inter-process messaging: the process-wide context, start-up and shutdown,
// sending, the receive loop with its filters and dispatch, and query answering.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/ipc_packet.h"
#include "ipc/ipc_quality.h"

namespace platform::kobj {
class PresenceObject;
}
namespace ipc::shm {
class channel_info;
}

namespace ipc {

using PacketPtr = std::shared_ptr<IpcPacket>;

template <typename Handler>
struct BasicHandlerEntry {
  int32_t msg_id = 0;
  Handler handler;
};
// A message handler: runs on a thread of its own with the received packet; its result is
// not read.
using HandlerEntry = BasicHandlerEntry<std::function<bool(PacketPtr)>>;
// A query handler: takes the request's data, returns the reply.
using QueryHandlerEntry = BasicHandlerEntry<std::function<nlohmann::json(const nlohmann::json&)>>;

// Runs handlers on threads of their own (never on the caller's), at most kMaxThreads at once;
// more wait in a bounded queue and run as threads come free. A thread whose handler ended
// waits a moment for the next one instead of ending, so a steady stream of packets does not
// pay for a new thread each. Lets shutdown wait for the handlers still running. An exception
// that escapes a handler ends only that handler.
class HandlerThreads {
 public:
  static constexpr int kMaxThreads = 64;
  static constexpr size_t kMaxQueued = 1024;
  HandlerThreads() = default;
  // Waits for every handler and lets the idle threads go.
  ~HandlerThreads();
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // When kMaxThreads handlers run and kMaxQueued wait already, the caller waits for room
  // while `give_up` says false (checked every 100 ms); false (and nothing runs) when it says
  // true, or at once without it.
  bool Start(std::function<void()> body, const std::function<bool()>& give_up = nullptr);
  // Waits until no handler runs or waits; false when `timeout` passed first.
  bool WaitFor(std::chrono::milliseconds timeout);
  void WaitAll();
  // For shutdown: idle threads end at once, and every thread that ends within `bound` is
  // joined. A handler still running then is left to finish on its own (it never ends, or
  // this runs on it); false when one was.
  bool Close(std::chrono::milliseconds bound);
  // Handlers running now.
  int running() const;
  // Handlers say they moved on (took a packet, or ended); MovedWithin says whether one did
  // within `span` (or since the start). No lock: `give_up` may ask it.
  void Moved();
  bool MovedWithin(std::chrono::milliseconds span) const;
  uint64_t dropped() const;

 private:
  void Run(std::function<void()> body);
  // Joins the threads that have ended; the caller holds no lock.
  void Reap();

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::condition_variable work_;
  int threads_ = 0;  // alive, running a handler or waiting for one
  int busy_ = 0;     // running a handler
  int waiting_ = 0;  // waiting for a handler
  bool closing_ = false;
  std::deque<std::function<void()>> queued_;
  // Every thread started and not yet joined, and those of them that have ended.
  std::map<std::thread::id, std::thread> started_;
  std::vector<std::thread::id> ended_;
  uint64_t dropped_ = 0;
  std::atomic<int64_t> last_move_ns_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

// Handlers of one id run one at a time, in the order their packets arrived (a peer's
// events keep their order); handlers of different ids run side by side.
//
// The receive loop runs from start-up, well before the front-end registers its handlers, and
// a peer whose send was accepted takes its packet as delivered. So a packet of an id that
// has never had a handler is kept (a bounded few) and handed to the id's first handler when
// it registers, before any packet that comes after. Once an id has had a handler, a packet
// that finds none (it was unregistered) is dropped.
class IpcMsgHandler {
 public:
  // Packets of one id waiting for their handler. Dispatch of one more waits until the
  // handler has taken one, so the receive loop stops reading and senders wait: nothing
  // taken from the channel is dropped.
  static constexpr size_t kMaxPending = 1024;
  // Kept for handlers to come: the first kMaxKeptPerId packets of an id, of at most
  // kMaxKeptIds ids and kMaxKeptBytes of data in all; the ids named by Expect have
  // kMaxKeptBytes of their own and need no place among those ids. A packet past these is
  // given up and counted: the first one of the process logs a line, the count goes into
  // the hand-over's line or shutdown's.
  static constexpr size_t kMaxKeptPerId = 8;
  static constexpr size_t kMaxKeptIds = 8;
  static constexpr size_t kMaxKeptBytes = 1u << 20;

  // Names the ids this process will register handlers for, before messaging starts. Their
  // packets are kept apart from those of ids nobody named: a peer that sends unknown ids
  // first takes none of their places or bytes (each keeps the bounds above for itself).
  void Expect(const std::set<int32_t>& ids);
  // The first registration of an id wins; false for a later one. The first of an id also
  // takes the packets kept for it, in their order, each handed once. Never waits for a
  // handler.
  bool Register(const HandlerEntry& entry);
  // Removes the id's handler and drops its packets that have not started; false when none
  // was registered. Never waits for a handler that runs: the caller may be that handler.
  bool Unregister(int32_t msg_id);
  // Filters the packet, hands a query to the responder, keeps it for a handler to come, or
  // queues it for the handler of its id (waiting while that id's queue is full, until
  // messaging stops). `waiting` runs at every slice of such a wait.
  void Dispatch(PacketPtr packet, const std::function<void()>& waiting = nullptr);
  // Shutdown: gives up what is still kept, with one log line naming the count and the ids,
  // and keeps nothing from here on.
  void DropKept();

 private:
  struct Lane;
  struct Kept {
    std::deque<PacketPtr> packets;
    size_t bytes = 0;
    uint64_t given_up = 0;
  };
  static void Drain(const std::shared_ptr<Lane>& lane);
  // Under mu_; true when this was the process's first packet given up.
  bool Keep(PacketPtr packet);
  // Under mu_: the bytes kept for the id's side (named ids, or the others).
  size_t& KeptBytes(int32_t id) { return expected_.count(id) ? expected_bytes_ : kept_bytes_; }

  std::mutex mu_;
  std::map<int32_t, std::shared_ptr<Lane>> handlers_;
  // Ids that have had a handler: never kept for again.
  std::set<int32_t> registered_;
  std::map<int32_t, Kept> kept_;
  // Ids named by Expect, and what is kept for them; the other ids' count and bytes.
  std::set<int32_t> expected_;
  size_t expected_bytes_ = 0;
  size_t other_ids_ = 0;
  size_t kept_bytes_ = 0;
  uint64_t given_up_other_ids_ = 0;  // packets of ids past kMaxKeptIds
  bool keeping_ = true;
  bool gave_up_ = false;
};

class IpcQueryResponser {
 public:
  bool Register(const QueryHandlerEntry& entry);
  // Removes the query's handler; false when none was registered. An answer being made
  // goes on: this never waits for it.
  bool Unregister(int32_t query_id);
  // A packet with a response channel: runs the query's handler and sends its reply.
  // `waiting` runs at every slice of a wait for a handler thread.
  void Dispatch(PacketPtr packet, const std::function<void()>& waiting = nullptr);

 private:
  static void Answer(const QueryHandlerEntry& entry, PacketPtr packet, nlohmann::json request_data);

  std::mutex mu_;
  std::map<int32_t, QueryHandlerEntry> handlers_;
};

class IpcReceiver {
 public:
  IpcReceiver();
  // Waits for the loop to see the stop flag, then disconnects and closes the channel.
  ~IpcReceiver();
  // Opens and connects the own channel and starts the loop; nothing for an "UNKNOWN" type.
  void Start();
  // Waits at most `timeout` for the loop to end; true when it has.
  bool WaitFor(std::chrono::milliseconds timeout);
  // Wakes a waiting receive so the loop sees the stop flag at once.
  void Interrupt();

 private:
  void ReceiveLoop();

  std::unique_ptr<shm::channel_info> channel_;
  std::future<void> task_;
};

struct IpcContext {
  int32_t client_type = 0;
  std::atomic<bool> stopping{false};
  std::unique_ptr<platform::kobj::PresenceObject> init_mutex;
  std::shared_ptr<IpcMsgHandler> msg_handler;
  std::shared_ptr<IpcQueryResponser> query_responser;
  std::unique_ptr<IpcReceiver> receiver;
  std::shared_ptr<IpcQualityMonitor> quality_monitor;
  HandlerThreads handler_threads;
  std::once_flag init_once, uninit_once;  // Init and Uninit run once for the context
};

// The process-wide context, created on first use.
IpcContext& GetIpcContext();
// Tests only: ends what the context and the sending threads of an earlier test still run,
// and starts over as a new process does: a fresh context (Init and Uninit run again), no
// channel, chunk pool or sender-id counter held. Call after switching the object namespace,
// while no other thread uses messaging. Never called by the product.
void ResetForTesting();
// Joins as `client_type`: starts the receive loop on the own channel, then announces the
// client with its init mutex. Runs once per process; later calls change nothing.
void Init(ClientType client_type);
// Stops sending and receiving, waits for the loop and the handler threads, releases the
// init mutex and saves the statistics. Runs once per process.
void Uninit();

// "Global\velmoro_ipc_inited_<name>" or, not global, the same without the prefix.
std::string MakeInitMutexName(int32_t client_type, bool global);
// For the store, emulator, service, assistant and AI assistant: whether their init mutex
// exists in that namespace. True for every other type.
bool IsClientAlive(int32_t client_type, bool global);

// Delivers one packet to its target's channel (stamping its send time). `global` empty
// chooses the namespace by the target's liveness. True when the channel accepted it. Waits
// for the packets posted to that channel before it, and for room in the channel; with
// `within`, for no longer than that (false then), for callers a stuck peer must not hold.
bool Send(PacketPtr packet, std::optional<bool> global = std::nullopt,
          std::optional<std::chrono::milliseconds> within = std::nullopt);
// The same, for threads that must never wait on a peer (the engine, the windows): the packet
// is queued for the sending thread of its target's channel and this returns at once. Packets
// posted to one channel go out in order; the channel's queue is bounded (a full one gives up
// its oldest packet). True when queued; the send's own result goes only to the statistics.
// Uninit sends what is queued for a bounded time, then drops the rest with one log line.
bool Post(PacketPtr packet, std::optional<bool> global = std::nullopt);

// True when a filter rejects the received packet; `reason` receives its text.
bool Filtered(const IpcPacket& packet, std::string* reason = nullptr);

// "<executable file name>-<GUID>".
std::string MakeResponseChannelName();
// Whether a peer-supplied response channel has that shape (and nothing else).
bool IsResponseChannelName(const std::string& name);

}  // namespace ipc
