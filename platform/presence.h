// Presence objects: named objects that exist while some process holds them and vanish
// with their last holder, even one that was killed (the single-instance mutexes).
//
// Names are Windows object names: "Global\x" lives in the machine's global namespace,
// "Local\x" and a plain "x" in the namespace of the caller's login session. Each name is a
// lock file under the machine root; holding it is a shared flock on that file, so the
// kernel drops it when the holder dies. Files are created owner-only (0600).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Replaces the login session that selects the Local namespace (tests). Forked children
// inherit it; exec'd children do not.
void SetPresenceSessionForTesting(std::optional<std::string> session);

// The lock file that stands for `name` in a machine root (created on first use).
std::filesystem::path PresenceLockFile(const std::filesystem::path& machine_root, std::string_view name);

class Presence {
 public:
  enum class Result {
    kCreated,  // nobody held it: this object made it
    kExisted,  // another holder (in this or another process) had it; now held here too
    kFailed,   // it could not be made or opened; error() holds the errno
  };

  Presence() = default;
  ~Presence() { Release(); }
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // Creates or opens the object and holds it until Release, destruction or process exit.
  // Releases what this object held before. Safe against concurrent Hold and Exists calls of
  // other processes: exactly one of several simultaneous first holders gets kCreated.
  Result Hold(std::string_view name);
  void Release();
  bool held() const { return fd_ >= 0; }
  int error() const { return error_; }

  // Whether some process holds the object. Holds nothing. False also when the namespace
  // cannot be read. The first form looks in the process's machine, the second in another
  // machine root (tests that watch a child's machine).
  static bool Exists(std::string_view name);
  static bool Exists(const std::filesystem::path& machine_root, std::string_view name);

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace platform
