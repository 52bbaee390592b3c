// The socket workers of the report transport: a fixed set of threads running queued
// jobs (uploads) in arrival order. Stop wakes every worker and joins it; jobs still
// queued then are never run (they are freed with the pool or at the next start).
//
// Post may be called from any thread; Start and Stop are serialised by the pool and
// must not be called from one of its own workers.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class SocketPool {
 public:
  explicit SocketPool(int thread_count) : thread_count_(thread_count) {}
  ~SocketPool() { Stop(); }
  SocketPool(const SocketPool&) = delete;
  SocketPool& operator=(const SocketPool&) = delete;

  void Start();
  void Stop();
  // Queues a job and wakes one worker.
  void Post(std::function<void()> job);
  int thread_count() const { return thread_count_; }

 private:
  void WorkerLoop();
  bool TakeJob(std::function<void()>& job);

  const int thread_count_;
  std::vector<std::thread> threads_;
  bool halted_ = false;  // guarded by job_lock_
  std::mutex job_lock_;
  std::condition_variable job_signal_;
  std::deque<std::function<void()>> jobs_;
  std::mutex control_lock_;
  std::atomic<bool> active_{false};
};
