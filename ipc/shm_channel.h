// Channels: named many-to-many broadcast pipes between processes of one machine. Every
// receiver connected to a name gets every message written to that name after it connected;
// any number of processes write. Each name has a ring of 256 slots of 64 payload bytes
// shared by all its processes; larger messages travel in chunks (shm_chunk.h), or as
// 64-byte fragments when no chunk is free.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipc/shm_sync.h"

namespace ipc::shm {

inline constexpr size_t kSlotData = 64;
inline constexpr uint32_t kSlotCount = 256;
// What unfinished fragmented messages may hold in one receiver: a peer that starts many and
// finishes none must not grow the receiver without bound.
inline constexpr size_t kMaxPartialMessages = 2048;
inline constexpr size_t kMaxPartialBytes = 64u << 20;

// Byte layout of a channel's ring, the same in every process.
struct slot_t {
  uint32_t sender_id;
  uint32_t msg_id;
  int32_t remain;   // bytes from this fragment's start to the message end, minus 64
  uint8_t storage;  // 1: data holds a chunk id
  uint8_t flags;    // kContinuation: a fragment after a message's first
  uint8_t reserved[2];
  uint8_t data[kSlotData];
  uint64_t read_state;  // bits 0-31 pending receivers, 32-55 change counter, 56-63 epoch
  uint64_t commit;      // 0 never written, ~n once message n is written, n + 256 once read
};
static_assert(sizeof(slot_t) == 96);
inline constexpr uint8_t kContinuation = 1;

struct ring_t {
  uint32_t connections;
  uint32_t header_lock;
  uint8_t constructed;
  uint8_t reserved0[55];
  uint32_t write_index;
  uint8_t reserved1[60];
  uint64_t epoch;
  uint8_t reserved2[56];
  slot_t slots[kSlotCount];
  // Per receiver bit: moved on by a receive loop that is held back by its own handlers, so a
  // writer waiting on the full ring knows it is alive.
  uint16_t alive[32];
};
static_assert(sizeof(ring_t) == 24832);

// The result of a receive; runs its release action when destroyed. Empty = nothing received.
class recv_buffer {
 public:
  recv_buffer() = default;
  recv_buffer(void* data, size_t size, std::function<void()> release)
      : data_(data), size_(size), release_(std::move(release)) {}
  ~recv_buffer() { reset(); }
  recv_buffer(recv_buffer&& other) noexcept { *this = std::move(other); }
  recv_buffer& operator=(recv_buffer&& other) noexcept;
  recv_buffer(const recv_buffer&) = delete;
  recv_buffer& operator=(const recv_buffer&) = delete;

  const void* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr || size_ == 0; }
  void reset();

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  std::function<void()> release_;
};

// One open channel in one process (open on construction, closed on destruction). Used by
// one thread at a time.
class channel_info {
 public:
  channel_info(std::string_view name, bool global);
  ~channel_info();
  channel_info(const channel_info&) = delete;
  channel_info& operator=(const channel_info&) = delete;

  // As receiver: joins the ring (one of 32 bits) and reads from the current write index on.
  // As sender: leaves the receiver role; true when the ring is present.
  bool connect(bool receiver);
  // Places every fragment, or the chunk reference; false (nothing written) without a
  // receiver. With tm 0 a full ring is resolved at once by a forced write; otherwise only a
  // receiver that has not read anything for tm ms is forced out, and a write that finds no
  // room for 10 x tm ms while the receivers read fails (the time a receiver behind says it is
  // alive does not count: the write waits on, then forces it out or finds room).
  bool send(const void* data, size_t size, uint64_t tm);
  // The same, giving up (false) once `limit_ms` have passed, whatever the receivers do.
  bool send(const void* data, size_t size, uint64_t tm, uint64_t limit_ms);
  // The next whole message, or an empty buffer after tm ms / when not a receiver.
  recv_buffer recv(uint64_t tm);
  // Leaves the receiver role and wakes this process's waiters on the channel.
  void disconnect();
  // Makes a receive that waits on this connection (in another thread) return at once; every
  // later receive returns empty too. For shutting a receive loop down.
  void interrupt() { rd_waiter_.quit_waiting(); }
  // Makes a send that waits for room on this connection (in another thread) give up at once;
  // every later send that finds the ring full gives up too. For shutting a sender down.
  void abort_sends() { wt_waiter_.quit_waiting(); }
  // From now on a send that waits for room gives a receiver behind it no time: one that read
  // nothing for a moment is forced out as a dead one, whether its process says it is alive
  // or not. Any thread; for a shutdown that sends its last messages within a bound.
  void hurry();
  // Says that this receiver is alive while it reads nothing (its process holds it back): a
  // writer meeting the full ring then waits on instead of forcing it out. The receiving
  // thread only.
  void mark_alive();

