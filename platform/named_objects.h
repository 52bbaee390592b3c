// Named kernel objects shared between processes: shared memory, mutexes, semaphores and
// presence objects, found by Windows-style names ("Global\x", "Local\x" or plain "x", which
// is Local).
//
// Every object is created when missing and opened when it exists (one call does both).
// An object lives while some process holds it: when the last holder closes it or dies, the
// name is gone, and the next opener gets a fresh, zero-filled object. Objects are created
// owner-only (mode 0600); a name that another user holds, or that is open to other users, is
// refused (EACCES).
//
// The Global namespace is per machine root, Local per machine root and login session.
// Tests that run in parallel against one machine root give each test its own tag.
//
// Object classes are movable, not copyable, and not safe for concurrent Open/Close from
// several threads; Lock/Wait/Post on an open object may be called from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::kobj {

// Replaces the machine part of every host name (default: derived from the machine root).
// Forked children inherit it. Call before any object is opened.
void SetNamespaceTagForTesting(std::string tag);
// Removes every object name of the current tag (what killed or forked test processes left).
void RemoveNamespaceForTesting();
// Replaces the login session that selects the Local namespace.
void SetLocalSessionForTesting(std::optional<std::string> session);

// Removes the name of an object of `kind` ('m' segment, 'x' mutex, 's' semaphore, 'p'
// presence): holders keep what they have, later openers get a new object. Only names of this
// user are removed.
void RemoveName(char kind, std::string_view windows_name);

// The host name (a POSIX shared-memory name) of a Windows object name; `kind` keeps
// objects of different kinds apart. Exposed for diagnostics and tests.
std::string HostName(char kind, std::string_view windows_name);

// Result of a wait, in the shape of WaitForSingleObject.
enum class WaitResult { kSignaled, kAbandoned, kTimeout, kFailed };

// A wait without a time limit.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A named shared-memory segment (CreateFileMapping + MapViewOfFile). The first opener fixes
// the size; later openers map the object as it is, whatever size they ask for.
class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory() { Close(); }
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Creates or opens and maps the object. Closes what this object held before. False on
  // failure; error() then holds the system error.
  bool Open(std::string_view name, size_t size);
  void Close();

  void* data() const { return data_; }
  // The mapped region: the object's size rounded up to whole pages.
  size_t size() const { return mapped_; }
  // True when this Open made the object (its memory started zero-filled).
  bool created() const { return created_; }
  int error() const { return error_; }

 protected:
  // Runs under the object's creation guard when this Open made the object, so no other
  // process sees the memory before it returns.
  bool OpenWith(std::string_view name, char kind, size_t size, void (*init)(void*, const void*),
                const void* init_arg);

 private:
  int fd_ = -1;
  void* data_ = nullptr;
  size_t mapped_ = 0;
  bool created_ = false;
  int error_ = 0;
  long owner_pid_ = 0;
  std::string host_name_;
};

// A named mutex that survives the death of its owner (robust, process-shared). Not
// recursive: a thread that holds it must not lock it again.
class NamedMutex {
 public:
  bool Open(std::string_view name);
  void Close() { mem_.Close(); }
  bool valid() const { return mem_.data() != nullptr; }
  int error() const { return mem_.error(); }

  // kSignaled: locked. kAbandoned: locked, and the previous owner died holding it (what it
  // guarded may be half-written). kTimeout: not locked within timeout_ms (a steady clock).
  WaitResult Lock(uint32_t timeout_ms = kInfinite);
  // False (error EPERM) when the calling thread does not hold it.
  bool Unlock();

 private:
  class Segment : public SharedMemory {
   public:
    bool Open(std::string_view name);
  };
  Segment mem_;
};

// A named counting semaphore (process-shared), as CreateSemaphore.
class NamedSemaphore {
 public:
  // `initial` and `maximum` apply only when this call creates the object.
  bool Open(std::string_view name, uint32_t initial, uint32_t maximum);
  void Close() { mem_.Close(); }
  bool valid() const { return mem_.data() != nullptr; }
  int error() const { return mem_.error(); }

  // Waits on a steady clock; kTimeout when the count stayed 0 for timeout_ms.
  WaitResult Wait(uint32_t timeout_ms = kInfinite);
  // Adds `count`; fails (and adds nothing) when the count would pass the maximum.
  bool Post(uint32_t count);
  int value() const;

 private:
  class Segment : public SharedMemory {
   public:
    bool Open(std::string_view name, uint32_t initial, uint32_t maximum);
  };
  Segment mem_;
};

// Releases `mutex` (held by the caller) and waits on `semaphore`, as SignalObjectAndWait. A
// post made after the caller decided to wait is never lost: the semaphore keeps the count.
WaitResult SignalAndWait(NamedMutex& mutex, NamedSemaphore& semaphore, uint32_t timeout_ms);

// Waits while the 32-bit word at `address` (in memory mapped by several processes) still
// holds `expected`, as WaitOnAddress: kSignaled once it changed or a wake came, kTimeout
// after timeout_ms (kInfinite waits without limit).
WaitResult WaitOnAddress(const uint32_t* address, uint32_t expected, uint32_t timeout_ms);
// Wakes every thread of every process that waits on `address`.
void WakeByAddressAll(const uint32_t* address);

// A presence object: exists while some process holds it and vanishes with its last holder,
// even one that was killed (the init and single-instance mutexes).
class PresenceObject {
 public:
  PresenceObject() = default;
  ~PresenceObject() { Release(); }
  PresenceObject(PresenceObject&& other) noexcept;
  PresenceObject& operator=(PresenceObject&& other) noexcept;
  PresenceObject(const PresenceObject&) = delete;
  PresenceObject& operator=(const PresenceObject&) = delete;

  // Creates or opens the object and holds it. `already_existed` tells whether another holder
  // had it. False when the object cannot be made (error() holds the system error).
  bool Hold(std::string_view name, bool* already_existed = nullptr);
  void Release();
  bool held() const { return fd_ >= 0; }
  int error() const { return error_; }

  // Whether some process holds the object (as a successful OpenMutex).
  static bool Exists(std::string_view name);

 private:
  int fd_ = -1;
  int error_ = 0;
  long owner_pid_ = 0;
  std::string host_name_;
};

// Whether a process with this id runs (a zombie counts as gone).
bool IsProcessAlive(uint32_t pid);

// Scheduling helpers of busy-wait loops.
void CpuRelax();
void YieldThread();
void SleepMs(uint32_t ms);

}  // namespace platform::kobj
