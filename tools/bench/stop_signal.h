// The stop signals of a bench (SIGINT, SIGTERM, SIGHUP, as Ctrl-C, `kill` and `timeout`
// send them). A bench's handler only notes which came; the bench undoes its run on its main
// path and then dies of that very signal, so its caller sees the stop for what it was.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace bench {

// The stop signal that came (0: none); the main path, and any thread of the bench, look at it
// between their steps. A lock-free atomic: safe in a handler and across threads alike.
inline std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);

inline void NoteStop(int sig) {
  int none = 0;
  g_stop.compare_exchange_strong(none, sig);
}

inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Whether `sig` is ignored now. A stop signal the bench was started with ignored (nohup's
// SIGHUP; SIGINT for a background job of a non-interactive shell) means the caller asked for
// the run to outlive it: it stays ignored and is never caught.
inline bool IsIgnored(int sig) {
  struct sigaction now {};
  return ::sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN;
}

// `handler` runs with every signal blocked, for each stop signal not ignored at start.
// `flags` SA_RESTART: waits that must see a stop poll `g_stop` (a poll() with a time-out is not
// restarted either way).
inline void CatchStopSignals(void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigfillset(&action.sa_mask);
  action.sa_flags = flags;
  for (int sig : kStopSignals)
    if (!IsIgnored(sig)) ::sigaction(sig, &action, nullptr);
}

inline void StopOnSignal(void (*handler)(int) = NoteStop) { CatchStopSignals(handler, SA_RESTART); }

// In a child between fork and exec (or a forked worker): the bench's handlers are not the
// child's, so a caught stop signal goes back to its default; one ignored stays ignored, as
// the bench found it. Async-signal-safe.
inline void StopSignalsAsFound() {
  for (int sig : kStopSignals)
    if (!IsIgnored(sig)) ::signal(sig, SIG_DFL);
}

inline const char* StopName(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP"; }

// Ends the process by `sig` as if no handler had been set. Async-signal-safe.
[[noreturn]] inline void DieOf(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Main path only, once the run is undone: says which stop ended `tool`, then dies of it.
[[noreturn]] inline void DieOfStop(const char* tool) {
  const int sig = g_stop;
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s: stopped by %s\n", tool, StopName(sig));
  std::fflush(stderr);
  DieOf(sig);
}

}  // namespace bench
