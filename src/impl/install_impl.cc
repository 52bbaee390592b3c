/*
 * Drives an install run's phases and reporting. Each Notify step stores its phase in state_, tells
 * the SDK client through SendAppStatus, sends a report event and hands progress to the front-end
 * through a weak pointer. The final states (complete, error, cancelled) are stored under
 * state_mutex_ and announced on state_cond_, and StorePhase never overwrites them. Stop, Pause and
 * Resume first set pause_state_ under control_mutex_ and then act on the current download engine,
 * which Install keeps behind its own mutex. Install also sets up libcurl for the process when it
 * is the first engine to claim it.
 */
#include "src/impl/install_impl.h"

#include <curl/curl.h>

#include <cstdio>

#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "common/service_hosts.h"
#include "common/text_encoding.h"
#include "report/report.h"
#include "config/global_config.h"
#include "src/impl/shortcuts.h"

namespace {

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Obrisk\\Velmoro";
constexpr wchar_t kBrandName[] = L"ObriskLumo";
constexpr int64_t kProgressInterval = 5'000'000;  // 500 ms in 100-ns units

}  // namespace

// --- InstallImpl ---

InstallImpl::InstallImpl(std::weak_ptr<IInstallNotify> notify, EngineServices services)
    : notify_(std::move(notify)), services_(std::move(services)) {
  unzip_tool_path_ = GetProductTempDir(kTempDirInstallResources) + L"\\7za.dll";
  // A default clock, so Now() always has a function to call; tests can pass their own.
  if (!services_.now) services_.now = SystemFileTime;
  // Both hooks are optional and a missing one counts as false; each is asked once, before the run
  // changes anything.
  installed_before_ = services_.is_installed && services_.is_installed();
  reinstall_ = services_.is_reinstall && services_.is_reinstall();
}

InstallImpl::~InstallImpl() = default;

bool InstallImpl::WaitForFinalState(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_mutex_);
  // The predicate is checked before any sleep and after each wakeup, so a final state stored
  // earlier returns true at once; false only when the timeout passes first.
  return state_cond_.wait_for(lock, timeout, [this] { return IsFinalState(state_.load()); });
}

void InstallImpl::DeliverProgress(const InstallProgress& progress) {
  // A front-end that is already gone makes this a no-op; the locked shared_ptr keeps it alive for
  // the call.
  if (auto sink = notify_.lock()) sink->OnProgress(progress);
}

void InstallImpl::DeliverState(InstallState s) {
  InstallProgress progress;
  progress.state = s;
  DeliverProgress(progress);
}

void InstallImpl::SetFinalState(InstallState s) {
  {
    std::lock_guard lock(state_mutex_);
    // Storing under the mutex means a waiter cannot test the predicate between the store and the
    // notify and then sleep through the notify.
    state_.store(s);
  }
  state_cond_.notify_all();
}

namespace {
// A run that has ended stays ended: a late progress report cannot take it back.
bool StorePhase(std::atomic<InstallState>& state, InstallState s) {
  InstallState current = state.load();
  // On failure compare_exchange_weak reloads current, so the loop retries with the latest state
  // and gives up once another thread has stored a final one; the result tells whether s was
  // stored.
  while (!IsFinalState(current)) {
    if (state.compare_exchange_weak(current, s)) return true;
  }
  return false;
}
}  // namespace

void InstallImpl::SendAppStatus(const char* status, float percent, const std::string& completed_length,
                                const std::string& total_length) {
  if (!services_.app_status) return;
  const auto* g = GlobalConfig::GetInstance();
  services_.app_status->NotifyAppStatus(status, g->install_action == 1, g->sdk_product,
                                        g->install_config.app_id.value_or(""), g->rid, percent, completed_length,
                                        total_length);
}

