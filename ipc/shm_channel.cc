#include "ipc/shm_channel.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "ipc/shm_chunk.h"

namespace ipc::shm {
namespace {

constexpr uint64_t kEpochUnit = 1ull << 56;
constexpr uint64_t kEpochMask = 0xFFull << 56;
// Polls (about 1 ms each once the backoff saturates) before a slot claim whose writer never
// finished is treated as abandoned.
constexpr uint64_t kStaleClaimPolls = 2000;
// How long a receiver waits at a slot whose writer claimed it and never committed.
constexpr auto kStaleSlot = std::chrono::seconds(1);
// How long a joining receiver waits for writers that claimed slots before its cursor.
constexpr auto kJoinSettle = std::chrono::milliseconds(100);
constexpr uint64_t kCounterMask = 0xFFFFFFull << 32;
// How long a waiting receive keeps polling before it sleeps.
constexpr auto kReceiveSpin = std::chrono::microseconds(50);
// A writer whose readers keep reading but who keeps losing the free slot to other writers
// gives up after this many time-outs.
constexpr int kSendWaitLaps = 10;
// A hurried send's watch: a receiver behind it that read nothing for this long is forced out.
// Long enough for a live reader that the scheduler passed over for a moment.
constexpr auto kHurriedWatch = std::chrono::milliseconds(200);

uint64_t written(uint32_t n) { return ~static_cast<uint64_t>(n); }
uint64_t freed(uint32_t n) { return static_cast<uint32_t>(n + kSlotCount); }
bool is_written(uint64_t c) { return (c >> 32) == 0xFFFFFFFFull; }

// The message number a commit mark speaks of (written or read); false for 0 (never written,
// or being written).
bool mark_of(uint64_t c, uint32_t* m) {
  if (is_written(c)) {
    *m = static_cast<uint32_t>(~c);
    return true;
  }
  if (c != 0 && (c >> 32) == 0) {
    *m = static_cast<uint32_t>(c) - kSlotCount;
    return true;
  }
  return false;
}

uint64_t without(uint64_t r, uint32_t bits) {
  return (r & ~static_cast<uint64_t>(bits) & ~kCounterMask) | ((((r >> 32) + 1) & 0xFFFFFF) << 32);
}

uint64_t make_state(uint64_t epoch, uint64_t old_state, uint32_t receivers) {
  const uint64_t counter = ((old_state >> 32) + 1) & 0xFFFFFF;
  return (epoch & kEpochMask) | (counter << 32) | receivers;
}

template <typename T>
std::atomic_ref<T> at(T& field) {
  return std::atomic_ref<T>(field);
}

// One sender-id counter for every process of the machine. Taken in the namespace of a
// process's first channel, processes that started with channels in different namespaces drew
// the same ids, and a receiver then skipped a foreign sender's messages as its own. The
// channel's namespace serves only when the Global one is not available.
std::mutex& SenderIdLock() {
  static auto* mu = new std::mutex;
  return *mu;
}
handle*& SenderIdCounter() {
  static handle* counter = nullptr;
  return counter;
}

uint32_t NextSenderId(bool global) {
  std::lock_guard lock(SenderIdLock());
  handle*& counter = SenderIdCounter();
  if (!counter) {
    counter = new handle;
    if (!counter->acquire("__CA_CONN__", sizeof(uint32_t), true) && !global) {
      counter->acquire("__CA_CONN__", sizeof(uint32_t), false);
    }
  }
  if (!counter->get()) return 0;
  return at(*static_cast<uint32_t*>(counter->get())).fetch_add(1);
}

}  // namespace

void ForgetSenderIdsForTesting() {
  std::lock_guard lock(SenderIdLock());
  delete std::exchange(SenderIdCounter(), nullptr);
}

void remove_channel_names(std::string_view name, bool global) {
  using platform::kobj::RemoveName;
  const std::string n(name);
  const std::string prefix = make_prefix(global) + "\\";
  RemoveName('m', prefix + "__IPC_SHM____QU_CONN__64__8__" + n);
  RemoveName('m', prefix + "__IPC_SHM____AC_CONN__" + n);
  for (const char* role : {"__CC_CONN__", "__WT_CONN__", "__RD_CONN__"}) {
    const std::string cond = "_waiter_cond_" + std::string(role) + n;
    RemoveName('s', prefix + "_cond_sem_" + cond);
    RemoveName('x', prefix + "_cond_lock_" + cond);
    RemoveName('m', prefix + "__IPC_SHM___cond_shm_" + cond);
    RemoveName('x', "_waiter_lock_" + std::string(role) + n);
  }
}

recv_buffer& recv_buffer::operator=(recv_buffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    release_ = std::move(other.release_);
    other.release_ = nullptr;
  }
  return *this;
}

