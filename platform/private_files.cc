#include "platform/private_files.h"
#include "platform/host_path.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/windows_errors.h"

namespace platform {
namespace {

uint32_t WindowsError(int err) { return WindowsErrorFromErrno(err, 29); }  // other: a write fault

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

}  // namespace

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::wstring CreatePrivateDirectory(const std::wstring& parent, const std::wstring& prefix, uint32_t* error) {
  uint32_t dummy = 0;
  if (!error) error = &dummy;
  const std::string suffix = RandomHex(16);
  if (suffix.empty()) {
    *error = 29;
    return {};
  }
  const std::wstring path = parent + (parent.empty() || parent.back() == L'\\' ? L"" : L"\\") + prefix + Utf8ToWide(suffix);
  const auto host = platform::ToHostPathForWrite(Machine::Current(), path);
  if (host.empty()) {
    *error = 3;
    return {};
  }
  // mkdir never reuses an existing entry, a link included.
  if (::mkdir(host.c_str(), 0700) != 0) {
    *error = WindowsError(errno);
    return {};
  }
  // The mode above is masked by the umask; say it exactly.
  if (::chmod(host.c_str(), 0700) != 0) {
    *error = WindowsError(errno);
    return {};
  }
  *error = 0;
  return path;
}

uint32_t AllowExecute(const std::wstring& path) {
  const auto host = platform::ToHostPathForWrite(Machine::Current(), path);
  if (host.empty()) return 3;
  Fd fd(::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return WindowsError(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return WindowsError(errno);
  if (!S_ISREG(st.st_mode)) return 5;
  if (::fchmod(fd.get(), (st.st_mode & 0777) | S_IXUSR) != 0) return WindowsError(errno);
  return 0;
}

uint32_t ReplaceFileFromRegularFile(const std::wstring& source, const std::wstring& target) {
  auto& machine = Machine::Current();
  const auto source_host = platform::ToHostPath(machine, source);
  const auto target_host = platform::ToHostPathForWrite(machine, target);
  if (source_host.empty()) return 2;
  if (target_host.empty() || !target_host.has_filename()) return 3;
  Fd in(::open(source_host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return WindowsError(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return WindowsError(errno);
  if (!S_ISREG(st.st_mode)) return 5;

  Fd dir(::open(target_host.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return WindowsError(errno);
  const std::string name = target_host.filename().string();
  const std::string temp = "." + name + "." + RandomHex(8) + ".tmp";
  Fd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return WindowsError(errno);
  auto fail = [&](int err) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return WindowsError(err);
  };
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      done += w;
    }
  }
  if (::fsync(out.get()) != 0) return fail(errno);
  if (::close(out.release()) != 0) return fail(errno);
  // rename replaces whatever entry has the name (a link too) and never follows it; it
  // refuses a folder there.
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return fail(errno);
  return 0;
}

}  // namespace platform
