// The installer's named mutexes between real (forked) processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/process_util.h"
#include "platform/named_objects.h"

namespace {

using platform::kobj::PresenceObject;

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A forked process that asks IsAnotherInstallerRunning and then stays until killed.
pid_t ForkInstaller(uint64_t channel, int action, bool elevated, bool* another) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const char r = IsAnotherInstallerRunning(channel, action, elevated) ? 'y' : 'n';
    (void)!::write(ready[1], &r, 1);
    while (true) ::pause();
  }
  char r = 0;
  (void)!::read(ready[0], &r, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  *another = r == 'y';
  return pid;
}

TEST(NamedMutex, InstallerKindsAndChannels) {
  // A download-only installer of channel 1234, elevated, holds its mutex in Global.
  bool another = true;
  const pid_t downloader = ForkInstaller(1234, 1, true, &another);
  ASSERT_GT(downloader, 0);
  EXPECT_FALSE(another);
  EXPECT_TRUE(PresenceObject::Exists("Global\\VelmoroInstaller.exe-1234"));
  EXPECT_TRUE(IsAnotherInstallerRunning(1234, 1, true));
  EXPECT_FALSE(IsAnotherInstallerRunning(1235, 1, true));
  // Not elevated: the session's own namespace.
  platform::kobj::SetLocalSessionForTesting("named-mutex-" + std::to_string(::getpid()));
  EXPECT_FALSE(IsAnotherInstallerRunning(1234, 1, false));
  EXPECT_TRUE(PresenceObject::Exists("Local\\VelmoroInstaller.exe-1234"));
  platform::kobj::SetLocalSessionForTesting(std::nullopt);

  // A full installer uses one global name whatever its channel and elevation.
  const pid_t full = ForkInstaller(77, 0, false, &another);
  EXPECT_FALSE(another);
  EXPECT_TRUE(PresenceObject::Exists("Global\\VelmoroInstaller.exe"));
  EXPECT_TRUE(IsAnotherInstallerRunning(2000, 2, true));
  EXPECT_TRUE(CheckAndHoldNamedMutex("VelmoroInstaller.exe", true));
  KillAndReap(full);
  KillAndReap(downloader);
  // This process asked too but was refused each time: it holds neither name, only the
  // one it was first to take.
  EXPECT_FALSE(PresenceObject::Exists("Global\\VelmoroInstaller.exe"));
  EXPECT_FALSE(PresenceObject::Exists("Global\\VelmoroInstaller.exe-1234"));
  EXPECT_TRUE(PresenceObject::Exists("Global\\VelmoroInstaller.exe-1235"));
}

TEST(NamedMutex, ARefusedInstallerLeftOpenBlocksNoLaterOne) {
  // The first installer runs; a second is refused and stays (its message box open).
  bool another = true;
  const pid_t first = ForkInstaller(5150, 1, true, &another);
  ASSERT_GT(first, 0);
  EXPECT_FALSE(another);
  const pid_t refused = ForkInstaller(5150, 1, true, &another);
  ASSERT_GT(refused, 0);
  EXPECT_TRUE(another);
  // Once the first is gone, a third runs although the refused one still lives.
  KillAndReap(first);
  EXPECT_FALSE(PresenceObject::Exists("Global\\VelmoroInstaller.exe-5150"));
  const pid_t third = ForkInstaller(5150, 1, true, &another);
  EXPECT_FALSE(another);
  KillAndReap(third);
  KillAndReap(refused);
}

TEST(NamedMutex, ExactlyOneOfRacingInstallersRuns) {
  const uint64_t channel = 900000 + static_cast<uint64_t>(::getpid());
  int go[2], held[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(done), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(done[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // all start together when the pipe closes
      const bool another = IsAnotherInstallerRunning(channel, 1, true);
      (void)!::write(held[1], "h", 1);
      (void)!::read(done[0], &c, 1);  // hold until the parent lets go
      ::_exit(another ? 11 : 10);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(held[1]);
  ::close(done[0]);
  ::close(go[1]);
  // All children hold before any may exit: an early exit could free the name.
  for (size_t n = 0; n < children.size(); ++n) {
    char c;
    ASSERT_EQ(::read(held[0], &c, 1), 1);
  }
  ::close(held[0]);
  ::close(done[1]);
  int alone = 0, refused = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    alone += WEXITSTATUS(status) == 10;
    refused += WEXITSTATUS(status) == 11;
  }
  EXPECT_EQ(alone, 1);
  EXPECT_EQ(refused, 7);
}

TEST(NamedMutex, AMutexThatCannotBeMadeIsNotTakenForAbsent) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // No descriptor left: the object cannot be opened at all.
    rlim_t lowest_free = 0;
    while (::fcntl(static_cast<int>(lowest_free), F_GETFD) != -1) ++lowest_free;
    rlimit lim{lowest_free, lowest_free};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    const bool another = CheckAndHoldNamedMutex("fd-starved-" + std::to_string(::getpid()), false);
    ::_exit(another ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