void recv_buffer::reset() {
  if (release_) {
    auto release = std::move(release_);
    release_ = nullptr;
    release();
  }
  data_ = nullptr;
  size_ = 0;
}

channel_info::channel_info(std::string_view name, bool global) : name_(name), global_(global) {
  sender_id_ = NextSenderId(global);
  cc_waiter_.open("__CC_CONN__" + name_, global);
  wt_waiter_.open("__WT_CONN__" + name_, global);
  rd_waiter_.open("__RD_CONN__" + name_, global);
  acc_.acquire("__AC_CONN__" + name_, sizeof(uint32_t), global);
  if (ring_shm_.acquire("__QU_CONN__64__8__" + name_, sizeof(ring_t), global) && ring_shm_.size() >= sizeof(ring_t)) {
    elems_ = static_cast<ring_t*>(ring_shm_.get());
    if (at(elems_->constructed).load() == 0) {
      spin_lock lock(&elems_->header_lock);
      lock.lock();
      if (at(elems_->constructed).load() == 0) {
        at(elems_->connections).store(0);
        at(elems_->constructed).store(1);
      }
      lock.unlock();
    }
  }
}

channel_info::~channel_info() {
  disconnect();
  elems_ = nullptr;
  ring_shm_.release();
  acc_.release();
  cc_waiter_.close();
  wt_waiter_.close();
  rd_waiter_.close();
}

bool channel_info::join() {
  // A pool vanishes with its last holder: a sender that exits right after sending would take
  // its message with it unless its receivers already hold the pool. Receivers keep every
  // size class that senders use open from the start.
  for (size_t size_class = 1024; size_class <= kMaxChunkSize; size_class += 1024) chunk_storages(size_class);
  // The cursor is taken before the bit is published: a sender that sees the bit (and so
  // reports its message as accepted) writes at or after it, and this receiver reads it. A
  // message placed in between, without the bit, is read as well when it is small.
  const uint32_t cursor = at(elems_->write_index).load();
  auto conn = at(elems_->connections);
  uint32_t c = conn.load();
  uint32_t p;
  spin_backoff backoff;
  for (;;) {
    p = c | (c + 1);
    if (conn.compare_exchange_weak(c, p)) break;
    backoff();
  }
  const uint32_t id = p ^ c;
  if (id == 0) return false;
  connected_id_ = id;
  read_cursor_ = cursor;
  stall_cursor_ = cursor - 1;
  // Writers that won a slot before the cursor may still be storing the receivers they saw,
  // with this bit as a former holder had it: let them finish, then clear it from what this
  // receiver will never read. Otherwise a full lap later this receiver would count as behind.
  const auto deadline = std::chrono::steady_clock::now() + kJoinSettle;
  const uint32_t span = std::min<uint32_t>(cursor, kSlotCount);
  for (uint32_t back = 1; back <= span; ++back) {
    const uint32_t m = cursor - back;
    auto commit = at(elems_->slots[m % kSlotCount].commit);
    spin_backoff wait;
    for (;;) {
      uint32_t held = 0;
      if (mark_of(commit.load(), &held) && static_cast<int32_t>(held - m) >= 0) break;
      if (std::chrono::steady_clock::now() > deadline) break;
      wait();
    }
  }
  drop_pending(id);
  return true;
}

void channel_info::rejoin() {
  std::fprintf(stdout, "recv: receiver %u of %s was dropped, reconnecting\n", connected_id_, name_.c_str());
  std::fflush(stdout);
  // The old bit is not ours any more; the writer that removed us clears it, and another
  // receiver may hold it already.
  connected_id_ = 0;
  reassembly_table_.clear();
  reassembly_bytes_ = 0;
  join();
}

bool channel_info::still_mine() const {
  if (!elems_ || connected_id_ == 0) return false;
  if ((at(elems_->connections).load() & connected_id_) == 0) return false;
  // A forced write invalidates the slot at a removed receiver's cursor before it removes the
  // bit, so a slot that moved past the cursor means the bit may be someone else's now.
  const uint32_t n = read_cursor_;
  uint32_t held = 0;
  if (mark_of(at(elems_->slots[n % kSlotCount].commit).load(), &held) && static_cast<int32_t>(held - n) > 0) {
    return false;
  }
  return static_cast<int32_t>(at(elems_->write_index).load() - n) <= static_cast<int32_t>(kSlotCount);
}

bool channel_info::connect(bool receiver) {
  if (!receiver) {
    if (connected_id_) disconnect();
    return elems_ != nullptr;
  }
  if (!elems_) return false;
  if (connected_id_) {
    cc_waiter_.broadcast();
    return true;
  }
  if (!join()) return false;
  cc_waiter_.broadcast();
  return true;
}

