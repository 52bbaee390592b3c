// The install engine interface and its two flows. A front-end builds one engine per
// process, calls Run once on its install thread, and Stop, Pause and Resume from any
// other thread, before, during or after the run.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/data/component.h"
#include "src/impl/download_control.h"
#include "src/impl/engine_services.h"
#include "config/install_error.h"
#include "src/impl/oem_table.h"
#include "src/impl/install_notify.h"
#include "tessera/tessera.h"

class InstallImpl {
 public:
  // pause_state values.
  enum : int32_t { kRunning = 0, kPaused = 1, kStopped = 2 };

  explicit InstallImpl(std::weak_ptr<IInstallNotify> notify, EngineServices services = EngineServices::Default());
  virtual ~InstallImpl();
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  // Performs the whole run on the calling thread; 0 on success, else the error code
  // left in GlobalConfig.
  virtual int Run() = 0;
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;

  InstallState state() const { return state_.load(); }
  int32_t pause_state() const { return pause_state_.load(); }
  // The final states (8, 100, 101) are stored under this mutex and announced on the
  // condition, so a front-end can wait for the end of the run holding the mutex.
  std::mutex& state_mutex() { return state_mutex_; }
  std::condition_variable& state_cond() { return state_cond_; }
  // True when the run reached a final state within `timeout`.
  bool WaitForFinalState(std::chrono::milliseconds timeout);

  const std::wstring& unzip_tool_path() const { return unzip_tool_path_; }
  const std::vector<data::Component>& components() const { return components_; }
  // True while the run is in a step a stop cannot cut short, so a stop asked now waits for
  // its end (as the window's close lock holds a quit off): here the whole install stage.
  virtual bool InStepAStopWaitsFor() const {
    const InstallState s = state();
    return s == InstallState::kInstallStart || s == InstallState::kInstalling;
  }

 protected:
  void NotifyStart();
  void NotifyComplete();
  void NotifyError();
  void NotifyCancel();
  void NotifyInstallStart();
  void NotifyInstalling(uint64_t index, ComponentType type);
  void NotifyInstallEnd();

  // The last act of a failed run: logs `message`, rolls back the product keys this run
  // created, records the duration and announces the error or cancel state. A failure
  // never ends with code 0: when no step recorded a code, `code_if_unset` is recorded.
  // Returns the run's error code.
  int BadExit(std::string_view message, int32_t code_if_unset = kClientUpdateUnusable);

  // The control half of Stop, Pause and Resume. A stop is final: a later pause or
  // resume leaves it in place. Pause and Resume return false when the run is stopped.
  void RequestStop();
  bool RequestPause();
  bool RequestResume();
  // Called by the flow before each component download: waits while paused; false when
  // the run has been stopped.
  bool WaitWhilePaused();

  void SendAppStatus(const char* status, float percent = 0, const std::string& completed_length = {},
                     const std::string& total_length = {});
  // Hands `progress` to the front-end when it still exists.
  void DeliverProgress(const InstallProgress& progress);
  void DeliverState(InstallState s);
  void SetFinalState(InstallState s);
  int64_t Now() const { return services_.now(); }

  std::atomic<InstallState> state_{InstallState::kIdle};
  std::atomic<int32_t> pause_state_{kRunning};
  std::mutex control_mutex_;
  std::condition_variable control_cond_;
  std::mutex state_mutex_;
  std::condition_variable state_cond_;
  std::vector<data::Component> components_;
  std::weak_ptr<IInstallNotify> notify_;
  std::wstring unzip_tool_path_;
  EngineServices services_;
  // Whether the product was installed before this run; its keys then survive a failure.
  bool installed_before_ = false;
  bool reinstall_ = false;
};

class TesseraDownload;

// Keeps the components a run needs: the main package always; the engine and the image
// with engine type 1; the mini-program runtime with engine type 2 or client type 4.
// Removes the others in place, keeping the order.
void FilterComponents(std::vector<data::Component>& components, int32_t engine_type, int32_t client_type);

// The stall watchdog's counters are process-wide, kept across components and attempts.
void ResetDownloadWatchdogForTesting();
// Puts the watchdog just before its next action (tests of a stall near the end of the tries).
void SetDownloadWatchdogForTesting(int32_t zero_ticks, int32_t resumes);

// The first install: download, unpack, set up and register the product's components.
class Install : public InstallImpl {
 public:
  explicit Install(std::weak_ptr<IInstallNotify> notify, EngineServices services = EngineServices::Default());
  ~Install() override;

  int Run() override;
  void Stop() override;
  void Pause() override;
  void Resume() override;

  // The download engine of the current download; replaced only between downloads.
  void SetDownloader(std::shared_ptr<DownloadControl> downloader);
  std::shared_ptr<DownloadControl> downloader() const;

