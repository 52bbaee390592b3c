#include "ipc/shm_channel.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "ipc/shm_chunk.h"

namespace ipc::shm {
namespace {

constexpr uint64_t kEpochUnit = 1ull << 56;
constexpr uint64_t kEpochMask = 0xFFull << 56;
// Polls (about 1 ms each once the backoff saturates) before a slot claim whose writer never
// finished is treated as abandoned.
constexpr uint64_t kStaleClaimPolls = 2000;

uint64_t written(uint32_t n) { return ~static_cast<uint64_t>(n); }
uint64_t freed(uint32_t n) { return static_cast<uint32_t>(n + kSlotCount); }
bool is_written(uint64_t c) { return (c >> 32) == 0xFFFFFFFFull; }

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
uint32_t NextSenderId(bool global) {
  static std::mutex mu;
  static handle* counter = nullptr;
  std::lock_guard lock(mu);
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
  // A pool vanishes with its last holder: a sender that exits right after sending would take
  // its message with it unless its receivers already hold the pool. Receivers keep the
  // common size classes open from the start.
  for (size_t size_class = 1024; size_class <= 8192; size_class *= 2) chunk_storages(size_class);
  read_cursor_ = at(elems_->write_index).load();
  // A slot claimed with this bit just before the cursor was read would wait for us forever.
  drop_pending(id);
  return true;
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
    connected_id_ = 0;
    at(elems_->connections).fetch_and(~bit);
    // Unread messages no longer wait for this receiver, so a later receiver that takes the
    // same bit is not counted as behind on them.
    drop_pending(bit);
  }
  cc_waiter_.quit_waiting();
  wt_waiter_.quit_waiting();
  rd_waiter_.quit_waiting();
  if (bit) reassembly_table_.clear();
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
    auto rs = at(s.read_state);
    uint64_t r = rs.load();
    spin_backoff backoff;
    while ((r & bit) != 0 && commit.load() == c) {
      const uint64_t next = (r & ~static_cast<uint64_t>(bit) & ~(0xFFFFFFull << 32)) |
                            ((((r >> 32) + 1) & 0xFFFFFF) << 32);
      if (rs.compare_exchange_weak(r, next)) {
        const uint8_t storage = s.storage;
        const int32_t remain = s.remain;
        int32_t chunk = -1;
        std::memcpy(&chunk, s.data, sizeof(chunk));
        if (commit.load() == c && storage == 1 && remain > -static_cast<int32_t>(kSlotData)) {
          drop_readers(chunk, static_cast<size_t>(remain) + kSlotData, bit);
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

void channel_info::fill(slot_t& s, uint32_t n, uint32_t msg_id, int32_t remain, const void* data, size_t length,
                        const int32_t* chunk_id, uint64_t old_read_state, uint32_t new_readers) {
  auto commit = at(s.commit);
  const uint64_t old_commit = commit.load();
  const bool old_unread = old_commit == written(n - kSlotCount);
  const uint8_t old_storage = s.storage;
  const int32_t old_remain = s.remain;
  int32_t old_chunk = -1;
  std::memcpy(&old_chunk, s.data, sizeof(old_chunk));

  // Readers copying the old content see the mark change and drop what they copied.
  commit.store(0, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);

  if (old_unread && old_storage == 1) {
    // Receivers still pending on the overwritten message will never read it; a chunk that
    // one of its readers still holds stays allocated until that reader drops it.
    const int32_t r_size = static_cast<int32_t>(kSlotData) + old_remain;
    if (r_size <= 0) {
      std::fprintf(stderr, "[clear_message] invalid msg size: %d\n", r_size);
    } else {
      drop_readers(old_chunk, static_cast<size_t>(r_size), static_cast<uint32_t>(old_read_state));
    }
  }

  const bool is_chunk = data == nullptr || length == 0;
  s.sender_id = sender_id_;
  s.msg_id = msg_id;
  s.remain = remain;
  s.storage = is_chunk ? 1 : 0;
  std::memset(s.data, 0, sizeof(s.data));
  if (is_chunk) {
    if (chunk_id) {
      std::memcpy(s.data, chunk_id, sizeof(int32_t));
      add_readers(*chunk_id, static_cast<size_t>(remain) + kSlotData, new_readers);
    }
  } else {
    std::memcpy(s.data, data, length);
  }
  commit.store(written(n), std::memory_order_release);
}

bool channel_info::push(uint32_t msg_id, int32_t remain, const void* data, size_t length, const int32_t* chunk_id,
                        bool* full) {
  *full = false;
  auto epoch = at(elems_->epoch);
  auto conn = at(elems_->connections);
  auto wi = at(elems_->write_index);
  uint64_t e = epoch.load();
  spin_backoff backoff;
  uint64_t contended = 0;
  for (;;) {
    const uint32_t cc = conn.load();
    if (cc == 0) return false;
    const uint32_t n = wi.load();
    slot_t& s = elems_->slots[n % kSlotCount];
    uint64_t r = at(s.read_state).load();
    const uint64_t c = at(s.commit).load();
    const uint32_t pending = static_cast<uint32_t>(r) & cc;
    const bool previous_unread = c == written(n - kSlotCount);
    if (pending != 0 && (r & kEpochMask) == (e & kEpochMask)) {
      if (previous_unread) {
        *full = true;  // a receiver of this epoch has not read the slot yet
        return false;
      }
      // Claimed by another writer that has not committed yet: contention, not a full ring.
      if (++contended < kStaleClaimPolls) {
        backoff();
        continue;
      }
    } else if (static_cast<uint32_t>(r) == 0 && previous_unread) {
      // Its last reader is marking it free.
      if (++contended < kStaleClaimPolls) {
        backoff();
        continue;
      }
    }
    const uint64_t next = make_state(e, r, cc);
    if (!at(s.read_state).compare_exchange_strong(r, next)) {
      backoff();
      continue;
    }
    const uint64_t e2 = epoch.load();
    if (e2 != e) {
      e = e2;
      continue;
    }
    uint32_t expected = n;
    if (!wi.compare_exchange_strong(expected, n + 1)) {
      backoff();
      continue;
    }
    fill(s, n, msg_id, remain, data, length, chunk_id, r, cc);
    return true;
  }
}

bool channel_info::force_push(uint32_t msg_id, int32_t remain, const void* data, size_t length,
                              const int32_t* chunk_id) {
  auto epoch = at(elems_->epoch);
  auto conn = at(elems_->connections);
  auto wi = at(elems_->write_index);
  uint64_t e = epoch.fetch_add(kEpochUnit) + kEpochUnit;
  spin_backoff backoff;
  uint64_t contended = 0;
  for (;;) {
    uint32_t cc = conn.load();
    if (cc == 0) return false;
    const uint32_t n = wi.load();
    slot_t& s = elems_->slots[n % kSlotCount];
    uint64_t r = at(s.read_state).load();
    const uint64_t c = at(s.commit).load();
    const uint32_t pending = static_cast<uint32_t>(r) & cc;
    const bool previous_unread = c == written(n - kSlotCount);
    if (pending != 0 && previous_unread) {
      std::fprintf(stdout, "force_push: k = %u, cc = %u, rem_cc = %u\n", backoff.count(), cc,
                   static_cast<uint32_t>(r));
      std::fflush(stdout);
      // Only the receivers that have not read the oldest message leave.
      uint32_t cur = conn.load();
      while (!conn.compare_exchange_weak(cur, cur & ~pending)) {
      }
      cc = cur & ~pending;
      if (cc == 0) return false;
    } else if ((pending != 0 || (static_cast<uint32_t>(r) == 0 && previous_unread)) &&
               ++contended < kStaleClaimPolls) {
      // Another writer or the last reader is in the middle of this slot.
      backoff();
      continue;
    }
    const uint64_t next = make_state(e, r, cc);
    if (at(s.read_state).compare_exchange_strong(r, next)) {
      if (epoch.load() == e) {
        uint32_t expected = n;
        if (wi.compare_exchange_strong(expected, n + 1)) {
          fill(s, n, msg_id, remain, data, length, chunk_id, r, cc);
          return true;
        }
      } else {
        bool full = false;
        if (push(msg_id, remain, data, length, chunk_id, &full)) return true;
        e = epoch.fetch_add(kEpochUnit) + kEpochUnit;
      }
    }
    backoff();
  }
}

bool channel_info::push_fragment(uint32_t msg_id, int32_t remain, const void* data, size_t length,
                                 const int32_t* chunk_id, uint64_t tm) {
  bool full = false;
  bool placed = false;
  if (tm == 0) {
    placed = push(msg_id, remain, data, length, chunk_id, &full);
  } else {
    for (int i = 0; i < 32 && !placed; ++i) {
      placed = push(msg_id, remain, data, length, chunk_id, &full);
      if (!placed && !full) return false;  // no receiver left
      if (!placed) platform::kobj::YieldThread();
    }
    mutex& lock = wt_waiter_.lock();
    if (!placed && lock.lock_for(tm)) {
      for (;;) {
        if (wt_waiter_.quit()) {
          // This connection was disconnected under us: the fragment is not placed.
          lock.unlock();
          return false;
        }
        placed = push(msg_id, remain, data, length, chunk_id, &full);
        if (placed || !full) break;
        if (!wt_waiter_.cond().wait(lock, tm)) break;
      }
      lock.unlock();
    }
  }
  if (!placed && !full) return false;  // no receiver: nothing to force
  if (!placed) {
    std::fprintf(stdout, "force_push: msg_id = %zd, remain = %d, size = %zd\n", static_cast<ssize_t>(msg_id), remain,
                 static_cast<ssize_t>(length));
    std::fflush(stdout);
    placed = force_push(msg_id, remain, data, length, chunk_id);
    if (!placed) return false;
  }
  rd_waiter_.broadcast();
  return true;
}

bool channel_info::send(const void* data, size_t size, uint64_t tm) {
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
      const bool ok = push_fragment(msg_id, static_cast<int32_t>(size - kSlotData), nullptr, 0, &id, tm);
      // A chunk that never reached a slot has no reader to return it.
      if (!ok) release_storage(id, size);
      return ok;
    }
  }
  size_t i = 0;
  for (; kSlotData * (i + 1) <= size; ++i) {
    if (!push_fragment(msg_id, static_cast<int32_t>(size - kSlotData * (i + 1)), bytes + kSlotData * i, kSlotData,
                       nullptr, tm)) {
      return false;
    }
  }
  const size_t tail = size % kSlotData;
  if (tail > 0) {
    return push_fragment(msg_id, static_cast<int32_t>(tail) - static_cast<int32_t>(kSlotData), bytes + size - tail,
                         tail, nullptr, tm);
  }
  return true;
}

int channel_info::pop(slot_t* out) {
  const uint32_t n = read_cursor_;
  slot_t& s = elems_->slots[n % kSlotCount];
  auto commit = at(s.commit);
  const uint64_t c = commit.load(std::memory_order_acquire);
  // A receiver that joined while a writer was between claiming its slot and moving the write
  // index was not counted for that message: its readers may already have marked it read. It
  // is still there, and skipping it would leave this cursor stuck on it for good.
  const bool counted = c == written(n);
  if (!counted && c != freed(n)) {
    // The ring went a whole lap past this cursor (an overwrite in a later epoch): what it held
    // is gone. Go on from the oldest message still there instead of waiting for it forever.
    if (is_written(c) && static_cast<int32_t>(static_cast<uint32_t>(~c) - n) > 0) {
      const uint32_t m = static_cast<uint32_t>(~c);
      std::fprintf(stdout, "recv: receiver %u of %s lost messages %u to %u\n", connected_id_, name_.c_str(), n,
                   m - 1);
      std::fflush(stdout);
      read_cursor_ = m;
      drop_pending(connected_id_);
      return pop(out);
    }
    return 0;
  }
  read_cursor_ = n + 1;
  std::memcpy(out, &s, offsetof(slot_t, read_state));
  std::atomic_thread_fence(std::memory_order_acquire);
  if (commit.load(std::memory_order_relaxed) != c) return -1;
  if (!counted) return 1;
  auto rs = at(s.read_state);
  uint64_t r = rs.load();
  spin_backoff backoff;
  while (commit.load() == written(n)) {
    if (static_cast<uint32_t>(r) == 0) {
      uint64_t expected = written(n);
      commit.compare_exchange_strong(expected, freed(n));
      break;
    }
    const uint64_t next = (r & ~static_cast<uint64_t>(connected_id_) & ~(0xFFFFFFull << 32)) |
                          ((((r >> 32) + 1) & 0xFFFFFF) << 32);
    if (rs.compare_exchange_weak(r, next)) {
      if (static_cast<uint32_t>(next) == 0) {
        uint64_t expected = written(n);
        commit.compare_exchange_strong(expected, freed(n));
      }
      break;
    }
    backoff();
  }
  return 1;
}

recv_buffer channel_info::recv(uint64_t tm) {
  if (!elems_ || connected_id_ == 0) return {};
  auto conn = at(elems_->connections);
  // A forced write removes receivers that fell a whole ring behind; such a receiver joins
  // again from the current write index instead of staying deaf.
  auto rejoin_if_dropped = [&] {
    if (connected_id_ != 0 && (conn.load() & connected_id_) == 0) {
      std::fprintf(stdout, "recv: receiver %u of %s was dropped, reconnecting\n", connected_id_, name_.c_str());
      std::fflush(stdout);
      connected_id_ = 0;
      reassembly_table_.clear();
      join();
    }
  };
  for (;;) {
    slot_t tmp;
    int got = 0;
    if (tm == 0) {
      got = pop(&tmp);
      if (got == 0) {
        rejoin_if_dropped();
        return {};
      }
    } else {
      for (int i = 0; i < 32; ++i) {
        got = pop(&tmp);
        if (got != 0) break;
        platform::kobj::YieldThread();
      }
      if (got == 0) {
        mutex& lock = rd_waiter_.lock();
        if (!lock.lock_for(tm)) return {};
        for (;;) {
          if (rd_waiter_.quit()) {
            lock.unlock();
            return {};
          }
          got = pop(&tmp);
          if (got != 0) break;
          rejoin_if_dropped();
          if (connected_id_ == 0 || !rd_waiter_.cond().wait(lock, tm)) {
            lock.unlock();
            return {};
          }
        }
        lock.unlock();
      }
    }
    wt_waiter_.broadcast();
    if (got < 0) continue;  // overwritten while being copied
    const int32_t r_size = static_cast<int32_t>(kSlotData) + tmp.remain;
    if (acc_.get() && tmp.sender_id == sender_id_) {
      // Our own message; a chunk it carries still counts us among its readers.
      int32_t own_chunk = -1;
      std::memcpy(&own_chunk, tmp.data, sizeof(own_chunk));
      if (tmp.storage && r_size > 0 && static_cast<size_t>(r_size) <= kMaxMessageSize) {
        recycle_storage(own_chunk, static_cast<size_t>(r_size), conn.load(), connected_id_);
      }
      continue;
    }
    if (r_size <= 0 || static_cast<size_t>(r_size) > kMaxMessageSize) {
      std::fprintf(stderr, "fail: recv, r_size = %d\n", r_size);
      return {};
    }
    const size_t size = static_cast<size_t>(r_size);
    if (tmp.storage) {
      int32_t buf_id = -1;
      std::memcpy(&buf_id, tmp.data, sizeof(buf_id));
      void* addr = buf_id >= 0 && buf_id < kChunkCount ? find_storage(buf_id, size) : nullptr;
      if (!addr) {
        std::fprintf(stdout, "fail: shm::handle for large message. msg_id: %zd, buf_id: %zd, size: %zd\n",
                     static_cast<ssize_t>(tmp.msg_id), static_cast<ssize_t>(buf_id), static_cast<ssize_t>(size));
        std::fflush(stdout);
        continue;
      }
      const uint32_t receivers = conn.load();
      const uint32_t own = connected_id_;
      return recv_buffer(addr, size, [buf_id, size, receivers, own] { recycle_storage(buf_id, size, receivers, own); });
    }
    auto it = reassembly_table_.find(tmp.msg_id);
    if (it == reassembly_table_.end()) {
      if (size <= kSlotData) {
        auto* whole = new std::vector<uint8_t>(tmp.data, tmp.data + size);
        return recv_buffer(whole->data(), whole->size(), [whole] { delete whole; });
      }
      if (reassembly_table_.size() > 1024) {
        for (auto p = reassembly_table_.begin(); p != reassembly_table_.end();) {
          const uint32_t a = p->first, b = tmp.msg_id;
          const uint32_t distance = a > b ? a - b : b - a;
          p = distance > 8192 ? reassembly_table_.erase(p) : std::next(p);
        }
      }
      partial entry;
      entry.buffer.assign(size, 0);
      std::memcpy(entry.buffer.data(), tmp.data, kSlotData);
      entry.filled = kSlotData;
      reassembly_table_[tmp.msg_id] = std::move(entry);
      continue;
    }
    partial& entry = it->second;
    const size_t room = entry.buffer.size() - std::min(entry.filled, entry.buffer.size());
    if (tmp.remain <= 0) {
      const size_t n = std::min(size, room);
      std::memcpy(entry.buffer.data() + entry.filled, tmp.data, n);
      auto* whole = new std::vector<uint8_t>(std::move(entry.buffer));
      reassembly_table_.erase(it);
      return recv_buffer(whole->data(), whole->size(), [whole] { delete whole; });
    }
    const size_t n = std::min(kSlotData, room);
    std::memcpy(entry.buffer.data() + entry.filled, tmp.data, n);
    entry.filled += n;
  }
}

}  // namespace ipc::shm