void channel_info::disconnect() {
  const uint32_t bit = connected_id_;
  if (bit && elems_) {
    const bool mine = still_mine();
    connected_id_ = 0;
    if (mine) {
      at(elems_->connections).fetch_and(~bit);
      // Unread messages no longer wait for this receiver, so a later receiver that takes the
      // same bit is not counted as behind on them.
      drop_pending(bit);
    }
  }
  cc_waiter_.quit_waiting();
  wt_waiter_.quit_waiting();
  rd_waiter_.quit_waiting();
  if (bit) {
    reassembly_table_.clear();
    reassembly_bytes_ = 0;
  }
}

// Clears `bit` from every committed message this connection will not read: at or after the
// cursor when it leaves, before the cursor when it joins.
void channel_info::drop_pending(uint32_t bit) {
  const bool leaving = connected_id_ != bit;
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    slot_t& s = elems_->slots[i];
    auto commit = at(s.commit);
    const uint64_t c = commit.load();
    if (!is_written(c)) continue;
    const uint32_t m = static_cast<uint32_t>(~c);
    const bool after = static_cast<int32_t>(m - read_cursor_) >= 0;
    if (after != leaving) continue;
    // What the slot holds is read before the bit goes: once it is gone, a writer may reuse
    // the slot, and the chunk is ours to let go of.
    const uint8_t storage = s.storage;
    const int32_t remain = s.remain;
    int32_t chunk = -1;
    std::memcpy(&chunk, s.data, sizeof(chunk));
    std::atomic_thread_fence(std::memory_order_acquire);
    if (commit.load() != c) continue;
    auto rs = at(s.read_state);
    uint64_t r = rs.load();
    spin_backoff backoff;
    while ((r & bit) != 0 && commit.load() == c) {
      const uint64_t next = without(r, bit);
      if (rs.compare_exchange_weak(r, next)) {
        const int64_t r_size = static_cast<int64_t>(kSlotData) + remain;
        if (storage == 1 && r_size > 0 && static_cast<uint64_t>(r_size) <= kMaxMessageSize) {
          drop_readers(chunk, static_cast<size_t>(r_size), bit);
        }
        if (static_cast<uint32_t>(next) == 0) {
          uint64_t expected = c;
          commit.compare_exchange_strong(expected, freed(m));
        }
        break;
      }
      backoff();
    }
  }
}

namespace {

enum class SlotUse { kFree, kFull, kBusy };

// Whether the slot of message n may take it: the message it held a lap before must be read by
// every receiver still connected, whatever epoch it was written in.
SlotUse previous_use(slot_t& s, uint32_t n, uint32_t cc) {
  const uint32_t prev = n - kSlotCount;
  const uint64_t c = at(s.commit).load();
  if (c == written(prev)) return (static_cast<uint32_t>(at(s.read_state).load()) & cc) != 0 ? SlotUse::kFull
                                                                                            : SlotUse::kFree;
  if (c == freed(prev)) return SlotUse::kFree;
  if (c == 0 && n < kSlotCount) return SlotUse::kFree;  // never written
  // The writer of the previous lap won the slot and has not committed yet.
  return SlotUse::kBusy;
}

void force_note(uint32_t msg_id, int32_t remain, size_t length) {
  std::fprintf(stdout, "force_push: msg_id = %zd, remain = %d, size = %zd\n", static_cast<ssize_t>(msg_id), remain,
               static_cast<ssize_t>(length));
  std::fflush(stdout);
}

void stale_note(const std::string& name, uint32_t n) {
  std::fprintf(stdout, "push: the writer of message %u of %s never finished, slot taken over\n", n - kSlotCount,
               name.c_str());
  std::fflush(stdout);
}

using AliveMarks = std::array<uint16_t, 32>;

AliveMarks alive_marks(ring_t* ring) {
  AliveMarks marks{};
  for (size_t i = 0; i < marks.size(); ++i) marks[i] = at(ring->alive[i]).load(std::memory_order_relaxed);
  return marks;
}

// The receivers that have not read message n - 256, whose slot message n needs.
uint32_t unread_at(ring_t* ring, uint32_t n) {
  slot_t& s = ring->slots[n % kSlotCount];
  if (at(s.commit).load() != written(n - kSlotCount)) return 0;
  return static_cast<uint32_t>(at(s.read_state).load()) & at(ring->connections).load();
}

// Whether one of `receivers` moved its alive mark on since `before`.
bool any_alive(ring_t* ring, uint32_t receivers, const AliveMarks& before) {
  for (uint32_t i = 0; i < 32; ++i) {
    if ((receivers >> i & 1u) && at(ring->alive[i]).load(std::memory_order_relaxed) != before[i]) return true;
  }
  return false;
}

}  // namespace

void channel_info::hurry() {
  hurry_.store(true);
  // A send waiting for room looks again now, not at the end of its wait.
  wt_waiter_.broadcast();
}

