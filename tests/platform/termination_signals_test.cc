// The signal watcher's waits, in a child process of their own (the handler stays for the
// rest of a process): a signal is heard as its number, and the end of the run wakes a wait
// that has no bound, now and later.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/termination_signals.h"

namespace {

// The child's exit code, or -1 when it did not end within `seconds` (it is then killed).
int ExitWithin(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST(TerminationSignalsTest, ASignalIsHeardAndTheEndWakesEveryWait) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!platform::CatchTerminationSignals()) ::_exit(10);
    int heard = -1;
    std::thread watcher([&heard] { heard = platform::WaitForTerminationSignal(std::chrono::milliseconds(-1)); });
    ::kill(::getpid(), SIGTERM);  // the process lives on
    watcher.join();
    if (heard != SIGTERM) ::_exit(11);
    // A wait with no bound, then the end: it returns with no signal.
    std::thread idle([&heard] { heard = platform::WaitForTerminationSignal(std::chrono::milliseconds(-1)); });
    platform::EndTerminationSignalWaits();
    idle.join();
    if (heard != 0) ::_exit(12);
    // Later waits return at once, whatever their bound; a later signal still ends nothing.
    ::kill(::getpid(), SIGHUP);
    if (platform::WaitForTerminationSignal(std::chrono::hours(1)) != 0) ::_exit(13);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // A wait the end did not wake would hold the child for ever.
  EXPECT_EQ(ExitWithin(child, 20), 0);
}

// A parent may start the process with the three blocked (a signal sent meanwhile waits,
// pending): from the catch on, the process hears it and every later one, and so do the
// threads it starts.
TEST(TerminationSignalsTest, SignalsTheParentLeftBlockedAreHeardFromTheCatchOn) {
  const pid_t child = ::fork();
  if (child == 0) {
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);
    ::kill(::getpid(), SIGINT);  // pending until the catch
    if (!platform::CatchTerminationSignals()) ::_exit(10);
    // A hang bound only: a pending signal arrives at the unblock itself.
    if (platform::WaitForTerminationSignal(std::chrono::seconds(10)) != SIGINT) ::_exit(11);
    int heard = -1;
    std::thread later([&heard] {
      ::kill(::getpid(), SIGHUP);
      heard = platform::WaitForTerminationSignal(std::chrono::seconds(10));
    });
    later.join();
    if (heard != SIGHUP) ::_exit(12);
    sigset_t now;
    ::sigprocmask(SIG_BLOCK, nullptr, &now);
    if (sigismember(&now, SIGTERM) || sigismember(&now, SIGINT) || sigismember(&now, SIGHUP)) ::_exit(13);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(ExitWithin(child, 20), 0);
}

}  // namespace
