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

void ShowTinyMessageBox(void*, const std::string& card_id, const std::string&, const std::wstring& title,
                        const std::wstring& content, const ContactRecord&, const std::wstring&,
                        const std::wstring&) {
  // No window kit yet: the box is logged and closes at once.
  LOG_WRITE("message box {}: {} {}", card_id, platform::WideToUtf8(title), platform::WideToUtf8(content));
}
