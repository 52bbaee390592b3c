#include "ipc/ipc.h"

#include <algorithm>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "ipc/ipc_query.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_chunk.h"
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
// How long shutdown waits, past that, for the handler threads to end once none has work.
constexpr std::chrono::milliseconds kHandlerJoinWait{500};
// How long shutdown lets posted packets go out before it drops what is left.
constexpr std::chrono::milliseconds kShutdownSendWait{2000};
// How long a receiver may read nothing while a send waits for room before it is removed: a
// live receiver a burst got ahead of (or whose handlers hold it back) reads on and loses
// nothing; a dead one costs this once.
constexpr uint64_t kSendWaitMs = 1000;
// A receive loop held back by its handlers says it is alive only while they still take
// packets: a handler that took none for this long is stuck, and its receiver is then forced
// out like a dead one. A slow handler that takes a packet every few seconds never is.
constexpr auto kStuckHandler = std::chrono::seconds(10);
// How often a receive loop held back by a full lane looks at the stop flag.
constexpr auto kBackPressureSlice = std::chrono::milliseconds(100);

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

// Channels kept open for sending, one per target name and namespace, so a steady sender pays
// for opening the channel's objects once. A failed send retries once on a fresh channel: the
// cached objects may be ones whose names were removed and made anew by the receiver.
//
// Each channel sends in order. A posted packet waits in the channel's queue for the channel's
// own sending thread, so its poster never waits on a peer; Send runs on the caller's thread
// once everything queued before it has gone.
class SendChannels {
 public:
  // With `within`, false once that has passed, its turn behind the posted packets included.
  bool Send(const std::string& name, bool global, const std::string& wire,
            std::optional<std::chrono::milliseconds> within) {
    const auto limit = within ? std::optional(Clock::now() + *within) : std::nullopt;
    std::shared_ptr<Entry> entry = Find(name, global);
    {
      std::unique_lock lock(entry->mu);
      auto my_turn = [&] { return entry->aborted || (!entry->busy && entry->queue.empty()); };
      if (!limit) {
        entry->turn.wait(lock, my_turn);
      } else if (!entry->turn.wait_until(lock, *limit, my_turn)) {
        return false;
      }
      if (entry->aborted) return false;
      entry->busy = true;
    }
    const bool ok = Transmit(*entry, wire, limit);
    Release(*entry);
    return ok;
  }

  // False when the channel's thread cannot be started or sending has closed. A full queue
  // gives up its oldest packet: a peer that takes nothing must not grow the poster.
  bool Post(const std::string& name, bool global, std::string wire, const StatKey& key) {
    std::shared_ptr<Entry> entry = Find(name, global);
    std::optional<StatKey> dropped;
    {
      std::lock_guard lock(entry->mu);
      if (entry->stop) return false;
      if (!entry->worker_started) {
        try {
          entry->worker = std::thread([entry] { Work(entry); });
        } catch (const std::system_error&) {
          return false;
        }
        entry->worker_started = true;
      }
      if (entry->queue.size() >= kMaxQueued) {
        dropped = entry->queue.front().key;
        entry->queue.pop_front();
        ++entry->overflow;
      }
      entry->queue.push_back(Item{std::move(wire), key});
    }
    entry->turn.notify_all();
    if (dropped) GetIpcContext().quality_monitor->OnSend(*dropped, false);
    return true;
  }

