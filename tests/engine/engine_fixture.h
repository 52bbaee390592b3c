// Recording doubles and a scripted engine over the real InstallImpl/Install base.
#pragma once
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "report/report.h"
#include "src/impl/install_impl.h"

namespace engine_test {

struct SentStatus {
  std::string status;
  bool download_only = false;
  std::string sdk_product, app_id, rid;
  float percent = 0;
  std::string completed_length, total_length;
};

class RecordingAppStatus : public AppStatusSender {
 public:
  void NotifyAppStatus(const std::string& status, bool download_only, const std::string& sdk_product,
                       const std::string& app_id, const std::string& rid, float percent,
                       const std::string& completed_length, const std::string& total_length) override;
  std::vector<SentStatus> sent();
  std::vector<std::string> names();
  // Called with each status name as it is sent (on the sender's thread).
  std::function<void(const std::string&)> on_status;

 private:
  std::mutex mu_;
  std::vector<SentStatus> sent_;
};

class RecordingToaster : public Toaster {
 public:
  void ShowToast(const std::wstring& first_line, const std::wstring& second_line) override;
  std::vector<std::pair<std::wstring, std::wstring>> shown();

 private:
  std::mutex mu_;
  std::vector<std::pair<std::wstring, std::wstring>> shown_;
};

class RecordingSink : public IInstallNotify {
 public:
  void OnProgress(const InstallProgress& progress) override;
  std::vector<InstallProgress> received();
  std::vector<int> states();

 private:
  std::mutex mu_;
  std::vector<InstallProgress> received_;
};

// A download engine whose task state the test sets; records what the engine asks.
class FakeDownload : public DownloadControl {
 public:
  bool HasTask() const override { return has_task; }
  State TaskState() const override { return state.load(); }
  void StopTask() override { calls.push_back("stop"); }
  void PauseTask() override { calls.push_back("pause"); }
  void ResumeTask() override { calls.push_back("resume"); }
  void WaitTaskEnded() override { calls.push_back("wait"); }

  bool has_task = true;
  std::atomic<State> state{kIdle};
  std::vector<std::string> calls;
};

// Clock in 100-ns units that only moves when the test moves it.
struct ManualClock {
  std::atomic<int64_t> now{133'000'000'000'000'000};
  void AdvanceMs(int64_t ms) { now += ms * 10'000; }
};

struct Doubles {
  std::shared_ptr<RecordingAppStatus> app_status = std::make_shared<RecordingAppStatus>();
  std::shared_ptr<RecordingToaster> toaster = std::make_shared<RecordingToaster>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  bool installed = false;
  bool reinstall = false;

  EngineServices Services();
};

// The real Install with a scripted flow in place of the download and install stages.
// It follows the phase order of the install action in GlobalConfig, calling the same
// Notify operations a real run calls.
class ScriptedInstall : public Install {
 public:
  using Install::Install;
  using Install::BadExit;
  using Install::NotifyCancel;
  using Install::NotifyComplete;
  using Install::NotifyDownloadComplete;
  using Install::NotifyDownloading;
  using Install::NotifyDownloadStart;
  using Install::NotifyError;
  using Install::NotifyInstallEnd;
  using Install::NotifyInstalling;
  using Install::NotifyInstallStart;
  using Install::NotifyStart;
  using Install::WaitWhilePaused;
  using Install::done_bytes_;

  void SetComponents(std::vector<data::Component> components);
  int Run() override;

  // Advances the clock between progress reports of one component.
  std::shared_ptr<ManualClock> clock;
  // Called right before the flow checks for a pause ahead of each component download.
  std::function<void()> before_component;
  // When set, the flow fails in the given phase with the given code.
  std::function<void()> fail_after_download;
};

// Reports sent since `mark` (an index into Reporter::Sent()).
std::vector<std::pair<std::string, ReportParams>> ReportsSince(size_t mark);
size_t ReportMark();

}  // namespace engine_test
