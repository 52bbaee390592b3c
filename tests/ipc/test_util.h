// Helpers of the messaging tests: a private object namespace per test and forked peers.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "tests/support/temp_dir.h"

namespace ipc_test {

// Gives the running test its own namespace of named objects and its own machine (for the
// registry and the init mutexes), so tests of this binary and of others never share a
// channel, pool, mutex or stored value; and starts messaging over as a new process would, so
// the binary also runs whole in one process.
class IsolatedTest : public ::testing::Test {
 protected:
  ~IsolatedTest() override;
  void SetUp() override;
  void TearDown() override;

 private:
  std::unique_ptr<testing_support::TempDir> root_;
  std::unique_ptr<platform::Machine> machine_;
};

// A one-way byte pipe between a parent and a forked child.
class Signal {
 public:
  Signal();
  ~Signal();
  void Notify(char c = '1');
  // The next byte, or 0 when none came within timeout_ms (or the writer is gone).
  char Wait(int timeout_ms = 10000);

 private:
  int fds_[2];
};

// Forks; the child runs `body` and exits with its result (never returns to the test).
pid_t Fork(const std::function<int()>& body);
// Waits for the child; its exit code, or 128 + signal.
int Join(pid_t pid);
// Join, but a child still running after timeout_ms is killed and reported as -2.
int JoinWithin(pid_t pid, int timeout_ms);
void Kill(pid_t pid);

// Kills and reaps, when it goes, every child still listed: a case that fails part-way must
// not leave its peers running (they hold the test's output open, and ctest waits for them).
class Reaper {
 public:
  ~Reaper();
  pid_t Add(pid_t pid);
  // The child has been joined: it is no longer this one's to kill.
  void Forget(pid_t pid);

 private:
  std::vector<pid_t> pids_;
};

}  // namespace ipc_test
