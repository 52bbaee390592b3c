#include "platform/named_objects.h"
#include "platform/host_path.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/machine.h"

namespace platform::kobj {
namespace {

// Byte ranges of every object's file that carry its lifetime: the gate serialises
// create/open/close across processes; every holder keeps a read lock on the holder byte,
// so a write lock there means "nobody else holds this object". Open-file-description
// locks are released by the kernel when the holder dies, and closing an unrelated
// descriptor of the same file does not drop them.
constexpr off_t kGateByte = 0;
constexpr off_t kHolderByte = 1;

std::mutex g_names_mu;
std::string g_tag;
std::optional<std::string> g_session;

uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string Hex(uint64_t v, int digits) {
  static const char* kDigits = "0123456789abcdef";
  std::string out(digits, '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[i] = kDigits[v & 0xF];
  return out;
}

std::string Tag() {
  std::lock_guard lock(g_names_mu);
  if (g_tag.empty()) {
    std::error_code ec;
    auto root = std::filesystem::absolute(platform::DefaultMachineRoot(), ec).lexically_normal();
    g_tag = Hex(Fnv1a(root.string()), 12);
  }
  return g_tag;
}

std::string Session() {
  std::lock_guard lock(g_names_mu);
  if (!g_session) {
    // The audit session id is the login session; without one, the user stands in for it.
    std::ifstream in("/proc/self/sessionid");
    std::string id;
    if (in >> id && !id.empty() && id != "4294967295") {
      g_session = "s" + id;
    } else {
      g_session = "u" + std::to_string(::getuid());
    }
  }
  return *g_session;
}

bool OfdLock(int fd, short type, off_t start, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The name may have been unlinked by the last holder between our open and our gate lock.
bool StillLinked(const std::string& host, int fd) {
  int again = ::shm_open(host.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (again < 0) return false;
  struct stat a {}, b {};
  bool same = ::fstat(fd, &a) == 0 && ::fstat(again, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
  ::close(again);
  return same;
}

// Only objects of this user, closed to everyone else, are used: a name another user created
// first (or opened up) would let that user read, write or hold what this process trusts.
bool OwnedBySelf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

size_t PageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Mappings another process of this user can shrink under us: an access past the new end of
// the file raises SIGBUS. The page is replaced by a private zero page instead, so the process
// goes on (the object reads as empty) rather than dying.
struct GuardedRange {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
};
constexpr size_t kGuardSlots = 4096;
GuardedRange g_guarded[kGuardSlots];
std::atomic<size_t> g_guard_page{4096};
struct sigaction g_previous_bus;

void OnBusError(int sig, siginfo_t* info, void* context) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  const uintptr_t page = g_guard_page.load(std::memory_order_relaxed);
  for (auto& range : g_guarded) {
    const uintptr_t begin = range.begin.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= range.end.load(std::memory_order_acquire)) continue;
    void* base = reinterpret_cast<void*>(at & ~(page - 1));
    if (::mmap(base, page, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
      return;
    }
    break;
  }
  // Not one of ours: whatever handled it before does.
  if (g_previous_bus.sa_flags & SA_SIGINFO) {
    if (g_previous_bus.sa_sigaction) return g_previous_bus.sa_sigaction(sig, info, context);
  } else if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN) {
    return g_previous_bus.sa_handler(sig);
  }
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

void Guard(void* data, size_t size) {
  static std::once_flag once;
  std::call_once(once, [] {
    g_guard_page.store(static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
    struct sigaction sa {};
    sa.sa_sigaction = &OnBusError;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous_bus);
  });
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  for (auto& range : g_guarded) {
    uintptr_t free_slot = 0;
    if (range.begin.compare_exchange_strong(free_slot, begin, std::memory_order_acq_rel)) {
      range.end.store(begin + size, std::memory_order_release);
      return;
    }
  }
}

void Unguard(void* data) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  for (auto& range : g_guarded) {
    uintptr_t expected = begin;
    if (range.begin.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
  }
}

// Opens the object's file with the gate held. Sets *fresh when no other holder had it.
// Returns the descriptor (gate locked, holder byte write-locked when fresh, read-locked
// otherwise) or -1 with errno set.
int OpenGated(const std::string& host, bool* fresh) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = ::shm_open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (!OwnedBySelf(fd)) {
      ::close(fd);
      errno = EACCES;
      return -1;
    }
    if (!OfdLock(fd, F_WRLCK, kGateByte, true)) {
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    if (!StillLinked(host, fd)) {
      ::close(fd);
      continue;
    }
    *fresh = OfdLock(fd, F_WRLCK, kHolderByte, false);
    if (!*fresh && !OfdLock(fd, F_RDLCK, kHolderByte, false)) {
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

// Objects still open in this process, so that a normal exit removes the names it was the
// last holder of (objects kept open for the whole run, like shared pools, are never closed).
struct OpenObject {
  std::string host;
  long pid;
};
std::mutex& OpenMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<int, OpenObject>& OpenObjects() {
  static auto* objects = new std::map<int, OpenObject>;
  return *objects;
}

void UnlinkAtExit() {
  std::lock_guard lock(OpenMu());
  // Threads may still use the mappings: only the name goes, nothing is unmapped. Of processes
  // that exit together, each would see the others' holder marks (held until their exit
  // completes) and none would remove the name: every mark of this process goes first, then
  // each name is tried under its gate, so the last process through sees nobody. A gate
  // another process holds right now is tried again a few times; exit never waits longer.
  std::vector<std::pair<int, std::string>> pending;
  for (const auto& [fd, object] : OpenObjects()) {
    if (object.pid == ::getpid()) pending.emplace_back(fd, object.host);
  }
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  for (const auto& [fd, host] : pending) {
    fl.l_start = kHolderByte;
    ::fcntl(fd, F_OFD_SETLK, &fl);
  }
  for (int round = 0; round < 25 && !pending.empty(); ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(4));
    std::vector<std::pair<int, std::string>> busy;
    for (const auto& [fd, host] : pending) {
      if (!OfdLock(fd, F_WRLCK, kGateByte, false)) {
        busy.emplace_back(fd, host);
        continue;
      }
      if (OfdLock(fd, F_WRLCK, kHolderByte, false) && StillLinked(host, fd)) ::shm_unlink(host.c_str());
      fl.l_start = kHolderByte;
      ::fcntl(fd, F_OFD_SETLK, &fl);
      fl.l_start = kGateByte;
      ::fcntl(fd, F_OFD_SETLK, &fl);
    }
    pending.swap(busy);
  }
}

void Track(int fd, const std::string& host) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(&UnlinkAtExit); });
  std::lock_guard lock(OpenMu());
  OpenObjects()[fd] = OpenObject{host, static_cast<long>(::getpid())};
}

void Untrack(int fd) {
  std::lock_guard lock(OpenMu());
  OpenObjects().erase(fd);
}

// Leaves an object: the last holder removes the name.
void CloseGated(const std::string& host, int fd, long owner_pid) {
  Untrack(fd);
  if (owner_pid == ::getpid()) {
    // A forked child shares its parent's descriptors and locks: only the opener decides.
    if (OfdLock(fd, F_WRLCK, kGateByte, true) && OfdLock(fd, F_WRLCK, kHolderByte, false) &&
        StillLinked(host, fd)) {
      ::shm_unlink(host.c_str());
    }
  }
  ::close(fd);
}

timespec DeadlineAfter(uint32_t ms) {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

struct SemaphoreBlock {
  sem_t sem;
  uint32_t maximum;
};

struct SemaphoreInit {
  uint32_t initial;
  uint32_t maximum;
};

void InitMutex(void* mem, const void*) {
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutex_init(static_cast<pthread_mutex_t*>(mem), &attr);
  ::pthread_mutexattr_destroy(&attr);
}

void InitSemaphore(void* mem, const void* arg) {
  const auto* init = static_cast<const SemaphoreInit*>(arg);
  auto* block = static_cast<SemaphoreBlock*>(mem);
  ::sem_init(&block->sem, 1, init->initial);
  block->maximum = init->maximum;
}

}  // namespace

void SetNamespaceTagForTesting(std::string tag) {
  std::lock_guard lock(g_names_mu);
  g_tag = std::move(tag);
}

void SetLocalSessionForTesting(std::optional<std::string> session) {
  std::lock_guard lock(g_names_mu);
  g_session = std::move(session);
}

void RemoveNamespaceForTesting() {
  const std::string prefix = "velmoro-" + Tag() + "-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) ::shm_unlink(("/" + name).c_str());
  }
}

void RemoveName(char kind, std::string_view windows_name) {
  const std::string host = HostName(kind, windows_name);
  int fd = ::shm_open(host.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return;
  if (OwnedBySelf(fd) && StillLinked(host, fd)) ::shm_unlink(host.c_str());
  ::close(fd);
}

std::string HostName(char kind, std::string_view windows_name) {
  std::string_view rest = windows_name;
  bool global = false;
  if (rest.substr(0, 7) == "Global\\") {
    global = true;
    rest.remove_prefix(7);
  } else if (rest.substr(0, 6) == "Local\\") {
    rest.remove_prefix(6);
  }
  std::string name = "/velmoro-" + Tag() + "-" + (global ? std::string("G") : "L" + Session()) + "-" + kind + "-";
  // Names are case-sensitive, as Windows object names are; bytes that a host name cannot
  // hold are escaped.
  for (unsigned char c : rest) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
        c == '.') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += Hex(c, 2);
    }
  }
  constexpr size_t kMax = 240;  // below NAME_MAX with room for the leading slash
  if (name.size() > kMax) name = name.substr(0, kMax - 17) + "~" + Hex(Fnv1a(name), 16);
  return name;
}

