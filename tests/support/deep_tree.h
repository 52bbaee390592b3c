// Helpers for tests of trees thousands of folders deep: reading at the bottom of one a
// level at a time, and a scope with a low open-file limit. Test-only; not thread-safe
// (the limit is the whole process's).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace testing_support {

// The file `name` at the bottom of `depth` folders `part` below `root`, read one level at
// a time (the whole path is longer than the kernel takes at once).
inline std::string ReadAtDepth(const std::filesystem::path& root, const std::string& part, int depth,
                               const std::string& name) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && dir >= 0; ++i) {
    const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  if (dir < 0) return "<missing folder>";
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return "<missing file>";
  std::string out(64, '\0');
  const ssize_t n = ::read(fd, out.data(), out.size());
  ::close(fd);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The soft open-file limit for a scope; the old one comes back at its end.
class LowOpenFileLimit {
 public:
  explicit LowOpenFileLimit(rlim_t soft) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    struct rlimit low = saved_;
    low.rlim_cur = soft;
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~LowOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  LowOpenFileLimit(const LowOpenFileLimit&) = delete;
  LowOpenFileLimit& operator=(const LowOpenFileLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

}  // namespace testing_support