void InstallImpl::NotifyStart() {
  LOG_WRITE("NotifyStart");
  StorePhase(state_, InstallState::kStarted);
  {
    std::lock_guard lock(ErrorFieldsMutex());
    // When the error fields are frozen, start_time keeps its recorded value; the check and the
    // write share the mutex that BadExit and NotifyComplete take.
    if (!ErrorFieldsFrozen()) GlobalConfig::GetInstance()->start_time = Now();
  }
  if (GlobalConfig::GetInstance()->show_install_tips && services_.toaster) {
    services_.toaster->ShowToast(std::wstring(kBrandName) + L"开始下载",
                                 std::wstring(kBrandName) + L"将为您在电脑上启动手机软件，请稍候");
  }
  DeliverState(InstallState::kStarted);
}

void InstallImpl::NotifyInstallStart() {
  // Before anything of the installation is written: a run killed after its registration
  // and before its front-end made the links leaves this mark for the next run. A repair
  // makes its links before it registers.
  if (!reinstall_) MarkInstallLinksDue();
  LOG_WRITE("NotifyInstallStart");
  StorePhase(state_, InstallState::kInstallStart);
  SendAppStatus("BeginInstall");
  ReportWithCommonParams("installer_install_start");
  DeliverState(InstallState::kInstallStart);
}

void InstallImpl::NotifyInstalling(uint64_t index, ComponentType type) {
  LOG_WRITE("NotifyInstalling");
  StorePhase(state_, InstallState::kInstalling);
  SendAppStatus("Installing");
  if (type == kComponentEngine) ReportWithCommonParams("engine_install");
  const uint64_t count = components_.size();
  InstallProgress progress;
  progress.state = InstallState::kInstalling;
  progress.component_type = type;
  // index is zero-based: the third of four components gives (2 + 1) / 4 * 100 = 75; an empty list
  // reports 100 instead of dividing by zero.
  progress.percent = count ? static_cast<double>(index + 1) / static_cast<double>(count) * 100.0 : 100.0;
  progress.component_count = count;
  DeliverProgress(progress);
}

void InstallImpl::NotifyInstallEnd() {
  LOG_WRITE("NotifyInstallEnd");
  StorePhase(state_, InstallState::kInstallEnd);
  SendAppStatus("Installed");
  ReportInstallComplete();
  DeliverState(InstallState::kInstallEnd);
}

void InstallImpl::NotifyComplete() {
  LOG_WRITE("NotifyComplete");
  {
    std::lock_guard lock(ErrorFieldsMutex());
    auto* g = GlobalConfig::GetInstance();
    // Duration is in the clock's units (100-ns file time with the default clock), measured from
    // the start_time recorded by NotifyStart.
    if (!ErrorFieldsFrozen()) g->duration = Now() - g->start_time;
  }
  SetFinalState(InstallState::kComplete);
  DeliverState(InstallState::kComplete);
}

void InstallImpl::NotifyError() {
  LOG_WRITE("NotifyError");
  // The phase is read before SetFinalState overwrites it, so the status and the failure report
  // name the phase the run ended in.
  const InstallState before = state_.load();
  // Uses the enum's numeric order: a failure before kInstallStart sends "error", one from
  // kInstallStart on sends "InstallError".
  SendAppStatus(static_cast<int32_t>(before) < static_cast<int32_t>(InstallState::kInstallStart) ? "error"
                                                                                                 : "InstallError");
  ReportInstallFailed(static_cast<int>(before));
  SetFinalState(InstallState::kError);
  DeliverState(InstallState::kError);
}

void InstallImpl::NotifyCancel() {
  LOG_WRITE("NotifyCancel");
  const InstallState before = state_.load();
  SendAppStatus("removed");
  // As in NotifyError, the report carries the phase read before the cancel state is stored.
  ReportInstallCancelled(static_cast<int>(before));
  SetFinalState(InstallState::kCancelled);
  DeliverState(InstallState::kCancelled);
}

