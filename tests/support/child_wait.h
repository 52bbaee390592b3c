// Waiting for a child of a test within a bound, so that a child that never ends fails its
// test at the bound instead of at ctest's time-out.
#pragma once
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>

namespace testing_support {

// Waits up to `bound` for the child `pid`: its exit code (128 + the signal for one a
// signal ended, -1 when it cannot be waited for). One still running at the bound is
// killed: nullopt then.
inline std::optional<int> WaitExitWithin(pid_t pid, std::chrono::milliseconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (got < 0) return -1;
    if (std::chrono::steady_clock::now() >= give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_support
