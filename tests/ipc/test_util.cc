#include "tests/ipc/test_util.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>

#include <atomic>
#include <cstdio>

#include "common/product_paths.h"
#include "ipc/ipc.h"
#include "platform/named_objects.h"

namespace ipc_test {

void IsolatedTest::SetUp() {
  root_ = std::make_unique<testing_support::TempDir>();
  ::setenv("VELMORO_MACHINE_ROOT", root_->path().c_str(), 1);
  // Processes this test forks use this machine too; those it starts find it by the variable.
  machine_ = std::make_unique<platform::Machine>(root_->path().string());
  platform::Machine::SetCurrentForTesting(machine_.get());
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  platform::kobj::SetNamespaceTagForTesting("t" + std::to_string(::getpid()) + "x" + std::to_string(counter++) + "-" +
                                            info->name());
  // Whatever an earlier test of this process left (a context its forks would inherit, pools
  // and channels of its namespace, a product's paths) goes, as in a process of its own.
  ipc::ResetForTesting();
  ProductPaths::GetInstance().ResetForTesting();
}

void IsolatedTest::TearDown() {
  platform::kobj::RemoveNamespaceForTesting();
  ipc::ResetForTesting();
}

IsolatedTest::~IsolatedTest() {
  // Runs after a derived fixture's members are gone: a machine it put in place was
  // unset then, so the current one is this one or none.
  platform::Machine::SetCurrentForTesting(nullptr);
  if (machine_) machine_->workers()->JoinAll();
}

Signal::Signal() {
  if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
}

Signal::~Signal() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void Signal::Notify(char c) { (void)!::write(fds_[1], &c, 1); }

char Signal::Wait(int timeout_ms) {
  pollfd p{fds_[0], POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return 0;
  char c = 0;
  return ::read(fds_[0], &c, 1) == 1 ? c : 0;
}

pid_t Fork(const std::function<int()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  return pid;
}

int Join(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int JoinWithin(pid_t pid, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }
    ::usleep(10000);
  }
  Kill(pid);
  Join(pid);
  return -2;
}

void Kill(pid_t pid) { ::kill(pid, SIGKILL); }

Reaper::~Reaper() {
  for (const pid_t pid : pids_) {
    Kill(pid);
    Join(pid);
  }
}

pid_t Reaper::Add(pid_t pid) {
  if (pid > 0) pids_.push_back(pid);
  return pid;
}

void Reaper::Forget(pid_t pid) { std::erase(pids_, pid); }

}  // namespace ipc_test