  // Refuses later sends; what is queued goes out within `drain`, what is left then is given
  // up with one log line, and the sending threads end.
  void Close(std::chrono::milliseconds drain) {
    std::vector<std::shared_ptr<Entry>> all;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& [key, entry] : entries_) all.push_back(entry);
    }
    const auto deadline = std::chrono::steady_clock::now() + drain;
    // A receiver that holds a channel's sends back now costs every other receiver of the
    // name the run's last messages: from here on it gets no time.
    for (auto& entry : all) {
      std::lock_guard lock(entry->mu);
      entry->stop = true;
      if (entry->channel) entry->channel->hurry();
    }
    size_t given_up = 0;
    std::string where;
    std::vector<std::pair<std::string, uint64_t>> overflowed;
    for (auto& entry : all) {
      std::vector<StatKey> lost;
      {
        std::unique_lock lock(entry->mu);
        entry->turn.notify_all();
        const bool drained =
            entry->turn.wait_until(lock, deadline, [&] { return entry->queue.empty() && !entry->busy; });
        // Given up while the queue was full and not told yet: the sending thread tells only
        // when it empties the queue.
        if (entry->overflow > 0) overflowed.emplace_back(entry->name, std::exchange(entry->overflow, 0));
        if (drained) continue;
        entry->aborted = true;
        for (const Item& item : entry->queue) lost.push_back(item.key);
        given_up += entry->queue.size() + (entry->busy ? 1 : 0);
        entry->queue.clear();
        // The send under way stops waiting for room; its own result counts it.
        if (entry->channel) entry->channel->abort_sends();
        where += (where.empty() ? "" : ", ") + entry->name;
      }
      entry->turn.notify_all();
      for (const StatKey& key : lost) GetIpcContext().quality_monitor->OnSend(key, false);
    }
    for (auto& entry : all) {
      if (entry->worker.joinable()) entry->worker.join();
    }
    for (const auto& [name, count] : overflowed) {
      LOG_WRITE("ipc: {} message(s) to {} dropped, its queue was full", count, name);
    }
    if (given_up > 0) LOG_WRITE("ipc: {} message(s) to {} not sent by shutdown, dropped", given_up, where);
  }

  // Tests only: sending opens again after Close and Clear, as in a new process.
  void ReopenForTesting() {
    std::lock_guard lock(mu_);
    closed_ = false;
  }

  void Clear() {
    std::map<std::pair<std::string, bool>, std::shared_ptr<Entry>> gone;
    {
      std::lock_guard lock(mu_);
      gone.swap(entries_);
    }
    for (auto& [key, entry] : gone) {
      std::unique_ptr<shm::channel_info> channel;
      {
        std::unique_lock lock(entry->mu);
        entry->turn.wait(lock, [&] { return !entry->busy; });
        channel = std::move(entry->channel);
      }
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxChannels = 16;
  // Packets one channel may hold for a peer that takes none; statuses come a few a second.
  static constexpr size_t kMaxQueued = 1024;

  struct Item {
    std::string wire;
    StatKey key;
  };
  struct Entry {
    Entry(std::string n, bool g) : name(std::move(n)), global(g) {}
    const std::string name;
    const bool global;
    std::mutex mu;
    std::condition_variable turn;  // the channel came free, a packet was queued, or sending closed
    std::deque<Item> queue;
    bool busy = false;     // a send runs on `channel`; only its runner replaces `channel`
    bool stop = false;     // the sending thread ends once the queue is empty
    bool aborted = false;  // shutdown gave up on what was left
    std::atomic<bool> worker_started{false};
    std::thread worker;
    std::unique_ptr<shm::channel_info> channel;
    uint64_t overflow = 0;  // packets given up since the queue was last empty
    uint64_t last_use = 0;
  };

  static void Release(Entry& entry) {
    {
      std::lock_guard lock(entry.mu);
      entry.busy = false;
    }
    entry.turn.notify_all();
  }

  // Run by the holder of `busy`.
  static bool Transmit(Entry& entry, const std::string& wire, std::optional<Clock::time_point> limit = std::nullopt) {
    auto send = [&](shm::channel_info* channel) {
      if (!limit) return channel->send(wire.data(), wire.size(), kSendWaitMs);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - Clock::now()).count();
      if (left <= 0) return false;
      return channel->send(wire.data(), wire.size(), kSendWaitMs, static_cast<uint64_t>(left));
    };
    shm::channel_info* channel = entry.channel.get();
    if (channel && send(channel)) return true;
    auto fresh = std::make_unique<shm::channel_info>(entry.name, entry.global);
    fresh->connect(false);
    {
      std::lock_guard lock(entry.mu);
      if (entry.aborted) return false;
      if (entry.stop) fresh->hurry();
      fresh.swap(entry.channel);
      channel = entry.channel.get();
    }
    fresh.reset();  // the stale channel, closed outside the lock
    return send(channel);
  }

  static void Work(const std::shared_ptr<Entry>& entry) {
    for (;;) {
      Item item;
      uint64_t overflow = 0;
      {
        std::unique_lock lock(entry->mu);
        entry->turn.wait(lock, [&] {
          return entry->aborted || (entry->stop && entry->queue.empty()) || (!entry->queue.empty() && !entry->busy);
        });
        if (entry->aborted || entry->queue.empty()) return;
        item = std::move(entry->queue.front());
        entry->queue.pop_front();
        entry->busy = true;
        if (entry->queue.empty()) overflow = std::exchange(entry->overflow, 0);
      }
      if (overflow > 0) {
        LOG_WRITE("ipc: {} message(s) to {} dropped, its queue was full", overflow, entry->name);
      }
      const bool ok = Transmit(*entry, item.wire);
      GetIpcContext().quality_monitor->OnSend(item.key, ok);
      Release(*entry);
    }
  }

  std::shared_ptr<Entry> Find(const std::string& name, bool global) {
    std::lock_guard lock(mu_);
    auto& slot = entries_[{name, global}];
    if (!slot) {
      slot = std::make_shared<Entry>(name, global);
      if (closed_) slot->stop = slot->aborted = true;
      if (entries_.size() > kMaxChannels) {
        // The least recently used without a sending thread goes; a send still running on it
        // keeps it until it ends.
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (it->second == slot || it->second->worker_started.load()) continue;
          if (oldest == entries_.end() || it->second->last_use < oldest->second->last_use) oldest = it;
        }
        if (oldest != entries_.end()) entries_.erase(oldest);
      }
    }
    slot->last_use = ++clock_;
    return slot;
  }

  std::mutex mu_;
  std::map<std::pair<std::string, bool>, std::shared_ptr<Entry>> entries_;
  uint64_t clock_ = 0;
  bool closed_ = false;
};