// ---- SharedMemory ----

SharedMemory::SharedMemory(SharedMemory&& other) noexcept { *this = std::move(other); }

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    created_ = std::exchange(other.created_, false);
    error_ = other.error_;
    owner_pid_ = other.owner_pid_;
    host_name_ = std::move(other.host_name_);
  }
  return *this;
}

bool SharedMemory::Open(std::string_view name, size_t size) { return OpenWith(name, 'm', size, nullptr, nullptr); }

bool SharedMemory::OpenWith(std::string_view name, char kind, size_t size, void (*init)(void*, const void*),
                            const void* init_arg) {
  Close();
  error_ = 0;
  if (size == 0) {
    error_ = EINVAL;
    return false;
  }
  host_name_ = HostName(kind, name);
  bool fresh = false;
  int fd = OpenGated(host_name_, &fresh);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  owner_pid_ = ::getpid();
  auto fail = [&] {
    error_ = errno;
    if (data_) {
      Unguard(data_);
      ::munmap(data_, mapped_);
    }
    data_ = nullptr;
    mapped_ = 0;
    // A fresh object that could not be set up must not outlive this attempt.
    if (fresh) ::shm_unlink(host_name_.c_str());
    ::close(fd);
    return false;
  };
  // A fresh object may hold what a dead generation of holders left: start from zeros.
  if (fresh && (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)) return fail();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail();
  if (st.st_size <= 0) {
    errno = EINVAL;
    return fail();
  }
  const size_t page = PageSize();
  mapped_ = (static_cast<size_t>(st.st_size) + page - 1) / page * page;
  void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail();
  data_ = p;
  Guard(data_, mapped_);
  if (fresh) {
    if (init) init(data_, init_arg);
    if (!OfdLock(fd, F_RDLCK, kHolderByte, false)) return fail();
  }
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kGateByte;
  fl.l_len = 1;
  ::fcntl(fd, F_OFD_SETLK, &fl);
  fd_ = fd;
  created_ = fresh;
  Track(fd, host_name_);
  return true;
}

