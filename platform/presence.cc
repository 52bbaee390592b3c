#include "platform/presence.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>

#include "platform/machine.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

std::mutex g_session_mu;
std::optional<std::string> g_session_override;

// The audit login session survives su/sudo and is shared by everything a login starts;
// without one (containers), the POSIX session stands in.
std::string LoginSession() {
  {
    std::lock_guard lock(g_session_mu);
    if (g_session_override) return *g_session_override;
  }
  std::ifstream in("/proc/self/sessionid");
  std::string id;
  if (in >> id && id != "4294967295") return id;
  return "sid" + std::to_string(::getsid(0));
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    char b = prefix[i];
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Names may hold any character but a backslash: keep file names plain and reversible.
std::string Escape(std::string_view name) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    if (plain && !(out.empty() && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out.empty() ? std::string("%") : out;
}

fs::path NamespaceDir(const fs::path& root, std::string_view name, std::string* leaf) {
  const fs::path base = root / "objects";
  if (StartsWithNoCase(name, "Global\\")) {
    *leaf = Escape(name.substr(7));
    return base / "Global";
  }
  if (StartsWithNoCase(name, "Local\\")) name.remove_prefix(6);
  *leaf = Escape(name);
  return base / ("Local-" + Escape(LoginSession()));
}

int OpenFile(const fs::path& file) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int Flock(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Serialises Hold and Exists on one name, so the probe of one never looks like a holder to
// the other. Held for a few system calls only; a holder that dies inside drops it.
class Guard {
 public:
  explicit Guard(const fs::path& file) : fd_(OpenFile(file)) {
    if (fd_ >= 0 && Flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Guard() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

void SetPresenceSessionForTesting(std::optional<std::string> session) {
  std::lock_guard lock(g_session_mu);
  g_session_override = std::move(session);
}

fs::path PresenceLockFile(const fs::path& machine_root, std::string_view name) {
  std::string leaf;
  return NamespaceDir(machine_root, name, &leaf) / (leaf + ".lock");
}

Presence::Result Presence::Hold(std::string_view name) {
  Release();
  error_ = 0;
  std::string leaf;
  const fs::path dir = NamespaceDir(Machine::Current().root(), name, &leaf);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    error_ = ec.value();
    return Result::kFailed;
  }
  Guard guard(dir / (leaf + ".guard"));
  if (!guard.ok()) {
    error_ = errno;
    return Result::kFailed;
  }
  const int fd = OpenFile(dir / (leaf + ".lock"));
  if (fd < 0) {
    error_ = errno;
    return Result::kFailed;
  }
  Result result = Result::kCreated;
  if (Flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      error_ = errno;
      ::close(fd);
      return Result::kFailed;
    }
    result = Result::kExisted;
  }
  // Every holder keeps a shared lock; the exclusive probe above only tells whether one
  // exists. Converting under the guard leaves no window for another Hold or Exists.
  if (Flock(fd, LOCK_SH | LOCK_NB) != 0) {
    error_ = errno;
    ::close(fd);
    return Result::kFailed;
  }
  fd_ = fd;
  return result;
}

void Presence::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Presence::Exists(std::string_view name) { return Exists(Machine::Current().root(), name); }

bool Presence::Exists(const fs::path& machine_root, std::string_view name) {
  std::string leaf;
  const fs::path dir = NamespaceDir(machine_root, name, &leaf);
  std::error_code ec;
  if (!fs::exists(dir / (leaf + ".lock"), ec)) return false;
  Guard guard(dir / (leaf + ".guard"));
  if (!guard.ok()) return false;
  const int fd = OpenFile(dir / (leaf + ".lock"));
  if (fd < 0) return false;
  const bool held = Flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace platform