SendChannels& Senders() {
  static auto* senders = new SendChannels;
  return *senders;
}

}  // namespace

// ---- handler threads ----

HandlerThreads::~HandlerThreads() {
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    work_.notify_all();
    idle_.wait(lock, [this] { return threads_ == 0; });
  }
  Reap();
  // Left by Close to finish on their own: nothing of this object is theirs any more.
  for (auto& [id, thread] : started_) thread.detach();
}

void HandlerThreads::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (const std::thread::id id : ended_) {
      auto it = started_.find(id);
      if (it == started_.end()) continue;
      done.push_back(std::move(it->second));
      started_.erase(it);
    }
    ended_.clear();
  }
  // An ended thread only has its return left to run.
  for (std::thread& thread : done) thread.join();
}

bool HandlerThreads::Close(std::chrono::milliseconds bound) {
  const auto self = std::this_thread::get_id();
  bool all = false;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    work_.notify_all();
    // A handler that shuts messaging down runs on one of these threads: it cannot end first.
    const int own = started_.count(self) && std::find(ended_.begin(), ended_.end(), self) == ended_.end() ? 1 : 0;
    all = idle_.wait_for(lock, bound, [&] { return threads_ <= own; }) && own == 0;
  }
  Reap();
  if (all) return true;
  std::lock_guard lock(mu_);
  for (auto& [id, thread] : started_) thread.detach();
  started_.clear();
  return false;
}

bool HandlerThreads::Start(std::function<void()> body, const std::function<bool()>& give_up) {
  {
    std::unique_lock lock(mu_);
    if (static_cast<size_t>(waiting_) > queued_.size()) {
      // A thread waits for work: it takes this one, so it still runs at once.
      queued_.push_back(std::move(body));
      work_.notify_one();
      return true;
    }
    if (threads_ >= kMaxThreads) {
      // The caller is held back until a handler ends, or refused when it cannot wait.
      while (queued_.size() >= kMaxQueued) {
        if (!give_up || give_up() ||
            (idle_.wait_for(lock, kBackPressureSlice) == std::cv_status::timeout && give_up())) {
          ++dropped_;
          return false;
        }
      }
      queued_.push_back(std::move(body));
      return true;
    }
    ++threads_;
    ++busy_;
  }
  Reap();
  try {
    // Registered before it can end: its end names it by its id.
    std::lock_guard lock(mu_);
    std::thread thread([this, body = std::move(body)]() mutable { Run(std::move(body)); });
    const std::thread::id id = thread.get_id();
    started_.emplace(id, std::move(thread));
  } catch (...) {
    std::lock_guard lock(mu_);
    --threads_;
    --busy_;
    idle_.notify_all();
    throw;
  }
  return true;
}