void channel_info::mark_alive() {
  if (!elems_ || connected_id_ == 0) return;
  at(elems_->alive[__builtin_ctz(connected_id_)]).fetch_add(1, std::memory_order_relaxed);
}

bool channel_info::place(slot_t& s, uint32_t n, uint32_t msg_id, int32_t remain, const void* data, size_t length,
                         const int32_t* chunk_id, bool force, uint32_t polls) {
  auto commit = at(s.commit);
  auto rs = at(s.read_state);
  auto conn = at(elems_->connections);
  const uint64_t old_commit = commit.load();
  const bool old_unread = old_commit == written(n - kSlotCount);
  const uint8_t old_storage = s.storage;
  const int32_t old_remain = s.remain;
  int32_t old_chunk = -1;
  std::memcpy(&old_chunk, s.data, sizeof(old_chunk));

  // Readers copying the old content see the mark change and drop what they copied; readers
  // marking it read after this point fail and learn they lost it.
  commit.store(0);
  const uint32_t seen = conn.load();
  const uint64_t e = at(elems_->epoch).load();
  uint64_t r = rs.load();
  while (!rs.compare_exchange_weak(r, make_state(e, r, seen))) {
  }
  // Receivers that had not read the old message when it was taken from them.
  const uint32_t unread = old_unread ? static_cast<uint32_t>(r) : 0;
  uint32_t evicted = 0;
  if (force && unread != 0) {
    evicted = conn.load() & unread;
    if (evicted != 0) {
      std::fprintf(stdout, "force_push: k = %u, cc = %u, rem_cc = %u\n", polls, seen, evicted);
      std::fflush(stdout);
      conn.fetch_and(~evicted);
    }
  }
  const uint32_t readers = seen & ~evicted;
  if (readers != seen) rs.store(make_state(e, rs.load(), readers));

  // Receivers that will never read the old message let go of its chunk; a chunk that one of
  // its readers still holds stays allocated until that reader drops it. Done once the slot is
  // committed: the pool lookup may wait, and readers wait for the commit.
  auto release_old = [&] {
    if (unread == 0 || old_storage != 1) return;
    const int64_t r_size = static_cast<int64_t>(kSlotData) + old_remain;
    if (r_size <= 0 || static_cast<uint64_t>(r_size) > kMaxMessageSize) {
      std::fprintf(stderr, "[clear_message] invalid msg size: %lld\n", static_cast<long long>(r_size));
    } else {
      drop_readers(old_chunk, static_cast<size_t>(r_size), unread);
    }
  };
  const bool is_chunk = data == nullptr || length == 0;
  s.sender_id = sender_id_;
  s.msg_id = msg_id;
  s.remain = remain;
  s.storage = is_chunk ? 1 : 0;
  s.flags = placing_continuation_ ? kContinuation : 0;
  std::memset(s.data, 0, sizeof(s.data));
  if (readers == 0) {
    // Nobody is left to read it: the slot is passed over as read.
    s.storage = 0;
    commit.store(freed(n));
    release_old();
    return false;
  }
  if (is_chunk) {
    if (chunk_id) {
      std::memcpy(s.data, chunk_id, sizeof(int32_t));
      set_readers(*chunk_id, static_cast<size_t>(static_cast<int64_t>(remain) + kSlotData), readers);
    }
  } else {
    std::memcpy(s.data, data, length);
  }
  commit.store(written(n), std::memory_order_release);
  release_old();
  return true;
}

bool channel_info::push(uint32_t msg_id, int32_t remain, const void* data, size_t length, const int32_t* chunk_id,
                        bool* full, uint32_t* full_at) {
  *full = false;
  auto conn = at(elems_->connections);
  auto wi = at(elems_->write_index);
  spin_backoff backoff;
  uint64_t busy = 0;
  for (;;) {
    const uint32_t cc = conn.load();
    if (cc == 0) return false;
    uint32_t n = wi.load();
    slot_t& s = elems_->slots[n % kSlotCount];
    const SlotUse use = previous_use(s, n, cc);
    if (use == SlotUse::kFull) {
      *full = true;  // a connected receiver has not read the message a lap before
      if (full_at) *full_at = n;
      return false;
    }
    if (use == SlotUse::kBusy && ++busy < kStaleClaimPolls) {
      backoff();
      continue;
    }
    if (use == SlotUse::kBusy) stale_note(name_, n);
    // Winning the write index wins the slot: exactly one writer gets message n.
    if (!wi.compare_exchange_strong(n, n + 1)) continue;
    return place(s, n, msg_id, remain, data, length, chunk_id, false, backoff.count());
  }
}