  const std::string& name() const { return name_; }
  uint32_t sender_id() const { return sender_id_; }
  uint32_t connected_id() const { return connected_id_; }
  ring_t* ring() const { return elems_; }
  // Unfinished fragmented messages this receiver holds, and their bytes.
  size_t partial_messages() const { return reassembly_table_.size(); }
  size_t partial_bytes() const { return reassembly_bytes_; }

 private:
  enum class Pop { kEmpty, kGot, kSkip, kEvicted };

  enum class Forced { kPlaced, kFailed, kMoved };

  // `full_at`: the message number whose slot was still unread when the ring was full.
  bool push(uint32_t msg_id, int32_t remain, const void* data, size_t length, const int32_t* chunk_id, bool* full,
            uint32_t* full_at);
  // Overwrites the oldest message. With `only_at`, only while that is still the next message
  // number (kMoved otherwise, nothing written).
  Forced force_push(uint32_t msg_id, int32_t remain, const void* data, size_t length, const int32_t* chunk_id,
                    const uint32_t* only_at);
  bool push_fragment(uint32_t msg_id, int32_t remain, const void* data, size_t length, const int32_t* chunk_id,
                     uint64_t tm, std::chrono::steady_clock::time_point limit);
  // Writes message n into the slot this writer won; `force` removes the receivers that never
  // read the overwritten message. False when nobody is left to read it.
  bool place(slot_t& s, uint32_t n, uint32_t msg_id, int32_t remain, const void* data, size_t length,
             const int32_t* chunk_id, bool force, uint32_t polls);
  Pop pop(slot_t* out);
  // pop, joining again when this receiver was removed; a slot whose writer vanished is
  // skipped after a while.
  Pop take(slot_t* out);
  bool join();
  void rejoin();
  // Whether the connected bit is still this connection's (not removed by a forced write).
  bool still_mine() const;
  void drop_pending(uint32_t bit);
  void drop_partial(uint32_t msg_id);

  std::string name_;
  bool global_;
  uint32_t sender_id_ = 0;
  std::atomic<bool> hurry_{false};
  waiter cc_waiter_;
  waiter wt_waiter_;
  waiter rd_waiter_;
  handle acc_;
  // queue
  uint32_t connected_id_ = 0;
  handle ring_shm_;
  ring_t* elems_ = nullptr;
  uint32_t read_cursor_ = 0;

  struct partial {
    size_t size = 0;  // the whole message, as its first fragment claims
    std::vector<uint8_t> buffer;
  };
  std::unordered_map<uint32_t, partial> reassembly_table_;
  // Set by send while it places the fragments after a message's first.
  bool placing_continuation_ = false;
  size_t reassembly_bytes_ = 0;
  // A slot whose writer claimed it and never finished holds this cursor since then.
  uint32_t stall_cursor_ = 0;
  std::chrono::steady_clock::time_point stall_since_{};
};

// Removes the names of every object of a channel, so that a private channel (a query's reply
// channel) leaves nothing behind once its query is over. Connections still open keep working
// on what they hold.
void remove_channel_names(std::string_view name, bool global);

// Tests only: forgets the machine's sender-id counter this process holds, as a new process
// would, so that a test that switched the object namespace draws from the counter of its
// own. Never called by the product, whose namespace stays.
void ForgetSenderIdsForTesting();

}  // namespace ipc::shm