void HandlerThreads::Run(std::function<void()> body) {
  constexpr auto kLinger = std::chrono::seconds(2);
  for (;;) {
    try {
      body();
    } catch (...) {
      // A handler's failure is its own; the process and the other handlers go on.
    }
    // What the handler holds goes before it counts as done: shutdown may tear down what
    // those objects still use once WaitAll returns.
    body = nullptr;
    Moved();
    std::unique_lock lock(mu_);
    --busy_;
    idle_.notify_all();
    ++waiting_;
    const bool got = work_.wait_for(lock, kLinger, [this] { return !queued_.empty() || closing_; });
    --waiting_;
    if (!got || queued_.empty()) {
      --threads_;
      if (closing_) {
        // Close joins it.
        ended_.push_back(std::this_thread::get_id());
      } else if (auto it = started_.find(std::this_thread::get_id()); it != started_.end()) {
        // Idle for long, in the run's course: nobody waits for it, and a process that ends
        // without shutting messaging down must not hold a thread nobody joins.
        it->second.detach();
        started_.erase(it);
      }
      idle_.notify_all();
      return;
    }
    body = std::move(queued_.front());
    queued_.pop_front();
    ++busy_;
  }
}

bool HandlerThreads::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return busy_ == 0 && queued_.empty(); });
}

void HandlerThreads::WaitAll() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return busy_ == 0 && queued_.empty(); });
}