void SharedMemory::Close() {
  if (fd_ < 0) return;
  if (data_) {
    Unguard(data_);
    ::munmap(data_, mapped_);
  }
  CloseGated(host_name_, fd_, owner_pid_);
  fd_ = -1;
  data_ = nullptr;
  mapped_ = 0;
  created_ = false;
}

// ---- NamedMutex ----

bool NamedMutex::Segment::Open(std::string_view name) {
  return OpenWith(name, 'x', sizeof(pthread_mutex_t), &InitMutex, nullptr);
}

bool NamedMutex::Open(std::string_view name) { return mem_.Open(name); }

WaitResult NamedMutex::Lock(uint32_t timeout_ms) {
  auto* m = static_cast<pthread_mutex_t*>(mem_.data());
  if (!m) {
    errno = EINVAL;
    return WaitResult::kFailed;
  }
  int rc;
  if (timeout_ms == kInfinite) {
    rc = ::pthread_mutex_lock(m);
  } else {
    // Polled on the steady clock: a timed lock that waits on the steady clock exists, but
    // thread checkers do not see it, and the waits here are short sections of other processes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (uint32_t k = 0;; ++k) {
      rc = ::pthread_mutex_trylock(m);
      if (rc != EBUSY) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        rc = ETIMEDOUT;
        break;
      }
      if (k < 16) {
        CpuRelax();
      } else if (k < 32) {
        YieldThread();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }
  switch (rc) {
    case 0:
      return WaitResult::kSignaled;
    case EOWNERDEAD:
      ::pthread_mutex_consistent(m);
      return WaitResult::kAbandoned;
    case ETIMEDOUT:
      return WaitResult::kTimeout;
    default:
      errno = rc;
      return WaitResult::kFailed;
  }
}

bool NamedMutex::Unlock() {
  auto* m = static_cast<pthread_mutex_t*>(mem_.data());
  if (!m) {
    errno = EINVAL;
    return false;
  }
  int rc = ::pthread_mutex_unlock(m);
  if (rc != 0) errno = rc;
  return rc == 0;
}

// ---- NamedSemaphore ----

bool NamedSemaphore::Segment::Open(std::string_view name, uint32_t initial, uint32_t maximum) {
  SemaphoreInit init{initial, maximum};
  return OpenWith(name, 's', sizeof(SemaphoreBlock), &InitSemaphore, &init);
}

bool NamedSemaphore::Open(std::string_view name, uint32_t initial, uint32_t maximum) {
  if (maximum == 0 || initial > maximum || maximum > static_cast<uint32_t>(SEM_VALUE_MAX)) {
    errno = EINVAL;
    return false;
  }
  return mem_.Open(name, initial, maximum);
}