int InstallImpl::BadExit(std::string_view message, int32_t code_if_unset) {
  LOG_WRITE("{}", message);
  // A repair keeps its keys. Otherwise only what this run wrote goes: keys and values that
  // were there before (an installation whose uninstall entry went missing) stay as they were.
  const bool rolled_back = !reinstall_ && services_.roll_back_product_keys && services_.roll_back_product_keys();
  // When the rollback hook is absent or returns false and the product was not installed before,
  // the whole product tree is deleted from both hives instead.
  if (!reinstall_ && !rolled_back && !installed_before_) {
    DeleteRegistryTree(Hive::kLocalMachine, kProductKey);
    DeleteRegistryTree(Hive::kCurrentUser, kProductKey);
  }
  int32_t code = 0;
  {
    std::lock_guard lock(ErrorFieldsMutex());
    auto* g = GlobalConfig::GetInstance();
    if (!ErrorFieldsFrozen()) {
      // Example: no code recorded and code_if_unset left at 0 (success) records
      // kClientUpdateUnusable, so a failed run never returns 0.
      if (g->error_code == kInstallSuccess) g->error_code = code_if_unset != kInstallSuccess ? code_if_unset
                                                                                            : kClientUpdateUnusable;
      g->duration = Now() - g->start_time;
    }
    // The code is read even when the fields are frozen, so the return value always matches what
    // GlobalConfig holds.
    code = g->error_code;
  }
  if (code != kInstallCancelled) {
    // Whoever started the run sees why it failed without opening the log.
    const ErrorFields f = ReadErrorFields();
    std::string why = fmt::format("VelmoroInstaller: {}, exit code {}", message, code);
    // Here detail_code_1 is handed to curl_easy_strerror as a CURLcode, so the line carries
    // libcurl's own text for it.
    if (code == kClientUpdateRequestFailed)
      why += fmt::format(" (no component list from {}: http code {}, error code {}: {})",
                         ServiceUrl(WebService::kClientUpdate, "/v3/zozode_client_update"), f.detail_code_0,
                         f.detail_code_1, curl_easy_strerror(static_cast<CURLcode>(f.detail_code_1)));
    why += "; log: " + WideToUtf8(Logger::GetInstance().path()) + "\n";
    std::fputs(why.c_str(), stderr);
  }
  // The cancel code ends the run as cancelled; every other code ends it as an error.
  if (code == kInstallCancelled) {
    NotifyCancel();
  } else {
    NotifyError();
  }
  return code;
}

void InstallImpl::RequestStop() {
  {
    std::lock_guard lock(control_mutex_);
    // A stop is stored whatever the current state and wakes WaitWhilePaused, which then returns
    // false.
    pause_state_.store(kStopped);
  }
  control_cond_.notify_all();
}

bool InstallImpl::RequestPause() {
  std::lock_guard lock(control_mutex_);
  // A stop is final, so a pause after it is refused and leaves kStopped in place.
  if (pause_state_.load() == kStopped) return false;
  pause_state_.store(kPaused);
  return true;
}

bool InstallImpl::RequestResume() {
  {
    std::lock_guard lock(control_mutex_);
    if (pause_state_.load() == kStopped) return false;
    pause_state_.store(kRunning);
  }
  control_cond_.notify_all();
  return true;
}

bool InstallImpl::WaitWhilePaused() {
  std::unique_lock lock(control_mutex_);
  // Sleeps until a resume or a stop; returns false only for a stop, so the flow ends instead of
  // downloading the next component.
  control_cond_.wait(lock, [this] { return pause_state_.load() != kPaused; });
  return pause_state_.load() != kStopped;
}

// --- Install ---

namespace {
std::atomic<bool> g_curl_initialised{false};
}  // namespace

Install::Install(std::weak_ptr<IInstallNotify> notify, EngineServices services)
    : InstallImpl(std::move(notify), std::move(services)) {
  // The first engine of the process sets libcurl up and that engine tears it down.
  bool expected = false;
  // compare_exchange_strong lets exactly one engine flip the flag; owns_curl_ is set only when
  // that engine's init succeeded, so only it calls the global cleanup.
  if (g_curl_initialised.compare_exchange_strong(expected, true)) {
    owns_curl_ = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
  }
}