int HandlerThreads::running() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void HandlerThreads::Moved() { last_move_ns_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

bool HandlerThreads::MovedWithin(std::chrono::milliseconds span) const {
  const std::chrono::steady_clock::duration last(last_move_ns_.load());
  return std::chrono::steady_clock::now().time_since_epoch() - last < span;
}

uint64_t HandlerThreads::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// ---- context ----

namespace {

IpcContext* NewContext() {
  auto* c = new IpcContext;
  c->msg_handler = std::make_shared<IpcMsgHandler>();
  c->query_responser = std::make_shared<IpcQueryResponser>();
  c->quality_monitor = std::make_shared<IpcQualityMonitor>();
  return c;
}

// Never destroyed: a handler thread may still be finishing when the process exits. Only a
// test replaces it (ResetForTesting).
std::atomic<IpcContext*>& ContextSlot() {
  static std::atomic<IpcContext*> context{NewContext()};
  return context;
}

}  // namespace

IpcContext& GetIpcContext() { return *ContextSlot().load(); }

void ResetForTesting() {
  IpcContext& old = GetIpcContext();
  old.stopping.store(true);
  // What an earlier test left sending or receiving ends here, briefly: its peers are gone.
  Senders().Close(std::chrono::milliseconds(0));
  Senders().Clear();
  Senders().ReopenForTesting();
  if (old.receiver) {
    old.receiver->Interrupt();
    old.receiver->WaitFor(std::chrono::milliseconds(4000));
    old.receiver.reset();
  }
  old.handler_threads.Close(kHandlerJoinWait);
  if (old.init_mutex) {
    old.init_mutex->Release();
    old.init_mutex.reset();
  }
  // The old context stays reachable, as the process's context always is: a handler thread
  // left running may still use it.
  static auto* retired = new std::vector<IpcContext*>;
  retired->push_back(ContextSlot().exchange(NewContext()));
  shm::DropChunkPoolsForTesting();
  shm::ForgetSenderIdsForTesting();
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
  auto& ctx = GetIpcContext();
  std::call_once(ctx.init_once, [&ctx, client_type] {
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
  auto& ctx = GetIpcContext();
  std::call_once(ctx.uninit_once, [&ctx] {
    ctx.stopping.exchange(true);
    // Posted packets still go out, for a bounded time: a peer that takes nothing must not
    // hold the exit.
    Senders().Close(kShutdownSendWait);
    if (ctx.receiver) {
      ctx.receiver->Interrupt();
      ctx.receiver->WaitFor(std::chrono::milliseconds(4000));
      ctx.receiver.reset();
    }
    // Nothing arrives any more: what waited for a handler that never came is given up.
    ctx.msg_handler->DropKept();
    // Handlers may use what shutdown takes down next, but a handler that never ends (or waits
    // for the caller of this) must not hold shutdown: after a bounded wait it goes on, and
    // nothing a handler can reach is destroyed (the context lives until the process ends).
    if (!ctx.handler_threads.WaitFor(kHandlerShutdownWait)) {
      LOG_WRITE("ipc: {} message handlers still running at shutdown", ctx.handler_threads.running());
    }
    // The threads that ran them would otherwise linger past the log's end, waiting for work.
    ctx.handler_threads.Close(kHandlerJoinWait);
    Senders().Clear();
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

namespace {

// Steps 1 to 4 of a send and the packet's text; false when it is not to be sent.
bool Prepare(const PacketPtr& packet, std::optional<bool> global, std::string* name, bool* use_global,
             std::string* wire) {
  if (!packet) return false;
  auto& ctx = GetIpcContext();
  *name = GetClientName(packet->to);
  if (*name == "UNKNOWN") return false;
  if (ctx.stopping.load()) return false;
  *use_global = global ? *global : IsClientAlive(packet->to, true);
  if (!IsClientAlive(packet->to, *use_global)) return false;
  packet->send_time_us = NowMicros();
  // The text is made before any channel is opened, so a packet that cannot be written
  // leaves nothing behind.
  try {
    *wire = ToWire(*packet);
  } catch (const json::exception&) {
    return false;
  }
  return true;
}

}  // namespace

bool Send(PacketPtr packet, std::optional<bool> global, std::optional<std::chrono::milliseconds> within) {
  std::string name, wire;
  bool use_global = false;
  if (!Prepare(packet, global, &name, &use_global, &wire)) return false;
  const bool ok = Senders().Send(name, use_global, wire, within);
  GetIpcContext().quality_monitor->OnSend(StatKey{packet->from, packet->to, packet->msg_id}, ok);
  return ok;
}

bool Post(PacketPtr packet, std::optional<bool> global) {
  std::string name, wire;
  bool use_global = false;
  if (!Prepare(packet, global, &name, &use_global, &wire)) return false;
  const StatKey key{packet->from, packet->to, packet->msg_id};
  if (Senders().Post(name, use_global, std::move(wire), key)) return true;
  GetIpcContext().quality_monitor->OnSend(key, false);
  return false;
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

// One id's handler and the packets waiting for it. `running` is true while a drain owns
// the lane; only that drain calls the handler.
struct IpcMsgHandler::Lane {
  explicit Lane(HandlerEntry e) : entry(std::move(e)) {}
  const HandlerEntry entry;
  std::mutex mu;
  std::condition_variable room;  // a packet left `pending`, or the lane was removed
  std::deque<PacketPtr> pending;
  bool running = false;
  bool removed = false;
  // When the handler last took a packet.
  std::chrono::steady_clock::time_point last_take = std::chrono::steady_clock::now();
};

namespace {

// What a kept packet counts against the bound: its data's text.
size_t KeptSize(const IpcPacket& packet) {
  return packet.data.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

}  // namespace

void IpcMsgHandler::Expect(const std::set<int32_t>& ids) {
  std::lock_guard lock(mu_);
  for (const int32_t id : ids) {
    // An id with packets kept already stays on the side it was kept on.
    if (!kept_.count(id)) expected_.insert(id);
  }
}

bool IpcMsgHandler::Keep(PacketPtr packet) {
  if (!keeping_) return false;
  const int32_t id = packet->msg_id;
  // A named id never waits for a place among the ids: its handler is sure to come.
  const bool named = expected_.count(id) > 0;
  auto it = kept_.find(id);
  if (it == kept_.end() && (named || other_ids_ < kMaxKeptIds)) {
    it = kept_.emplace(id, Kept{}).first;
    if (!named) ++other_ids_;
  }
  size_t& kept_bytes = KeptBytes(id);
  if (it != kept_.end() && it->second.packets.size() < kMaxKeptPerId) {
    const size_t size = KeptSize(*packet);
    if (kept_bytes + size <= kMaxKeptBytes) {
      it->second.packets.push_back(std::move(packet));
      it->second.bytes += size;
      kept_bytes += size;
      return false;
    }
  }
  if (it == kept_.end()) {
    ++given_up_other_ids_;
  } else if (it->second.packets.empty()) {
    // An id with nothing kept takes no place among the ids.
    kept_.erase(it);
    if (!named) --other_ids_;
    ++given_up_other_ids_;
  } else {
    ++it->second.given_up;
  }
  return !std::exchange(gave_up_, true);
}

bool IpcMsgHandler::Register(const HandlerEntry& entry) {
  auto lane = std::make_shared<Lane>(entry);
  size_t handed = 0;
  uint64_t given_up = 0;
  {
    std::lock_guard lock(mu_);
    if (handlers_.count(entry.msg_id)) return false;
    registered_.insert(entry.msg_id);
    // At shutdown nothing more is handed: DropKept accounts for what is left.
    auto it = kept_.find(entry.msg_id);
    if (it != kept_.end() && !GetIpcContext().stopping.load()) {
      // The lane is not yet seen by Dispatch: the kept packets go before any that come later.
      handed = it->second.packets.size();
      given_up = it->second.given_up;
      lane->pending = std::move(it->second.packets);
      lane->running = handed > 0;
      KeptBytes(entry.msg_id) -= it->second.bytes;
      if (!expected_.count(entry.msg_id)) --other_ids_;
      kept_.erase(it);
    }
    handlers_.emplace(entry.msg_id, lane);
  }
  if (given_up > 0) {
    LOG_WRITE("ipc: {} message(s) {} that came before its handler handed to it, {} more given up past the bound",
              handed, entry.msg_id, given_up);
  } else if (handed > 0) {
    LOG_WRITE("ipc: {} message(s) {} that came before its handler handed to it", handed, entry.msg_id);
  }
  if (handed == 0) return true;
  bool started = false;
  try {
    started = GetIpcContext().handler_threads.Start([lane] { Drain(lane); });
  } catch (const std::system_error&) {
  }
  if (!started) {
    // Every handler thread is busy and their queue full: the packets wait in the lane, and
    // the next packet of the id starts them.
    {
      std::lock_guard lock(lane->mu);
      lane->running = false;
    }
    LOG_WRITE("ipc: message(s) {} wait for their handler's next packet, no handler thread is free", entry.msg_id);
  }
  return true;
}

void IpcMsgHandler::DropKept() {
  std::map<int32_t, Kept> kept;
  uint64_t other = 0;
  {
    std::lock_guard lock(mu_);
    keeping_ = false;
    kept.swap(kept_);
    kept_bytes_ = expected_bytes_ = other_ids_ = 0;
    other = std::exchange(given_up_other_ids_, 0);
  }
  size_t count = 0;
  uint64_t given_up = other;
  std::string ids;
  for (const auto& [id, k] : kept) {
    count += k.packets.size();
    given_up += k.given_up;
    ids += fmt::format("{}{} ({})", ids.empty() ? "" : ", ", id, k.packets.size());
  }
  if (count + given_up == 0) return;
  LOG_WRITE("ipc: {} message(s) that came before their handler never handled{}{}{}", count, ids.empty() ? "" : ": ",
            ids, given_up ? fmt::format(", {} more given up past the bound", given_up) : std::string());
}

bool IpcMsgHandler::Unregister(int32_t msg_id) {
  std::shared_ptr<Lane> lane;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(msg_id);
    if (it == handlers_.end()) return false;
    lane = std::move(it->second);
    handlers_.erase(it);
  }
  std::deque<PacketPtr> dropped;
  {
    std::lock_guard lock(lane->mu);
    lane->removed = true;
    dropped.swap(lane->pending);
  }
  lane->room.notify_all();
  return true;
}

void IpcMsgHandler::Drain(const std::shared_ptr<Lane>& lane) {
  for (;;) {
    PacketPtr packet;
    {
      std::lock_guard lock(lane->mu);
      if (lane->removed || lane->pending.empty()) {
        lane->running = false;
        return;
      }
      packet = std::move(lane->pending.front());
      lane->pending.pop_front();
      lane->last_take = std::chrono::steady_clock::now();
      GetIpcContext().handler_threads.Moved();
      // A receive loop held back waits for half the queue to drain, not one packet at a time.
      if (lane->pending.size() == kMaxPending / 2) lane->room.notify_all();
    }
    try {
      lane->entry.handler(packet);
    } catch (...) {
      // A handler's failure is its own; the packets after it still run.
    }
  }
}

void IpcMsgHandler::Dispatch(PacketPtr packet, const std::function<void()>& waiting) {
  if (!packet || Filtered(*packet)) return;
  auto& ctx = GetIpcContext();
  if (packet->response_channel && !packet->response_channel->empty()) {
    ctx.query_responser->Dispatch(packet, waiting);
    return;
  }
  std::shared_ptr<Lane> lane;
  bool first_given_up = false;
  int32_t given_up_id = 0, given_up_from = 0;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(packet->msg_id);
    if (it == handlers_.end()) {
      // An id that never had a handler: one is still to come (the front-end registers
      // after messaging has started).
      if (registered_.count(packet->msg_id)) return;
      const int32_t id = packet->msg_id, from = packet->from;
      first_given_up = Keep(std::move(packet));
      if (first_given_up) {
        given_up_id = id;
        given_up_from = from;
      }
    } else {
      lane = it->second;
    }
  }
  if (!lane) {
    if (first_given_up) {
      LOG_WRITE("ipc: message {} from {} came before its handler, past what is kept for handlers to come: given up; "
                "later ones past the bound are only counted",
                given_up_id, given_up_from);
    }
    return;
  }
  const StatKey key{packet->from, packet->to, packet->msg_id};
  const int32_t from = packet->from;
  {
    std::unique_lock lock(lane->mu);
    // Asked at every slice of a wait, with the lane's lock held: the receive loop is held
    // back, not gone, as long as the handler still takes packets.
    auto held_back = [&] {
      if (waiting && std::chrono::steady_clock::now() - lane->last_take < kStuckHandler) waiting();
      return ctx.stopping.load();
    };
    // Back-pressure: the receive loop stays here, taking nothing more from the ring, until the
    // handler has made room. Senders then meet a full ring and wait. At shutdown the packet
    // still joins its lane: what was taken is handled.
    while (!lane->removed && lane->pending.size() >= kMaxPending && !held_back()) {
      lane->room.wait_for(lock, kBackPressureSlice);
    }
    if (lane->removed) return;
    lane->pending.push_back(std::move(packet));
    if (lane->running) return;
    lane->running = true;
  }
  auto stopping = [&ctx, &waiting] {
    if (waiting && ctx.handler_threads.MovedWithin(kStuckHandler)) waiting();
    return ctx.stopping.load();
  };
  if (!ctx.handler_threads.Start([lane] { Drain(lane); }, stopping)) {
    // Only at shutdown, with every handler thread busy and the queue full.
    size_t lost = 0;
    {
      std::lock_guard lock(lane->mu);
      lost = lane->pending.size();
      lane->pending.clear();
      lane->running = false;
    }
    lane->room.notify_all();
    LOG_WRITE("ipc: {} message(s) {} from {} dropped at shutdown, {} handlers are waiting already", lost, key.msg_id,
              from, HandlerThreads::kMaxQueued);
    ctx.quality_monitor->OnSend(key, false);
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
    // A packet that cannot be read is dropped without a throw: peers may send any bytes, as
    // often as they like.
    std::optional<IpcPacket> read = TryFromWire(buffer.data(), buffer.size());
    buffer.reset();
    if (!read) continue;
    try {
      auto packet = std::make_shared<IpcPacket>(std::move(*read));
      const int64_t cost =
          packet->send_time_us ? ReceiveCostUs(NowMicros(), *packet->send_time_us) : 0;
      ctx.quality_monitor->OnRecv(StatKey{packet->from, packet->to, packet->msg_id}, cost);
      ctx.msg_handler->Dispatch(packet, [this] { channel_->mark_alive(); });
    } catch (...) {
      // No thread to run its handler: the packet is dropped.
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

bool IpcQueryResponser::Unregister(int32_t query_id) {
  QueryHandlerEntry gone;  // destroyed after the lock: its captures may own anything
  std::lock_guard lock(mu_);
  auto it = handlers_.find(query_id);
  if (it == handlers_.end()) return false;
  gone = std::move(it->second);
  handlers_.erase(it);
  return true;
}

void IpcQueryResponser::Dispatch(PacketPtr packet, const std::function<void()>& waiting) {
  if (!packet || !packet->response_channel) return;
  const std::optional<QueryRequestView> read = TryQueryRequest(packet->data);
  if (!read) return;
  QueryRequest request{read->query_id, *read->data};
  // The reply goes where the peer says; only a private response channel is acceptable, never
  // another client's receive channel.
  if (!IsResponseChannelName(*packet->response_channel)) return;
  QueryHandlerEntry entry;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(request.query_id);
    if (it == handlers_.end()) return;
    entry = it->second;
  }
  auto& ctx = GetIpcContext();
  if (!ctx.handler_threads.Start([entry, packet, data = std::move(request.data)] { Answer(entry, packet, data); },
                                 [&ctx, &waiting] {
                                   if (waiting && ctx.handler_threads.MovedWithin(kStuckHandler)) waiting();
                                   return ctx.stopping.load();
                                 })) {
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