channel_info::Forced channel_info::force_push(uint32_t msg_id, int32_t remain, const void* data, size_t length,
                                              const int32_t* chunk_id, const uint32_t* only_at) {
  auto conn = at(elems_->connections);
  auto wi = at(elems_->write_index);
  at(elems_->epoch).fetch_add(kEpochUnit);
  spin_backoff backoff;
  uint64_t busy = 0;
  for (;;) {
    const uint32_t cc = conn.load();
    if (cc == 0) return Forced::kFailed;
    uint32_t n = wi.load();
    // The receivers watched at message `only_at` may have read on since: the ring moved, and
    // whoever is behind now has not been behind for long.
    if (only_at && n != *only_at) return Forced::kMoved;
    slot_t& s = elems_->slots[n % kSlotCount];
    const SlotUse use = previous_use(s, n, cc);
    if (use == SlotUse::kBusy && ++busy < kStaleClaimPolls) {
      backoff();
      continue;
    }
    if (use == SlotUse::kBusy) stale_note(name_, n);
    if (!wi.compare_exchange_strong(n, n + 1)) {
      if (only_at) return Forced::kMoved;
      continue;
    }
    // Only the receivers that have not read the oldest message leave.
    return place(s, n, msg_id, remain, data, length, chunk_id, true, backoff.count()) ? Forced::kPlaced
                                                                                        : Forced::kFailed;
  }
}

bool channel_info::push_fragment(uint32_t msg_id, int32_t remain, const void* data, size_t length,
                                 const int32_t* chunk_id, uint64_t tm, std::chrono::steady_clock::time_point limit) {
  bool full = false;
  uint32_t full_at = 0;
  if (tm == 0) {
    // No time to wait: a full ring is resolved at once.
    if (push(msg_id, remain, data, length, chunk_id, &full, &full_at)) {
      rd_waiter_.broadcast();
      return true;
    }
    if (!full) return false;  // no receiver: nothing to force
    force_note(msg_id, remain, length);
    if (force_push(msg_id, remain, data, length, chunk_id, nullptr) != Forced::kPlaced) return false;
    rd_waiter_.broadcast();
    return true;
  }
  for (int i = 0; i < 32; ++i) {
    if (push(msg_id, remain, data, length, chunk_id, &full, &full_at)) {
      rd_waiter_.broadcast();
      return true;
    }
    if (!full) return false;  // no receiver left
    platform::kobj::YieldThread();
  }
  // The ring is full. A receiver is forced out only when its cursor and its alive mark have
  // both stood still for the whole time-out: it reads in order, so one that read anything
  // since would have read the oldest message first. The watch starts again whenever the ring
  // moves on or a receiver behind says it is alive.
  using clock = std::chrono::steady_clock;
  const auto wait = std::chrono::milliseconds(tm);
  const auto start = clock::now();
  auto give_up = std::min(start + wait * kSendWaitLaps, limit);
  // Waits for the write lock end with the limit too.
  auto lock_ms = [&] {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - clock::now()).count();
    return std::min<uint64_t>(tm, static_cast<uint64_t>(std::max<int64_t>(left, 0)));
  };
  uint32_t watched = full_at;
  auto since = start;     // the ring stood still, and nobody behind said it is alive
  auto unmoved = start;   // the ring stood still
  AliveMarks marks = alive_marks(elems_);
  mutex& lock = wt_waiter_.lock();
  if (!lock.lock_for(lock_ms())) return false;
  for (;;) {
    if (wt_waiter_.quit()) break;  // this connection was disconnected under us
    if (push(msg_id, remain, data, length, chunk_id, &full, &full_at)) {
      lock.unlock();
      rd_waiter_.broadcast();
      return true;
    }
    if (!full) break;  // no receiver left
    const auto now = clock::now();
    if (full_at != watched) {
      watched = full_at;
      since = unmoved = now;
      marks = alive_marks(elems_);
    }
    const bool hurried = hurry_.load();
    // A receiver whose loop is held back by its own handlers says so: it is alive and
    // reads on once they made room, however long they take. A hurried send does not wait
    // for it: what it holds back would be lost to every other receiver.
    if (!hurried && now - since >= wait && any_alive(elems_, unread_at(elems_, watched), marks)) {
      since = now;
      marks = alive_marks(elems_);
      // Time spent behind a receiver that says it is alive is not time lost to other writers.
      // A stuck handler's process says so for a while after its last take: a writer that
      // gave up in that while would lose the message for every other receiver, just before
      // the stuck one would have been forced out.
      give_up = std::min(now + wait * kSendWaitLaps, limit);
    }
    const auto deadline = hurried ? std::min(since + wait, unmoved + kHurriedWatch) : since + wait;
    if (now >= deadline) {
      lock.unlock();
      force_note(msg_id, remain, length);
      const Forced forced = force_push(msg_id, remain, data, length, chunk_id, &watched);
      if (forced == Forced::kPlaced) {
        rd_waiter_.broadcast();
        return true;
      }
      if (forced == Forced::kFailed) return false;
      if (!lock.lock_for(lock_ms())) return false;
      continue;
    }
    // Readers are moving but this writer keeps losing the slot to others: not for ever.
    if (now >= give_up) break;
    const auto left = std::min(deadline, give_up) - now;
    const uint64_t ms = static_cast<uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    wt_waiter_.cond().wait(lock, std::max<uint64_t>(ms, 1));
  }
  lock.unlock();
  return false;
}

