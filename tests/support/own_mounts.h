// Part of a test run with mounts of its own, as `unshare -rm` gives them: a forked child
// makes a user namespace (root inside it, the test's own user outside) and a mount
// namespace whose mounts propagate nowhere, runs the part there and ends. Mounts it makes
// vanish with it; the test process itself never changes namespaces, so other tests of the
// binary and of ctest -j never see them. Fork from a test that has started no thread of its
// own (the child holds only the forking thread).
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/child_wait.h"

namespace testing_support {

// The child's exit code when the host gives it no namespaces of its own (no user
// namespaces for this user, a seccomp filter): a test skips then.
inline constexpr int kNoOwnMounts = 77;

namespace own_mounts_detail {
inline bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}
}  // namespace own_mounts_detail

// Runs `part` in such a child and gives its exit code: 0 when `part` added no failure to
// the test, 1 when it did (gtest's macros in `part`, ASSERT_* included, report as
// anywhere and show in the test's output), kNoOwnMounts, 128 + a signal, or nullopt when
// it ran past `bound` (it is killed).
inline std::optional<int> RunWithOwnMounts(const std::function<void()>& part, std::chrono::milliseconds bound) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    using own_mounts_detail::WriteProcFile;
    const bool own = ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && WriteProcFile("/proc/self/setgroups", "deny") &&
                     WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                     WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") &&
                     ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    int code = kNoOwnMounts;
    if (own) {
      // Failures the test had before the fork (an earlier case of a table) are not this part's.
      const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
      const auto failures = [result] {
        int n = 0;
        for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed() ? 1 : 0;
        return n;
      };
      const int before = failures();
      part();
      code = failures() > before ? 1 : 0;
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  return WaitExitWithin(pid, bound);
}

// Mounts `source` (a folder) on the folder `target` as well, inside RunWithOwnMounts.
inline bool BindMount(const std::filesystem::path& source, const std::filesystem::path& target) {
  return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Mounts a small file system of its own (tmpfs, another device) on the folder `target`.
inline bool MountTmpfs(const std::filesystem::path& target) {
  return ::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=4m") == 0;
}

}  // namespace testing_support
