#include "ipc/shm_sync.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/process.h"

namespace ipc::shm {
namespace {

using platform::kobj::WaitResult;

constexpr unsigned kWaitFailed = 0xFFFFFFFF;

}  // namespace

std::string make_prefix(bool global) { return global ? "Global" : "Local"; }

void spin_backoff::operator()() {
  if (k_ < 4) {
    // try again at once
  } else if (k_ < 16) {
    platform::kobj::CpuRelax();
  } else if (k_ < 32) {
    platform::kobj::YieldThread();
  } else {
    platform::kobj::SleepMs(1);
  }
  if (k_ < 32) ++k_;
}

// ---- segments ----

id_t acquire(std::string_view name, size_t size, bool global) {
  if (name.empty()) {
    std::fprintf(stderr, "fail acquire: name is empty\n");
    return nullptr;
  }
  const std::string full = make_prefix(global) + "\\__IPC_SHM__" + std::string(name);
  auto* id = new id_info;
  if (!id->mem.Open(full, size)) {
    std::fprintf(stderr, "fail CreateFileMapping/OpenFileMapping[%d]: %s\n", id->mem.error(),
                 std::string(name).c_str());
    delete id;
    return nullptr;
  }
  return id;
}

void* get_mem(id_t id, size_t* size) {
  if (!id) {
    std::fprintf(stderr, "fail get_mem: invalid id (null)\n");
    return nullptr;
  }
  if (size) *size = id->mem.size();
  return id->mem.data();
}

void release(id_t id) {
  if (!id) {
    std::fprintf(stderr, "fail release: invalid id (null)\n");
    return;
  }
  delete id;
}

bool handle::acquire(std::string_view name, size_t size, std::optional<bool> global) {
  release();
  if (global) global_ = *global;
  id_ = shm::acquire(name, size, global_);
  if (!id_) return false;
  mem_ = get_mem(id_, &size_);
  return mem_ != nullptr;
}

void handle::release() {
  if (id_) shm::release(id_);
  id_ = nullptr;
  mem_ = nullptr;
  size_ = 0;
}

// ---- mutex, semaphore ----

bool mutex::open(std::string_view name) {
  m_.Close();
  if (!m_.Open(name)) {
    std::fprintf(stderr, "fail CreateMutex[%lu]: %s\n", static_cast<unsigned long>(m_.error()),
                 std::string(name).c_str());
    return false;
  }
  return true;
}

bool mutex::lock() { return lock_for(0xFFFFFFFFull); }

bool mutex::lock_for(uint64_t ms) {
  const uint32_t timeout = ms >= 0xFFFFFFFFull ? platform::kobj::kInfinite : static_cast<uint32_t>(ms);
  for (;;) {
    switch (m_.Lock(timeout)) {
      case WaitResult::kSignaled:
        return true;
      case WaitResult::kAbandoned:
        std::fprintf(stdout, "fail WaitForSingleObject[%lu]: WAIT_ABANDONED, try again.\n",
                     static_cast<unsigned long>(EOWNERDEAD));
        std::fflush(stdout);
        if (!m_.Unlock()) {
          std::fprintf(stderr, "fail ReleaseMutex[%lu]\n", static_cast<unsigned long>(errno));
          return false;
        }
        continue;
      case WaitResult::kTimeout:
        return false;
      case WaitResult::kFailed:
        std::fprintf(stderr, "fail WaitForSingleObject[%lu]: 0x%08X\n", static_cast<unsigned long>(errno),
                     kWaitFailed);
        return false;
    }
  }
}

bool mutex::unlock() {
  if (!m_.Unlock()) {
    std::fprintf(stderr, "fail ReleaseMutex[%lu]\n", static_cast<unsigned long>(errno));
    return false;
  }
  return true;
}

bool semaphore::open(std::string_view name) {
  s_.Close();
  if (!s_.Open(name, 0, 0x7FFFFFFF)) {
    std::fprintf(stderr, "fail CreateSemaphore[%lu]: %s\n", static_cast<unsigned long>(errno),
                 std::string(name).c_str());
    return false;
  }
  return true;
}

bool semaphore::post(uint32_t count) {
  if (!s_.Post(count)) {
    std::fprintf(stderr, "fail ReleaseSemaphore[%lu]\n", static_cast<unsigned long>(errno));
    return false;
  }
  return true;
}

// ---- condition ----

bool condition::open(std::string_view name, bool global) {
  close();
  name_ = name;
  global_ = global;
  return shm_.acquire("_cond_shm_" + name_, sizeof(shared), global);
}

void condition::close() {
  shm_.release();
  std::lock_guard lock(legacy_mu_);
  legacy_sem_.close();
  legacy_lock_.close();
}

int32_t condition::waiting() const {
  return valid() ? std::atomic_ref<int32_t>(state()->waiters).load() : 0;
}

int32_t condition::legacy_waiting() const {
  return valid() ? std::atomic_ref<int32_t>(state()->legacy_waiters).load() : 0;
}

bool condition::wait(mutex& m, uint64_t tm) {
  if (!valid()) return false;
  // Read with `m` held: a broadcast after the caller tested its predicate moves the word on,
  // and the wait below then returns at once.
  const uint32_t seen = std::atomic_ref<uint32_t>(state()->broadcasts).load();
  std::atomic_ref<int32_t> waiters(state()->waiters);
  int32_t v = waiters.load();
  // A count no real set of waiters reaches was written by someone else: start over.
  while (!waiters.compare_exchange_weak(v, v < 0 || v >= kMaxWaiters ? 1 : v + 1)) {
  }
  if (!m.unlock()) {
    waiters.fetch_sub(1);
    return false;
  }
  const uint32_t timeout = tm >= 0xFFFFFFFFull ? platform::kobj::kInfinite : static_cast<uint32_t>(tm);
  const WaitResult r = platform::kobj::WaitOnAddress(&state()->broadcasts, seen, timeout);
  v = waiters.load();
  while (v > 0 && !waiters.compare_exchange_weak(v, v - 1)) {
  }
  const bool relocked = m.lock_for(std::max<uint64_t>(tm, kShortLockMs));
  return r == WaitResult::kSignaled && relocked;
}

bool condition::broadcast() {
  if (!valid()) return false;
  // The word moves on first: a waiter that registers after the count is read below saw the
  // old word and does not sleep.
  std::atomic_ref<uint32_t>(state()->broadcasts).fetch_add(1);
  bool woke = false;
  if (waiting() > 0) {
    platform::kobj::WakeByAddressAll(&state()->broadcasts);
    woke = true;
  }
  return wake_legacy() || woke;
}

bool condition::wake_legacy() {
  std::atomic_ref<int32_t> count(state()->legacy_waiters);
  if (count.load() <= 0) return false;
  std::lock_guard guard(legacy_mu_);
  const std::string prefix = make_prefix(global_) + "\\";
  if (!legacy_sem_.valid() && !legacy_sem_.open(prefix + "_cond_sem_" + name_)) return false;
  if (!legacy_lock_.valid() && !legacy_lock_.open(prefix + "_cond_lock_" + name_)) return false;
  // The older waiters count themselves under this lock; one stopped while holding it must
  // not stop this writer for good.
  if (!legacy_lock_.lock_for(kShortLockMs)) return false;
  const int32_t n = count.load();
  bool posted = false;
  if (n > 0) {
    // A count no real set of waiters reaches is damage: waking that many serves nobody.
    posted = legacy_sem_.post(static_cast<uint32_t>(std::min(n, kMaxWaiters)));
    count.store(0);
  }
  return legacy_lock_.unlock() && posted;
}

// ---- waiter ----

bool waiter::open(std::string_view name, bool global) {
  close();
  quit_.store(false);
  global_ = global;
  if (!cond_.open("_waiter_cond_" + std::string(name), global)) return false;
  // The waiter's own lock carries no namespace prefix: it always lands in the local one.
  if (!lock_.open("_waiter_lock_" + std::string(name))) {
    cond_.close();
    return false;
  }
  return true;
}

void waiter::close() {
  cond_.close();
  lock_.close();
}

bool waiter::broadcast() {
  // A thread tests its predicate and registers as waiting with the lock held. Free lock and
  // nobody registered: nobody sleeps or is about to, and the broadcast (a few system calls
  // per message otherwise) is skipped.
  if (lock_.lock_for(0)) {
    const bool nobody = cond_.waiting() <= 0 && cond_.legacy_waiting() <= 0;
    lock_.unlock();
    if (nobody) return false;
  } else if (lock_.lock_for(kShortLockMs)) {
    // The lock round trip lets a thread that tested its predicate reach its sleep first.
    lock_.unlock();
  }
  return cond_.broadcast();
}

void waiter::quit_waiting() {
  quit_.store(true);
  broadcast();
}

// ---- spin lock ----

void spin_lock::lock() {
  std::atomic_ref<uint32_t> word(*word_);
  const uint32_t self = platform::CurrentProcessId();
  spin_backoff backoff;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShortLockMs);
  for (uint64_t polls = 0;; ++polls) {
    uint32_t expected = 0;
    if (word.compare_exchange_weak(expected, self, std::memory_order_acquire)) return;
    // Sections under this lock are a few writes long; a word held this long may belong to a
    // process that died inside one, or be a value no holder ever wrote. A holder that is gone
    // is replaced at once; any other after a bounded wait.
    if (backoff.count() >= 32 && polls % 16 == 0 && expected != 0) {
      const bool gone = expected > 1 && expected != self && !platform::kobj::IsProcessAlive(expected);
      if ((gone || std::chrono::steady_clock::now() > deadline) &&
          word.compare_exchange_strong(expected, self, std::memory_order_acquire)) {
        std::fprintf(stdout, "spin_lock: holder %u %s, lock taken over\n", expected,
                     gone ? "is gone" : "kept it too long");
        std::fflush(stdout);
        return;
      }
    }
    backoff();
  }
}

void spin_lock::unlock() { std::atomic_ref<uint32_t>(*word_).store(0, std::memory_order_release); }

}  // namespace ipc::shm
