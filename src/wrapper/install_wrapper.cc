#include "src/wrapper/install_wrapper.h"

#include "common/logger.h"
#include "platform/text.h"

InstallWrapper::~InstallWrapper() {
  if (install_thread_.joinable()) install_thread_.join();
}

void InstallWrapper::SetEngine(std::unique_ptr<InstallImpl> engine) { engine_ = std::move(engine); }

void InstallWrapper::StartInstallThread() {
  install_thread_ = std::thread([this] {
    const int code = engine_ ? engine_->Run() : 0;
    std::lock_guard lock(done_mutex_);
    run_code_ = code;
    done_ = true;
    done_cv_.notify_all();
  });
}

void InstallWrapper::WaitInstallThread() {
  std::unique_lock lock(done_mutex_);
  done_cv_.wait(lock, [this] { return done_; });
  lock.unlock();
  if (install_thread_.joinable()) install_thread_.join();
}

void InstallSilent::OnProgress(const InstallProgress& progress) {
  LOG_WRITE("install state: {}", static_cast<int>(progress.state));
}

void InstallSilent::Exec() {
  StartInstallThread();
  WaitInstallThread();
}

namespace {
std::atomic<bool> g_exit_once{false};
}

void InstallWrapper::ResetExitOnceForTesting() { g_exit_once = false; }

void InstallWrapper::ExitOnce() {
  exiting_ = true;
  if (g_exit_once.exchange(true)) return;
  if (!engine_) return;
  engine_->Stop();
  if (!install_thread_.joinable()) return;  // never started: nothing to wait for
  const bool ended = engine_->WaitForFinalState(std::chrono::seconds(3));
  LOG_WRITE("install_task exit, {}", ended ? "success" : "timeout");
  if (ended) {
    install_thread_.join();
  } else {
    install_thread_.detach();
  }
}
