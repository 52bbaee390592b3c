#include "src/impl/install_impl.h"

#include <curl/curl.h>

#include "common/logger.h"
#include "src/global_config.h"

void InstallImpl::Stop() {
  stopped_.store(true);
  state_cv_.notify_all();
}

void InstallImpl::SetState(InstallState state) {
  {
    std::lock_guard lock(state_mutex_);
    state_.store(state);
  }
  state_cv_.notify_all();
  InstallProgress progress;
  progress.state = state;
  if (auto sink = notify_.lock()) sink->OnProgress(progress);
}

Install::Install(std::weak_ptr<IInstallNotify> notify) : InstallImpl(std::move(notify)) {
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// The download and install stages are not part of this build yet: a run announces
// its start and completes with nothing installed.
int Install::Run() {
  LOG_WRITE("install start");
  SetState(InstallState::kStarted);
  if (stopped_.load()) {
    GlobalConfig::GetInstance()->error_code = 102;
    SetState(InstallState::kCancelled);
    return 102;
  }
  SetState(InstallState::kComplete);
  return GlobalConfig::GetInstance()->error_code;
}

int Reinstall::Run() {
  LOG_WRITE("reinstall start");
  SetState(InstallState::kStarted);
  SetState(InstallState::kComplete);
  return GlobalConfig::GetInstance()->error_code;
}
