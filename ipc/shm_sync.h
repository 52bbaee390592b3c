// The lowest layer of the shared-memory transport: named segments, mutexes, semaphores, the
// condition built from them, the waiter senders and receivers sleep on, and the spin lock
// and backoff used on words inside shared memory.
//
// Failures print fixed texts to standard error (recoverable events to standard output);
// nothing here writes to the program's log.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/named_objects.h"

namespace ipc::shm {

// "Global" or "Local", joined to the rest of a name by one backslash.
std::string make_prefix(bool global);

// How long the short sections of another process (a counter update, a barrier) may keep a
// lock before this process stops waiting for it.
inline constexpr uint64_t kShortLockMs = 500;
// More threads than any machine runs on one channel's waiter; a larger count is damage.
inline constexpr int32_t kMaxWaiters = 4096;

// One retry counter per wait: three immediate retries, then processor pauses up to the
// 16th, time-slice yields up to the 32nd, then sleeps of about 1 ms.
class spin_backoff {
 public:
  void operator()();
  uint32_t count() const { return k_; }

 private:
  uint32_t k_ = 0;
};

// A segment of one process: created or opened by name, mapped at once.
struct id_info {
  platform::kobj::SharedMemory mem;
};
using id_t = id_info*;

// Creates or opens "<prefix>\__IPC_SHM__<name>". None when the name is empty or the object
// cannot be made.
id_t acquire(std::string_view name, size_t size, bool global);
// The mapped address (none for a missing id); `size` receives the mapped region's size.
void* get_mem(id_t id, size_t* size = nullptr);
void release(id_t id);

// The owner of one segment in one process; destroying it releases the segment.
class handle {
 public:
  handle() = default;
  handle(std::string_view name, size_t size, bool global) { acquire(name, size, global); }
  ~handle() { release(); }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;

  bool acquire(std::string_view name, size_t size, std::optional<bool> global = {});
  void release();
  void* get() const { return mem_; }
  size_t size() const { return size_; }

 private:
  bool global_ = true;
  id_t id_ = nullptr;
  void* mem_ = nullptr;
  size_t size_ = 0;
};

class mutex {
 public:
  bool open(std::string_view name);
  void close() { m_.Close(); }
  bool valid() const { return m_.valid(); }
  // Waits without limit; takes over a mutex whose owner died.
  bool lock();
  // The same, giving up after `ms` (a peer that is stopped while holding the lock must not
  // stop this process for good).
  bool lock_for(uint64_t ms);
  bool unlock();
  platform::kobj::NamedMutex& native() { return m_; }

 private:
  platform::kobj::NamedMutex m_;
};

class semaphore {
 public:
  bool open(std::string_view name);
  void close() { s_.Close(); }
  bool valid() const { return s_.valid(); }
  bool post(uint32_t count);
  platform::kobj::NamedSemaphore& native() { return s_; }

 private:
  platform::kobj::NamedSemaphore s_;
};

// A shared word that counts broadcasts, and a shared counter of registered waiters. Every
// broadcast wakes every thread of every process that waits at that moment: a waiter that
// goes back to sleep cannot take the wake-up meant for another.
//
// The counter segment also keeps, at its first word, the count of the processes that wait the
// older way (on the semaphore "_cond_sem_<name>", counting themselves under the mutex
// "_cond_lock_<name>"). A broadcast wakes those too, as their own writers do: it posts the
// semaphore by their count and sets the count to 0. Their writers touch only that word and the
// semaphore, so they never disturb this side's waiters; they do not wake them either, which
// then hear such a writer only at their time-out.
class condition {
 public:
  ~condition() { close(); }
  bool open(std::string_view name, bool global);
  void close();
  bool valid() const { return shm_.get() != nullptr; }
  // `m` is held by the caller; it is released while waiting and held again on return.
  // True only when a broadcast woke the caller. `tm` in ms; 0xFFFFFFFF waits without limit.
  bool wait(mutex& m, uint64_t tm);
  // Any thread; wakes the waiters of both kinds.
  bool broadcast();
  // The number of registered waiters (for tests and diagnostics).
  int32_t waiting() const;
  // The number of waiters of the older kind.
  int32_t legacy_waiting() const;

 private:
  struct shared {
    int32_t legacy_waiters;  // the older waiters' count, where they keep it
    uint32_t broadcasts;
    int32_t waiters;
  };
  shared* state() const { return static_cast<shared*>(shm_.get()); }
  bool wake_legacy();

  handle shm_;
  std::string name_;
  bool global_ = true;
  // The older waiters' semaphore and lock, opened once such a waiter is seen.
  std::mutex legacy_mu_;
  semaphore legacy_sem_;
  mutex legacy_lock_;
};

// A condition, a lock and a process-local quit flag.
class waiter {
 public:
  ~waiter() { close(); }
  bool open(std::string_view name, bool global);
  void close();
  bool valid() const { return cond_.valid() && lock_.valid(); }
  bool broadcast();
  void quit_waiting();
  bool quit() const { return quit_.load(); }
  mutex& lock() { return lock_; }
  condition& cond() { return cond_; }

 private:
  condition cond_;
  mutex lock_;
  std::atomic<bool> quit_{false};
  bool global_ = true;
};

// A lock word inside shared memory: 0 free, otherwise held (the holder's process id, so a
// lock whose holder died can be taken over). A word held longer than kShortLockMs by anyone
// is taken over too: its sections are a few writes long.
class spin_lock {
 public:
  explicit spin_lock(uint32_t* word) : word_(word) {}
  void lock();
  void unlock();

 private:
  uint32_t* word_;
};

}  // namespace ipc::shm
