#include "src/impl/tessera_download.h"

bool TesseraDownload::HasTask() const {
  std::lock_guard lock(mu_);
  return has_task_;
}

DownloadControl::State TesseraDownload::TaskState() const { return static_cast<State>(engine_.state()); }

void TesseraDownload::StopTask() { engine_.stop(); }
void TesseraDownload::PauseTask() { engine_.pause(); }
void TesseraDownload::ResumeTask() { engine_.resume(); }

void TesseraDownload::WaitTaskEnded() {
  std::shared_future<tessera::Result> task;
  {
    std::lock_guard lock(mu_);
    task = task_;
  }
  if (task.valid()) task.wait();
}

std::shared_future<tessera::Result> TesseraDownload::Start(const std::string& url, const std::wstring& target,
                                                           tessera::ResultFunctor on_result,
                                                           tessera::ProgressFunctor on_progress,
                                                           tessera::SpeedFunctor on_speed) {
  auto task = engine_.start(url, target, std::move(on_result), std::move(on_progress), std::move(on_speed));
  std::lock_guard lock(mu_);
  has_task_ = true;
  task_ = task;
  return task;
}

bool TesseraDownload::SetThreadNum(int32_t n) {
  if (engine_.state() != tessera::IDLE) return false;
  engine_.set_thread_num(n);
  return true;
}

int32_t TesseraDownload::thread_num() { return engine_.options().thread_num; }
