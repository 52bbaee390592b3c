#include "platform/termination_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace platform {
namespace {

// Never closed: a signal may come at any moment until the process ends.
int g_pipe[2] = {-1, -1};
// Written once and never read: from then on every wait sees it readable.
int g_end[2] = {-1, -1};

void OnSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // A full pipe drops the byte: enough requests are queued already.
  (void)!::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool CatchTerminationSignals() {
  static std::once_flag once;
  static bool caught = false;
  std::call_once(once, [] {
    if (::pipe2(g_end, O_CLOEXEC | O_NONBLOCK) != 0) return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      ::sigaction(signal, &action, nullptr);
      sigaddset(&stops, signal);
    }
    // A signal held pending by an inherited mask arrives now, at the handler.
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    caught = true;
  });
  return caught;
}

int WaitForTerminationSignal(std::chrono::milliseconds timeout) {
  if (g_pipe[0] < 0 || g_end[0] < 0) return 0;
  pollfd fds[2] = {{g_end[0], POLLIN, 0}, {g_pipe[0], POLLIN, 0}};
  int ready = 0;
  do {
    ready = ::poll(fds, 2, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR && timeout.count() < 0);
  if (ready <= 0 || fds[0].revents != 0) return 0;
  unsigned char byte = 0;
  return ::read(g_pipe[0], &byte, 1) == 1 ? byte : 0;
}

void EndTerminationSignalWaits() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (g_end[1] >= 0) (void)!::write(g_end[1], "", 1);
  });
}

}  // namespace platform