WaitResult NamedSemaphore::Wait(uint32_t timeout_ms) {
  auto* block = static_cast<SemaphoreBlock*>(mem_.data());
  if (!block) {
    errno = EINVAL;
    return WaitResult::kFailed;
  }
  int rc;
  if (timeout_ms == kInfinite) {
    while ((rc = ::sem_wait(&block->sem)) != 0 && errno == EINTR) {
    }
  } else {
    timespec deadline = DeadlineAfter(timeout_ms);
    while ((rc = ::sem_clockwait(&block->sem, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
    }
  }
  if (rc == 0) return WaitResult::kSignaled;
  return errno == ETIMEDOUT ? WaitResult::kTimeout : WaitResult::kFailed;
}

bool NamedSemaphore::Post(uint32_t count) {
  auto* block = static_cast<SemaphoreBlock*>(mem_.data());
  if (!block) {
    errno = EINVAL;
    return false;
  }
  int value = 0;
  ::sem_getvalue(&block->sem, &value);
  if (value < 0) value = 0;
  if (count > block->maximum || static_cast<uint64_t>(value) + count > block->maximum) {
    errno = EOVERFLOW;
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (::sem_post(&block->sem) != 0) return false;
  }
  return true;
}

int NamedSemaphore::value() const {
  auto* block = static_cast<SemaphoreBlock*>(mem_.data());
  int value = 0;
  if (block) ::sem_getvalue(&block->sem, &value);
  return value;
}

WaitResult SignalAndWait(NamedMutex& mutex, NamedSemaphore& semaphore, uint32_t timeout_ms) {
  if (!semaphore.valid()) {
    errno = EINVAL;
    return WaitResult::kFailed;
  }
  if (!mutex.Unlock()) return WaitResult::kFailed;
  return semaphore.Wait(timeout_ms);
}

WaitResult WaitOnAddress(const uint32_t* address, uint32_t expected, uint32_t timeout_ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (__atomic_load_n(address, __ATOMIC_ACQUIRE) != expected) return WaitResult::kSignaled;
    timespec ts{};
    timespec* limit = nullptr;
    if (timeout_ms != kInfinite) {
      const auto left = deadline - clock::now();
      if (left <= clock::duration::zero()) return WaitResult::kTimeout;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      limit = &ts;
    }
    // Not the private variant: the word is shared between processes.
    const long rc = ::syscall(SYS_futex, address, FUTEX_WAIT, expected, limit, nullptr, 0);
    if (rc == 0) return WaitResult::kSignaled;
    if (errno == EAGAIN) return WaitResult::kSignaled;
    if (errno == ETIMEDOUT) return WaitResult::kTimeout;
    if (errno != EINTR) return WaitResult::kFailed;
  }
}

void WakeByAddressAll(const uint32_t* address) {
  ::syscall(SYS_futex, address, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

// ---- PresenceObject ----

PresenceObject::PresenceObject(PresenceObject&& other) noexcept { *this = std::move(other); }

PresenceObject& PresenceObject::operator=(PresenceObject&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
    owner_pid_ = other.owner_pid_;
    host_name_ = std::move(other.host_name_);
  }
  return *this;
}

bool PresenceObject::Hold(std::string_view name, bool* already_existed) {
  Release();
  error_ = 0;
  host_name_ = HostName('p', name);
  bool fresh = false;
  int fd = OpenGated(host_name_, &fresh);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  if (fresh && !OfdLock(fd, F_RDLCK, kHolderByte, false)) {
    error_ = errno;
    ::shm_unlink(host_name_.c_str());
    ::close(fd);
    return false;
  }
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kGateByte;
  fl.l_len = 1;
  ::fcntl(fd, F_OFD_SETLK, &fl);
  if (already_existed) *already_existed = !fresh;
  fd_ = fd;
  owner_pid_ = ::getpid();
  Track(fd, host_name_);
  return true;
}

void PresenceObject::Release() {
  if (fd_ < 0) return;
  CloseGated(host_name_, fd_, owner_pid_);
  fd_ = -1;
}

bool PresenceObject::Exists(std::string_view name) {
  const std::string host = HostName('p', name);
  int fd = ::shm_open(host.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;
  if (!OwnedBySelf(fd)) {
    ::close(fd);
    return false;
  }
  bool held = false;
  if (OfdLock(fd, F_WRLCK, kGateByte, true) && StillLinked(host, fd)) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kHolderByte;
    fl.l_len = 1;
    held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  }
  ::close(fd);
  return held;
}

// ---- helpers ----

bool IsProcessAlive(uint32_t pid) {
  if (pid == 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // "pid (comm) S ...": the state follows the last closing parenthesis.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void YieldThread() { ::sched_yield(); }

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace platform::kobj