bool channel_info::send(const void* data, size_t size, uint64_t tm) {
  return send(data, size, tm, UINT64_MAX);
}

bool channel_info::send(const void* data, size_t size, uint64_t tm, uint64_t limit_ms) {
  const auto start = std::chrono::steady_clock::now();
  // Beyond a day counts as no limit (and cannot overflow the clock).
  constexpr uint64_t kNoLimit = 24ull * 3600 * 1000;
  const auto limit = limit_ms >= kNoLimit ? std::chrono::steady_clock::time_point::max()
                                          : start + std::chrono::milliseconds(limit_ms);
  if (data == nullptr || size == 0 || size > kMaxMessageSize) {
    std::fprintf(stderr, "fail: send(%p, %zd)\n", data, static_cast<ssize_t>(size));
    return false;
  }
  if (!elems_) {
    std::fprintf(stderr, "fail: send, queue_of(h)->elems() == nullptr\n");
    return false;
  }
  const uint32_t cc = at(elems_->connections).load();
  if (cc == 0) {
    std::fprintf(stderr, "fail: send, there is no receiver on this connection.\n");
    return false;
  }
  if (!acc_.get()) {
    std::fprintf(stderr, "fail: send, info_of(h)->acc() == nullptr\n");
    return false;
  }
  const uint32_t msg_id = at(*static_cast<uint32_t*>(acc_.get())).fetch_add(1);
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (size > kSlotData) {
    auto [id, addr] = alloc_storage(size, cc);
    if (id >= 0) {
      std::memcpy(addr, data, size);
      const bool ok = push_fragment(msg_id, static_cast<int32_t>(size - kSlotData), nullptr, 0, &id, tm, limit);
      // A chunk that never reached a reader has nobody to return it.
      if (!ok) release_storage(id, size);
      return ok;
    }
  }
  // Fragments after the first say so: a receiver that joins in the middle of a message
  // passes over the rest of it instead of taking it for a message of its own.
  struct Continuation {
    bool& flag;
    ~Continuation() { flag = false; }
  } continuation{placing_continuation_};
  size_t i = 0;
  for (; kSlotData * (i + 1) <= size; ++i) {
    placing_continuation_ = i > 0;
    if (!push_fragment(msg_id, static_cast<int32_t>(size - kSlotData * (i + 1)), bytes + kSlotData * i, kSlotData,
                       nullptr, tm, limit)) {
      return false;
    }
  }
  const size_t tail = size % kSlotData;
  if (tail > 0) {
    placing_continuation_ = i > 0;
    return push_fragment(msg_id, static_cast<int32_t>(tail) - static_cast<int32_t>(kSlotData), bytes + size - tail,
                         tail, nullptr, tm, limit);
  }
  return true;
}

channel_info::Pop channel_info::pop(slot_t* out) {
  const uint32_t n = read_cursor_;
  const uint32_t bit = connected_id_;
  // Checked at every read: a removed receiver must not read on with a bit that another
  // receiver may have taken since.
  if ((at(elems_->connections).load() & bit) == 0) return Pop::kEvicted;
  slot_t& s = elems_->slots[n % kSlotCount];
  auto commit = at(s.commit);
  const uint64_t c = commit.load(std::memory_order_acquire);
  if (c != written(n) && c != freed(n)) {
    // A slot past the cursor, or a writer a lap ahead: a forced write took this receiver's
    // message from it, and with it the bit.
    uint32_t held = 0;
    if (mark_of(c, &held) && static_cast<int32_t>(held - n) > 0) return Pop::kEvicted;
    if (static_cast<int32_t>(at(elems_->write_index).load() - n) > static_cast<int32_t>(kSlotCount)) {
      return Pop::kEvicted;
    }
    return Pop::kEmpty;
  }
  std::memcpy(out, &s, offsetof(slot_t, read_state));
  std::atomic_thread_fence(std::memory_order_acquire);
  if (commit.load(std::memory_order_relaxed) != c) return Pop::kEvicted;  // overwritten while copied
  read_cursor_ = n + 1;
  // A receiver that joined while the writer was placing this message is not counted in it:
  // its bytes are intact, but its chunk is not held for this receiver.
  if (c == freed(n)) return out->storage ? Pop::kSkip : Pop::kGot;
  auto rs = at(s.read_state);
  uint64_t r = rs.load();
  spin_backoff backoff;
  for (;;) {
    // Marked read only while it is still this message: one that a forced write took from this
    // receiver has already been given up for it (its chunk may be handed out again).
    if (commit.load() != written(n)) return Pop::kEvicted;
    if ((r & bit) == 0) return out->storage ? Pop::kSkip : Pop::kGot;
    const uint64_t next = without(r, bit);
    if (rs.compare_exchange_weak(r, next)) {
      if (static_cast<uint32_t>(next) == 0) {
        uint64_t expected = written(n);
        commit.compare_exchange_strong(expected, freed(n));
      }
      return Pop::kGot;
    }
    backoff();
  }
}

