#include "src/wrapper/install_wrapper.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "common/logger.h"
#include "common/process_util.h"
#include "env/graphic_info.h"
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

// Any peer of the user may send well-formed commands as often as it likes; they all act, but
// the log takes the first lines and then one count a minute, as for refused packets.
struct CtrlLogBound {
  static constexpr uint64_t kFirstLines = 10;
  static constexpr std::chrono::seconds kSummaryPeriod{60};
  std::mutex mu;
  uint64_t written = 0;
  uint64_t counted = 0;
  std::chrono::steady_clock::time_point counting_since{};

  // True when this command's line is written; `summary` receives a count that is due.
  bool Admit(uint64_t* summary) {
    std::lock_guard lock(mu);
    *summary = 0;
    if (written < kFirstLines) {
      ++written;
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (counted == 0) counting_since = now;
    ++counted;
    if (now - counting_since >= kSummaryPeriod) *summary = std::exchange(counted, 0);
    return false;
  }
  uint64_t TakeCount() {
    std::lock_guard lock(mu);
    return std::exchange(counted, 0);
  }
};

CtrlLogBound& CtrlLog() {
  static auto* bound = new CtrlLogBound;  // handler threads may still log at exit
  return *bound;
}

void ReportCommonAction(const char* state) {
  ReportWithCommonParams("common_action", {{"state", state}});
}

}  // namespace

void FlushUserCtrlCount() {
  if (const uint64_t more = CtrlLog().TakeCount()) {
    LOG_WRITE("[user-ctrl] {} more commands, not logged one by one", more);
  }
}

InstallWrapper::~InstallWrapper() {
  UninitIpc();
  FlushUserCtrlCount();
  if (install_thread_.joinable()) {
    if (install_thread_.get_id() == std::this_thread::get_id()) {
      install_thread_.detach();
    } else {
      install_thread_.join();
    }
  }
}

void InstallWrapper::SetEngine(std::unique_ptr<InstallImpl> engine) {
  std::shared_ptr<InstallImpl> old, now;
  std::optional<int32_t> pace;
  bool stop = false;
  {
    std::lock_guard lock(impl_mutex_);
    old = std::exchange(impl_, std::move(engine));
    now = impl_;
    if (now) {
      pace = std::exchange(kept_pace_, std::nullopt);
      stop = std::exchange(kept_stop_, false);
    }
  }
  if (pace)
    LOG_WRITE("[user-ctrl] the {} that came before the engine applies now",
              *pace == InstallCtrl::kPause ? "pause" : "resume");
  if (pace && *pace == InstallCtrl::kPause) now->Pause();
  if (pace && *pace == InstallCtrl::kResume) now->Resume();
  if (stop) {
    LOG_WRITE("[user-ctrl] the stop that came before the engine applies now");
    Exit();
  }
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
  if (ctrl.app_id.value_or("") != config->install_config.app_id.value_or("")) return;
  if (ctrl.source.value_or("") != config->sdk_product) return;
  const char* name = nullptr;
  switch (ctrl.code) {
    case InstallCtrl::kResume:
      name = "resume";
      break;
    case InstallCtrl::kPause:
      name = "pause";
      break;
    case InstallCtrl::kStop:
      name = "stop";
      break;
    default:
      return;
  }
  // Logged before it acts: the exit may close the log. The command that ends the run is
  // its cause, logged whatever the bound has taken; later stops change nothing and count.
  const bool ends_run = ctrl.code == InstallCtrl::kStop && !stop_logged_.exchange(true);
  uint64_t more = 0;
  if (ends_run || CtrlLog().Admit(&more)) LOG_WRITE("[user-ctrl] {}", name);
  if (more) LOG_WRITE("[user-ctrl] {} more commands, not logged one by one", more);
  std::shared_ptr<InstallImpl> impl;
  {
    // Under the hand-over's lock: a command is either kept for the engine or meets it.
    std::lock_guard lock(impl_mutex_);
    impl = impl_;
    if (!impl) {
      if (ctrl.code == InstallCtrl::kStop) {
        kept_stop_ = true;
      } else {
        kept_pace_ = ctrl.code;
      }
      return;
    }
  }
  switch (ctrl.code) {
    case InstallCtrl::kResume:
      impl->Resume();
      break;
    case InstallCtrl::kPause:
      impl->Pause();
      break;
    default:
      Exit();
      break;
  }
}

bool InstallWrapper::InstallThreadDetached() { return g_detached.load(); }

void InstallWrapper::ResetExitOnceForTesting() {
  std::lock_guard lock(ExitMutex());
  g_exit_ran = false;
  g_detached = false;
  UnfreezeErrorFieldsForTesting();
  std::lock_guard bound(CtrlLog().mu);
  CtrlLog().written = 0;
  CtrlLog().counted = 0;
}

void InstallWrapper::SetExitWaitForTesting(std::chrono::nanoseconds wait) { g_exit_wait_ns = wait.count(); }

void InstallWrapper::ExitOnce() {
  std::lock_guard lock(ExitMutex());
  if (g_exit_ran) return;
  g_exit_ran = true;
  // Every road that ends the run comes here: an engine waiting on the graphics facts (its
  // update request's environment record) must not hold the exit for a hung driver.
  StopGraphicsDetection();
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
  ClearInstallLinksDue();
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
    // An earlier run registered the product and was ended before it made the links.
    if (GlobalConfig::GetInstance()->install_action != 1 && InstallLinksDue()) {
      LOG_WRITE("the links of an earlier install were not made, making them");
      CreateInstallLinks();
    }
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