  // A "paused" app status is due.
  bool pause_notice_pending() const { return pause_notice_pending_.load(); }
  // The unpack and the other steps end at a stop; a setup program runs to its end.
  bool InStepAStopWaitsFor() const override { return setup_running_.load(); }

  // Replaces every wait of the download stage (between attempts, the stall watchdog's
  // pause, the client-update retries, the wait for a landed file) by `sleep` (ms). Set
  // before Run.
  void SetSleepForTesting(std::function<void(int)> sleep) { sleep_ = std::move(sleep); }
  // Unpacks, sets up and registers the components of the list; 0, or the code of the
  // failure that ended the run. Virtual so flow tests can stand in for the stage.
  virtual int InstallStage();

 protected:
  int DownloadStage();
  // The channel's component list, once per run, filtered by type.
  bool PrepareComponents();
  // The channel's list from the OEM cache (SDK runs) or the update service.
  std::optional<data::ClientUpdateInfo> FetchClientUpdateInfo();
  // An elevated run takes a cached list only when the service still announces each of its
  // components with the same MD5: any process of the user may have written the cache.
  // The cached list while the service announces it (`still_announced` true); the service's
  // list when it no longer does (the cached one is then deleted); empty when the service
  // gave no list (the cached one stays).
  std::optional<data::ClientUpdateInfo> ConfirmCachedList(const data::ClientUpdateInfo& cached, bool* still_announced);
  // The client-update request's stop hook, and its wait between attempts that a stop ends.
  std::function<bool()> StopHook();
  std::function<void(int)> StopAwareSleep();
  // True when every archive is present with its MD5; a wrong one is deleted.
  bool CheckComponentCache();
  // An install-only run's archives were fetched by another process at another time: each
  // must hold the MD5 of the list this run registers. The first that does not (or is
  // missing) records the bad-MD5 code and gives false; nothing is deleted.
  bool VerifyArchivesForInstall();
  // Asks a download-only installer of the same channel to give up its download.
  void AskDownloaderToStop();
  bool Download();
  bool DoDownload(const std::wstring& archive_path, const data::Component& component);
  tessera::Result DownloadWithRetry(const std::wstring& archive_path, const data::Component& component);
  // The zero-speed watchdog, fed one sample a second; true when it restarted the transfer.
  bool SpeedBasedRetryStrategy(int64_t speed, std::atomic<double>& base_percent);
  std::wstring ArchivePath(const data::Component& component) const;
  void Sleep(int ms);
  // The pause between attempts; false when the run was stopped meanwhile.
  bool WaitBetweenAttempts();

  void NotifyDownloadStart();
  // Called on the install thread and the download engine's progress thread; reaches
  // the SDK client and the front-end at most once per 500 ms.
  // `received`: the part of `percent` really received, when `percent` also holds the stall
  // watchdog's allowance; the bytes reported count only what was received.
  void NotifyDownloading(double percent, uint64_t size, ComponentType type,
                         std::optional<double> received = std::nullopt);
  void NotifyDownloadComplete();

  bool SetPreRegistry();
  bool ReleaseUnzipTool();
  bool InstallComps();
  bool SetPostRegistry();
  void SetUninstallInfo();
  void SetAutoStartSwitch();
  bool UnzipComponent(const data::Component& component, const std::wstring& folder);
  bool CheckComponentFiles(const data::Component& component, const std::wstring& folder);
  bool ExecuteSetup(const std::wstring& folder);

  std::atomic<uint64_t> total_bytes_{0};
  std::atomic<uint64_t> done_bytes_{0};
  bool from_oem_cache_ = false;
  std::atomic<bool> pause_notice_pending_{false};
  std::atomic<bool> setup_running_{false};
  // The channel's cached component list; opened with the engine, outlives the downloader.
  oem::OemTable oem_table_;
  std::shared_ptr<TesseraDownload> tessera_;
  std::function<void(int)> sleep_;
  // The download stage took its list from the OEM cache.
  bool list_from_cache_ = false;
  // Whether the last attempt of DownloadWithRetry was ended by the watchdog's restart.
  bool last_attempt_restarted_ = false;
  // Archives whose MD5 the cache check confirmed in this run.
  std::set<std::wstring> verified_archives_;

 private:
  mutable std::mutex downloader_mutex_;
  std::shared_ptr<DownloadControl> downloader_;
  // File time of the last progress sent; kNever until the first call.
  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<int64_t> last_progress_time_{kNever};
  bool owns_curl_ = false;
};

// The repair of an installation whose store UI library is missing. Stop, Pause and
// Resume have no effect on it.
class Reinstall : public InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  int Run() override;
  void Stop() override {}
  void Pause() override {}
  void Resume() override {}
};
