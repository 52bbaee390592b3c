/*
 * Runs posted jobs on a fixed set of worker threads in arrival order: each worker blocks in
 * TakeJob until a job arrives or halted_ is set, and Stop sets halted_ under job_lock_, wakes
 * every worker and joins it.
 */
#include "marlet_sdk/src/report/transport/socket_pool.h"

void SocketPool::Start() {
  // Called before control_lock_ is taken, since Stop locks it too and the mutex is not recursive.
  Stop();
  std::lock_guard control(control_lock_);
  if (active_.load()) return;
  active_.store(true);
  {
    std::lock_guard lock(job_lock_);
    halted_ = false;
  }
  for (int i = 0; i < thread_count_; ++i) threads_.emplace_back(&SocketPool::WorkerLoop, this);
}

void SocketPool::Stop() {
  std::lock_guard control(control_lock_);
  if (!active_.load()) return;
  active_.store(false);
  {
    std::lock_guard lock(job_lock_);
    halted_ = true;
  }
  job_signal_.notify_all();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

void SocketPool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(job_lock_);
    jobs_.push_back(std::move(job));
  }
  job_signal_.notify_one();
}

bool SocketPool::TakeJob(std::function<void()>& job) {
  std::unique_lock lock(job_lock_);
  job_signal_.wait(lock, [this] { return !jobs_.empty() || halted_; });
  // Halting wins over queued jobs, so workers leave without draining the queue.
  if (halted_) return false;
  job = std::move(jobs_.front());
  jobs_.pop_front();
  return true;
}

void SocketPool::WorkerLoop() {
  // BSD sockets need no per-thread start-up.
  for (;;) {
    std::function<void()> job;
    const bool taken = TakeJob(job);
    if (!active_.load()) return;  // a job taken at this moment is dropped unrun
    if (taken) job();
  }
}
