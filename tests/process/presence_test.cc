// Presence objects between real processes: held while the holder lives, gone when it is
// killed, exactly one creator among racing first holders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/process_util.h"
#include "platform/machine.h"
#include "platform/presence.h"

namespace {

using platform::Presence;

std::string Unique(const std::string& base) { return base + "-" + std::to_string(::getpid()); }

// A forked process that holds `name` and then waits to be killed. Returns its pid once it
// holds the object.
pid_t ForkHolder(const std::string& name) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    static Presence p;  // stays held until the process dies
    const char r = p.Hold(name) == Presence::Result::kCreated ? 'c' : 'x';
    (void)!::write(ready[1], &r, 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char r = 0;
  (void)!::read(ready[0], &r, 1);
  ::close(ready[0]);
  return r == 'c' ? pid : -1;
}

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(Presence, HeldWhileTheHolderLivesAndGoneWhenItIsKilled) {
  const std::string name = "Global\\" + Unique("held");
  EXPECT_FALSE(Presence::Exists(name));
  const pid_t holder = ForkHolder(name);
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(Presence::Exists(name));

  Presence mine;
  EXPECT_EQ(mine.Hold(name), Presence::Result::kExisted);
  KillAndReap(holder);
  EXPECT_TRUE(Presence::Exists(name));  // this process still holds it
  mine.Release();
  EXPECT_FALSE(Presence::Exists(name));

  const pid_t second = ForkHolder(name);  // a new holder creates it again
  ASSERT_GT(second, 0);
  KillAndReap(second);
  EXPECT_FALSE(Presence::Exists(name));
  EXPECT_EQ(mine.Hold(name), Presence::Result::kCreated);
}

TEST(Presence, ExactlyOneOfRacingFirstHoldersCreatesIt) {
  const std::string name = "Global\\" + Unique("race");
  int go[2], done[2], held[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(held), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(done[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // all start together when the pipe closes
      Presence p;
      const auto r = p.Hold(name);
      const int code = r == Presence::Result::kCreated ? 10 : r == Presence::Result::kExisted ? 11 : 12;
      (void)!::write(held[1], "h", 1);
      (void)!::read(done[0], &c, 1);  // hold until the parent lets go
      ::_exit(code);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(done[0]);
  ::close(held[1]);
  ::close(go[1]);
  int created = 0, existed = 0;
  // All children hold before any may exit: an early exit could free the name.
  for (size_t n = 0; n < children.size(); ++n) {
    char c;
    ASSERT_EQ(::read(held[0], &c, 1), 1);
  }
  ::close(held[0]);
  ::close(done[1]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10) ++created;
    if (WEXITSTATUS(status) == 11) ++existed;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(existed, 7);
}

TEST(Presence, NamespacesKeepNamesApart) {
  const std::string leaf = Unique("ns");
  Presence local;
  platform::SetPresenceSessionForTesting("session-a-" + leaf);
  ASSERT_EQ(local.Hold("Local\\" + leaf), Presence::Result::kCreated);
  EXPECT_TRUE(Presence::Exists(leaf));  // a plain name is Local
  EXPECT_FALSE(Presence::Exists("Global\\" + leaf));
  platform::SetPresenceSessionForTesting("session-b-" + leaf);
  EXPECT_FALSE(Presence::Exists("Local\\" + leaf));
  // Any character but the namespace separator is a name character.
  Presence odd;
  EXPECT_EQ(odd.Hold("Global\\" + leaf + "/../x %41"), Presence::Result::kCreated);
  EXPECT_FALSE(Presence::Exists("Global\\" + leaf + "/../x A"));
  platform::SetPresenceSessionForTesting(std::nullopt);
}

TEST(NamedMutex, InstallerKindsAndChannels) {
  // A forked installer of channel 1234 in download-only mode, elevated, holds its mutex.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const char r = IsAnotherInstallerRunning(1234, 1, true) ? 'y' : 'n';
    (void)!::write(ready[1], &r, 1);
    while (true) ::pause();
  }
  char r = 0;
  (void)!::read(ready[0], &r, 1);
  EXPECT_EQ(r, 'n');
  EXPECT_TRUE(Presence::Exists("Global\\VelmoroInstaller.exe-1234"));
  EXPECT_TRUE(IsAnotherInstallerRunning(1234, 1, true));
  EXPECT_FALSE(IsAnotherInstallerRunning(1235, 1, true));
  EXPECT_FALSE(IsAnotherInstallerRunning(1234, 1, false));  // the session's own namespace
  // A full installer uses one global name whatever its channel and elevation.
  EXPECT_FALSE(IsAnotherInstallerRunning(77, 0, false));
  EXPECT_TRUE(Presence::Exists("Global\\VelmoroInstaller.exe"));
  EXPECT_TRUE(CheckAndHoldNamedMutex("VelmoroInstaller.exe", true));  // held by this process now
  KillAndReap(pid);
  EXPECT_TRUE(Presence::Exists("Global\\VelmoroInstaller.exe-1234"));  // this process asked too
}

TEST(NamedMutex, AMutexThatCannotBeMadeIsNotTakenForAbsent) {
  const std::string session = Unique("broken");
  const auto dir = platform::Machine::Current().root() / "objects" / ("Local-" + session);
  std::filesystem::create_directories(dir.parent_path());
  std::ofstream(dir) << "not a folder";
  platform::SetPresenceSessionForTesting(session);
  EXPECT_TRUE(CheckAndHoldNamedMutex("anything", false));
  platform::SetPresenceSessionForTesting(std::nullopt);
  std::filesystem::remove(dir);
}

}  // namespace
