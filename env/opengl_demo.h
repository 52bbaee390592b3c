// The machine's OpenGL demo result: the exit code of the product's opengl_checker.exe,
// kept as REG_QWORD "OpenglDemoResult" under HKLM <product key>\Env. Reading never
// blocks: without a stored result the checker runs once per process on a thread of its
// own, and the result shows from the next read on. Safe on any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/process_util.h"

inline constexpr int32_t kNoOpenglDemoResult = -10240;
// How long Stop may take: the runner looks at the stop every 100 ms, then kills the child
// and reaps it.
inline constexpr uint32_t kOpenglCheckerStopBoundMs = 2000;

class OpenglDemo {
 public:
  // Starts the program (Windows path) in `directory`, waiting at most `limit_ms` and ending
  // it as soon as `stopped` returns true.
  using Runner = std::function<ShellRunResult(const std::wstring& program, const std::wstring& directory,
                                              uint32_t limit_ms, const std::function<bool()>& stopped)>;

  static OpenglDemo& GetInstance();
  // Tests make their own; `runner` defaults to ShellExecuteOpenBounded, hidden window.
  explicit OpenglDemo(Runner runner = {});
  // Ends a run this object started (Stop).
  ~OpenglDemo();
  OpenglDemo(const OpenglDemo&) = delete;
  OpenglDemo& operator=(const OpenglDemo&) = delete;

  // The stored result, else kNoOpenglDemoResult after starting the run (once).
  int32_t GetOpenglDemoResult();
  // Runs the checker unless a 0 is stored; stores and returns its exit code. A checker
  // killed after its 60 s stores the kill's code, so later runs do not wait on it again;
  // one killed by Stop stores nothing, and a later run starts it again. A missing checker,
  // one that cannot start, or (when elevated) one that anyone but root could have
  // written: 0 is returned and nothing is stored.
  int32_t RunOpenglChecker();
  // Waits for the background run, if one was started (tests).
  void WaitForRun();
  // Shutdown: ends a running checker and joins its thread, within about
  // kOpenglCheckerStopBoundMs; no run starts afterwards.
  void Stop();

 private:
  void OpenglCheckerThread();

  Runner runner_;
  std::atomic<bool> stopping_{false};
  std::once_flag thread_started_;
  std::once_flag run_done_;
  std::mutex thread_mutex_;
  std::thread thread_;
};

// The process-wide object's GetOpenglDemoResult.
int32_t GetOpenglDemoResult();