channel_info::Pop channel_info::take(slot_t* out) {
  for (;;) {
    const Pop got = pop(out);
    if (got == Pop::kEvicted) {
      rejoin();
      if (connected_id_ == 0) return Pop::kEmpty;
      continue;
    }
    if (got != Pop::kEmpty) return got;
    const uint32_t n = read_cursor_;
    if (static_cast<int32_t>(at(elems_->write_index).load() - n) <= 0) return got;
    // A writer won this slot and has not committed it.
    const auto now = std::chrono::steady_clock::now();
    if (stall_cursor_ != n) {
      stall_cursor_ = n;
      stall_since_ = now;
      return got;
    }
    if (now - stall_since_ < kStaleSlot) return got;
    std::fprintf(stdout, "recv: message %u of %s was never finished, skipped\n", n, name_.c_str());
    std::fflush(stdout);
    read_cursor_ = n + 1;
  }
}

void channel_info::drop_partial(uint32_t msg_id) {
  auto it = reassembly_table_.find(msg_id);
  if (it == reassembly_table_.end()) return;
  reassembly_bytes_ -= std::min(reassembly_bytes_, it->second.buffer.size());
  reassembly_table_.erase(it);
}

recv_buffer channel_info::recv(uint64_t tm) {
  if (!elems_ || connected_id_ == 0) return {};
  for (;;) {
    slot_t tmp;
    Pop got = Pop::kEmpty;
    if (tm == 0) {
      got = take(&tmp);
      if (got == Pop::kEmpty) return {};
    } else {
      // Spin 32 times, and on for a short while: a sender in the middle of a stream is
      // usually back within it, and sleeping costs the sender a wake-up per message.
      const auto spin_until = std::chrono::steady_clock::now() + kReceiveSpin;
      for (int i = 0;; ++i) {
        got = take(&tmp);
        if (got != Pop::kEmpty || connected_id_ == 0) break;
        if (i >= 32 && std::chrono::steady_clock::now() > spin_until) break;
        platform::kobj::YieldThread();
      }
      if (got == Pop::kEmpty) {
        mutex& lock = rd_waiter_.lock();
        if (!lock.lock_for(tm)) return {};
        for (;;) {
          if (rd_waiter_.quit() || connected_id_ == 0) {
            lock.unlock();
            return {};
          }
          got = take(&tmp);
          if (got != Pop::kEmpty) break;
          if (connected_id_ == 0) {
            lock.unlock();
            return {};
          }
          // Waiting at a slot whose writer has not committed: wake when it counts as abandoned,
          // even if no writer wakes us (its writer may be the one that died).
          uint64_t wait_ms = tm;
          bool capped = false;
          if (stall_cursor_ == read_cursor_ &&
              static_cast<int32_t>(at(elems_->write_index).load() - read_cursor_) > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                stall_since_ + kStaleSlot - std::chrono::steady_clock::now());
            const uint64_t until_stale = static_cast<uint64_t>(std::max<int64_t>(left.count(), 0)) + 1;
            if (until_stale < wait_ms) {
              wait_ms = until_stale;
              capped = true;
            }
          }
          if (!rd_waiter_.cond().wait(lock, wait_ms) && !capped) {
            lock.unlock();
            return {};
          }
        }
        lock.unlock();
      }
    }
    wt_waiter_.broadcast();
    if (got == Pop::kSkip) continue;
    const int64_t r_size = static_cast<int64_t>(kSlotData) + tmp.remain;
    if (acc_.get() && tmp.sender_id == sender_id_) {
      // Our own message; a chunk it carries still counts us among its readers.
      int32_t own_chunk = -1;
      std::memcpy(&own_chunk, tmp.data, sizeof(own_chunk));
      if (tmp.storage && r_size > 0 && static_cast<uint64_t>(r_size) <= kMaxMessageSize) {
        recycle_storage(own_chunk, static_cast<size_t>(r_size), ~0u, connected_id_);
      }
      continue;
    }
    if (r_size <= 0 || static_cast<uint64_t>(r_size) > kMaxMessageSize) {
      std::fprintf(stderr, "fail: recv, r_size = %lld\n", static_cast<long long>(r_size));
      return {};
    }
    const size_t size = static_cast<size_t>(r_size);
    if (tmp.storage) {
      int32_t buf_id = -1;
      std::memcpy(&buf_id, tmp.data, sizeof(buf_id));
      void* addr = buf_id >= 0 && buf_id < kChunkCount ? find_storage(buf_id, size) : nullptr;
      // The chunk must still count this receiver: otherwise its pool vanished with its last
      // holder (a sender that died before any receiver opened it) and what is there now is
      // not this message.
      if (addr && !has_reader(buf_id, size, connected_id_)) addr = nullptr;
      if (!addr) {
        std::fprintf(stdout, "fail: shm::handle for large message. msg_id: %zd, buf_id: %zd, size: %zd\n",
                     static_cast<ssize_t>(tmp.msg_id), static_cast<ssize_t>(buf_id), static_cast<ssize_t>(size));
        std::fflush(stdout);
        continue;
      }
      // Only this receiver lets go. The bits of receivers that left stay until their own
      // clean-up or the slot's overwrite removes them: taking them out here could free the
      // chunk while the slot still names it, and the overwrite would then clear those bits
      // (which a new receiver may hold by then) from whatever message the chunk carries next.
      const uint32_t own = connected_id_;
      return recv_buffer(addr, size, [buf_id, size, own] { recycle_storage(buf_id, size, ~0u, own); });
    }
    auto it = reassembly_table_.find(tmp.msg_id);
    if (it == reassembly_table_.end()) {
      // The rest of a message whose start this receiver never had (it joined later, or was
      // dropped and joined again): never a message of its own.
      if (tmp.flags & kContinuation) continue;
      if (size <= kSlotData) {
        auto* whole = new std::vector<uint8_t>(tmp.data, tmp.data + size);
        return recv_buffer(whole->data(), whole->size(), [whole] { delete whole; });
      }
      if (reassembly_table_.size() > 1024) {
        for (auto p = reassembly_table_.begin(); p != reassembly_table_.end();) {
          const uint32_t a = p->first, b = tmp.msg_id;
          const uint32_t distance = a > b ? a - b : b - a;
          if (distance > 8192) {
            reassembly_bytes_ -= std::min(reassembly_bytes_, p->second.buffer.size());
            p = reassembly_table_.erase(p);
          } else {
            ++p;
          }
        }
      }
      // The table stays bounded in entries and bytes whatever the peers claim: the entries
      // farthest from the new message go first.
      while (!reassembly_table_.empty() && (reassembly_table_.size() >= kMaxPartialMessages ||
                                            reassembly_bytes_ + kSlotData > kMaxPartialBytes)) {
        auto far = reassembly_table_.begin();
        uint32_t far_distance = 0;
        for (auto p = reassembly_table_.begin(); p != reassembly_table_.end(); ++p) {
          const uint32_t a = p->first, b = tmp.msg_id;
          const uint32_t distance = a > b ? a - b : b - a;
          if (distance >= far_distance) {
            far = p;
            far_distance = distance;
          }
        }
        drop_partial(far->first);
      }
      partial entry;
      entry.size = size;
      // Grown as fragments arrive: the size is only the peer's claim.
      entry.buffer.reserve(std::min<size_t>(size, 4096));
      entry.buffer.assign(tmp.data, tmp.data + kSlotData);
      reassembly_bytes_ += entry.buffer.size();
      reassembly_table_[tmp.msg_id] = std::move(entry);
      continue;
    }
    partial& entry = it->second;
    // Where this fragment starts, by its own count: a fragment passed over in between (its
    // writer stalled past the skip) would leave a hole, so the message is given up instead.
    const int64_t offset = static_cast<int64_t>(entry.size) - static_cast<int64_t>(kSlotData) - tmp.remain;
    if (offset != static_cast<int64_t>(entry.buffer.size())) {
      drop_partial(tmp.msg_id);
      continue;
    }
    const size_t room = entry.size - std::min(entry.buffer.size(), entry.size);
    const size_t n = std::min(tmp.remain <= 0 ? size : kSlotData, room);
    if (reassembly_bytes_ + n > kMaxPartialBytes) {
      // Finishing this one would pass the bound on what unfinished messages hold.
      drop_partial(tmp.msg_id);
      continue;
    }
    entry.buffer.insert(entry.buffer.end(), tmp.data, tmp.data + n);
    reassembly_bytes_ += n;
    if (tmp.remain <= 0) {
      reassembly_bytes_ -= std::min(reassembly_bytes_, entry.buffer.size());
      entry.buffer.resize(entry.size, 0);
      auto* whole = new std::vector<uint8_t>(std::move(entry.buffer));
      reassembly_table_.erase(it);
      return recv_buffer(whole->data(), whole->size(), [whole] { delete whole; });
    }
  }
}

}  // namespace ipc::shm
