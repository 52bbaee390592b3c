#include "src/wrapper/install_wrapper.h"

#include "common/logger.h"
#include "common/process_util.h"
#include "report/report.h"
#include "config/global_config.h"
#include "config/install_error.h"
#include "src/impl/shortcuts.h"
#include "config/install_state.h"
#include "src/tool/store_launch.h"

namespace {

constexpr wchar_t kDesktopLinkMark[] = L"zozode.sdk.desktop_link.mark";

// The exit's once-flag, shared by every front-end object. A mutex and a flag rather than
// std::once_flag, so tests can reset it.
std::mutex& ExitMutex() {
  static auto* mu = new std::mutex();  // an exit may still run on a handler thread at exit
  return *mu;
}
bool g_exit_ran = false;  // guarded by ExitMutex
std::atomic<int64_t> g_exit_wait_ns{3'000'000'000};
std::atomic<bool> g_detached{false};

void ReportCommonAction(const char* state) {
  ReportParams params{{"state", state}};
  FillCommonReportParams(params);
  velmoro_report::Reporter::GetInstance().Report("common_action", params);
}

}  // namespace

InstallWrapper::~InstallWrapper() {
  UninitIpc();
  if (install_thread_.joinable()) {
    if (install_thread_.get_id() == std::this_thread::get_id()) {
      install_thread_.detach();
    } else {
      install_thread_.join();
    }
  }
}

void InstallWrapper::SetEngine(std::unique_ptr<InstallImpl> engine) {
  std::shared_ptr<InstallImpl> old;
  std::lock_guard lock(impl_mutex_);
  old = std::exchange(impl_, std::move(engine));
}

std::shared_ptr<InstallImpl> InstallWrapper::Engine() const {
  std::lock_guard lock(impl_mutex_);
  return impl_;
}

bool InstallWrapper::StartInstallThread() {
  std::lock_guard lock(thread_mutex_);
  auto impl = Engine();
  if (exiting_.load() || install_thread_.joinable() || !impl) return false;
  install_thread_ = std::thread([impl] { impl->Run(); });
  return true;
}

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  const auto* config = GlobalConfig::GetInstance();
  const auto impl = Engine();
  if (!impl) return;
  if (ctrl.app_id.value_or("") != config->install_config.app_id.value_or("")) return;
  if (ctrl.source.value_or("") != config->sdk_product) return;
  switch (ctrl.code) {
    case InstallCtrl::kResume:
      impl->Resume();
      LOG_WRITE("[user-ctrl] resume");
      break;
    case InstallCtrl::kPause:
      impl->Pause();
      LOG_WRITE("[user-ctrl] pause");
      break;
    case InstallCtrl::kStop:
      Exit();
      LOG_WRITE("[user-ctrl] stop");
      break;
    default:
      break;
  }
}

bool InstallWrapper::InstallThreadDetached() { return g_detached.load(); }

void InstallWrapper::ResetExitOnceForTesting() {
  std::lock_guard lock(ExitMutex());
  g_exit_ran = false;
  g_detached = false;
  UnfreezeErrorFieldsForTesting();
}

void InstallWrapper::SetExitWaitForTesting(std::chrono::nanoseconds wait) { g_exit_wait_ns = wait.count(); }

void InstallWrapper::ExitOnce() {
  std::lock_guard lock(ExitMutex());
  if (g_exit_ran) return;
  g_exit_ran = true;
  bool started = false;
  {
    // Under the start's lock: from here on no install thread can start.
    std::lock_guard lock(thread_mutex_);
    exiting_.exchange(true);
    started = install_thread_.joinable();
  }
  const auto impl = Engine();
  if (impl) impl->Stop();
  if (!started || !impl) return;
  bool finished = false;
  {
    std::unique_lock lock(impl->state_mutex());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(g_exit_wait_ns.load());
    finished = impl->state_cond().wait_until(lock, deadline, [&impl] { return IsFinalState(impl->state()); });
  }
  if (finished) {
    LOG_WRITE("install_task exit, success");
    install_thread_.join();
    return;
  }
  LOG_WRITE("install_task exit, error_code: {}", GetErrorCode());
  if (RecordExitDuringInstall()) {
    ReportParams params;
    ReportError(params);
  }
  g_detached = true;
  install_thread_.detach();
}

void CreateInstallLinks() {
  const auto* config = GlobalConfig::GetInstance();
  const auto& c = config->install_config;
  const RegistryMark mark(kDesktopLinkMark);
  if (config->desktop_link_changed && c.create_desktop_link.value_or(1) == 0) {
    mark.SetMark();
  } else if (!mark.IsMarked() && c.create_desktop_link.value_or(1) == 1) {
    CreateSdkDesktopLink();
  }
  if (c.create_start_menu_link.value_or(1) == 1) CreateStoreLink(CreateStartMenuLink, kLinkSourceStartMenu);
}

void LaunchAfterInstall() {
  std::string command = GlobalConfig::GetInstance()->install_config.client_pseudo_protocol.value_or("");
  bool delivered = false;
  if (!command.empty()) {
    delivered = LaunchMarketEx(command);
  } else if (IsNeedPullUpApp()) {
    delivered = LaunchMarketCallAppAutoAdaptiveEnv(command);
  } else {
    delivered = LaunchMarketWindowActive(command);
  }
  ReportLaunchStore(delivered, command);
}

// ---- silent front-end ----

void InstallSilent::Exec() {
  ReportCommonAction("start");
  if (IsInstalled()) {
    InstallProgress complete;
    complete.state = InstallState::kComplete;
    OnProgress(complete);
    return;
  }
  StartInstallThread();
  {
    std::unique_lock lock(mutex_);
    done_cond_.wait(lock, [this] { return exiting_.load(); });
  }
  Exit();
  // Links and the desktop mark only for a finished install: after a failure or a stop they
  // would point at a launcher that is not there, and the mark would keep a later
  // successful run from making the desktop link.
  const auto impl = Engine();
  const bool completed = impl && impl->state() == InstallState::kComplete && GetErrorCode() == kInstallSuccess;
  if (completed && GlobalConfig::GetInstance()->install_action != 1) CreateInstallLinks();
}

void InstallSilent::Exit() {
  InstallWrapper::Exit();
  SignalDone();
}

void InstallSilent::SignalDone() {
  {
    std::lock_guard lock(mutex_);
    exiting_.store(true);
  }
  done_cond_.notify_all();
}

void InstallSilent::HandleProgress(const InstallProgress& progress) {
  switch (progress.state) {
    case InstallState::kComplete:
      ReportCommonAction("complete");
      if (GlobalConfig::GetInstance()->install_config.pullup_type.value_or(1) != 0) LaunchAfterInstall();
      SignalDone();
      break;
    case InstallState::kError:
    case InstallState::kCancelled: {
      ReportParams params;
      ReportError(params);
      SignalDone();
      break;
    }
    default:
      break;
  }
}