Install::~Install() {
  // The downloader and tessera_ are released before the global libcurl cleanup, so none of them
  // outlives it.
  SetDownloader(nullptr);
  tessera_.reset();
  if (owns_curl_) curl_global_cleanup();
}

void Install::SetDownloader(std::shared_ptr<DownloadControl> downloader) {
  std::lock_guard lock(downloader_mutex_);
  downloader_ = std::move(downloader);
}

std::shared_ptr<DownloadControl> Install::downloader() const {
  std::lock_guard lock(downloader_mutex_);
  return downloader_;
}

void Install::Stop() {
  RequestStop();
  // A copy keeps the download engine alive while it is stopped, without holding the
  // lock while its run winds down.
  const auto d = downloader();
  if (!d || !d->HasTask()) return;
  // An idle task is not stopped but is still waited on, so Stop returns only after the task has
  // ended.
  if (d->TaskState() != DownloadControl::kIdle) d->StopTask();
  d->WaitTaskEnded();
}

void Install::Pause() {
  if (!RequestPause()) return;
  const auto d = downloader();
  if (d && d->HasTask() && d->TaskState() == DownloadControl::kDownloading) {
    d->PauseTask();
    // Only a transfer that is under way is paused and marked for a "paused" status; otherwise only
    // pause_state_ changes and WaitWhilePaused holds the next component.
    pause_notice_pending_.store(true);
  }
}

void Install::Resume() {
  if (!RequestResume()) return;
  const auto d = downloader();
  // Only a task the engine reports as paused is resumed; any other task is left as it is.
  if (d && d->HasTask() && d->TaskState() == DownloadControl::kPaused) d->ResumeTask();
}

void Install::NotifyDownloadStart() {
  StorePhase(state_, InstallState::kDownloadStart);
  SendAppStatus("INIT");
  ReportWithCommonParams("installer_download_start");
}

void Install::NotifyDownloading(double percent, uint64_t size, ComponentType type, std::optional<double> received) {
  // Once the run has reached a final state nothing is sent, so progress arriving after an error or
  // cancel is dropped.
  if (!StorePhase(state_, InstallState::kDownloading)) return;
  const int64_t now = Now();
  int64_t last = last_progress_time_.load();
  // The first call only records its time, so the first report goes out at least 500 ms after the
  // download started.
  if (last == kNever) {
    last_progress_time_.compare_exchange_strong(last, now);
    return;
  }
  if (now - last < kProgressInterval) return;
  // When two threads both see the interval passed, only the one whose exchange succeeds sends; the
  // other's expected value no longer matches.
  if (!last_progress_time_.compare_exchange_strong(last, now)) return;  // another thread sent it

  const double done = static_cast<double>(done_bytes_.load());
  // Example: percent 40, size 1000, 3000 bytes done before, total 10000: shown = 400 + 3000 =
  // 3400, fraction 0.34, progress 34; with received 30, bytes = 300 + 3000 = 3300.
  double shown = percent / 100.0 * static_cast<double>(size) + done;
  // The negated test also catches NaN, which fails every comparison.
  if (!(shown >= 0)) shown = 0;
  double bytes = received.value_or(percent) / 100.0 * static_cast<double>(size) + done;
  if (!(bytes >= 0)) bytes = 0;
  const uint64_t total = total_bytes_.load();
  // Without sizes from the service the current component's own percent is all there is.
  const double fraction = total ? shown / static_cast<double>(total) : percent / 100.0;
  SendAppStatus("active", static_cast<float>(fraction), std::to_string(static_cast<uint64_t>(bytes)),
                std::to_string(total));
  InstallProgress progress;
  progress.state = InstallState::kDownloading;
  progress.component_type = type;
  progress.percent = fraction * 100.0;
  DeliverProgress(progress);
}

void Install::NotifyDownloadComplete() {
  StorePhase(state_, InstallState::kDownloadComplete);
  SendAppStatus("complete");
  ReportDownloadComplete();
}

// Reinstall::Run lives in reinstall.cc.
