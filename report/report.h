// The installer's event reports.
#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "marlet_sdk/src/report/client/marlet_client.h"

using ReportParams = std::map<std::string, std::string>;

void FillCommonReportParams(ReportParams& params);
// Sends the web helpers' "cgi_monitor" events to the Reporter; the report set-up calls it.
void ReportWebRequests();
// "pexo_error"; `params` holds what is sent afterwards. Sent in turn with the events of
// ReportWithCommonParams.
void ReportError(ReportParams& params);
void ReportSelfUpdate(int update_step, bool result);
// The outcome of the download and of the install stage; a failed or cancelled run
// reports the stage its state was in (2 to 4 the download, else the install).
void ReportDownloadComplete();
void ReportInstallComplete();
void ReportInstallFailed(int install_state);
void ReportInstallCancelled(int install_state);
void ReportEngineInstallFailed(const std::string& message);
// "installer_launch_store": whether the store command was delivered, and the command.
void ReportLaunchStore(bool delivered, const std::string& command);
// An event whose only parameters besides `params` are the common ones ("installer_download_start",
// "installer_install_start", "engine_install", "engine_installed", "common_action"). The
// report thread adds the common parameters (slow to gather: files, the registry, the
// system) and reports it after every event handed in before; the caller never waits.
// Every event of this file with the common parameters goes this way.
void ReportWithCommonParams(const std::string& event, ReportParams params = {});

namespace velmoro_report {

using ParamGetters = std::map<std::string, std::function<std::string()>>;

// The report queue's worker: runs queued deliveries in order on its own thread. Its
// destructor delivers what is still queued, then joins; an idle worker ends at once.
class ReportWorker {
 public:
  ReportWorker();
  ~ReportWorker();
  ReportWorker(const ReportWorker&) = delete;
  ReportWorker& operator=(const ReportWorker&) = delete;

  void Push(std::function<void()> task);
  // Returns once every task pushed before has run.
  void Flush();

 private:
  void Run();

  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::mutex mu_;
  std::atomic<bool> wake_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Hands every event of the process to the report SDK: on the worker, in order, until the
// worker delivered its first event; from then on directly on the reporting thread. Events
// reported before Init are held (in order, at most kHeldLimit) and queued by Init, so none
// reaches the SDK before it is initialised.
class Reporter {
 public:
  static constexpr size_t kHeldLimit = 1000;

  static Reporter& GetInstance();
  void Init(const MarletConfig& config, const ReportParams& static_params, const ParamGetters& getters);
  void Report(const std::string& event, const ReportParams& params);
  // Reports an event whose parameters the caller built, on the report thread (where the
  // SDK reads the machine): in the order handed in, from every thread. Once the worker was
  // taken, it is reported on the caller's thread.
  void ReportBuilt(const std::string& event, ReportParams params);
  // Empties the worker slot (every Report that saw the worker has queued by then); later
  // reports go straight to the report SDK. What was handed to ReportBuilt before is
  // reported first, and the report thread has ended on return.
  std::unique_ptr<ReportWorker> TakeWorker();

  // Tests: replaces the SDK calls (initialisation and delivery of one event).
  struct Sdk {
    std::function<void(const MarletConfig&, const ReportParams&, const ParamGetters&)> init;
    std::function<void(const std::string&, const ReportParams&)> report;
  };
  void SetSdkForTesting(Sdk sdk);
  // Tests: back to the state of a new process (stops the worker first).
  void ResetForTesting();
  // Every event reported in this process, in order, when recording is on: in processes
  // started with VELMORO_REPORT_RECORD=1 (test binaries set it) or after RecordForTesting.
  // Events handed to ReportBuilt before the call are among them.
  // While on, each event is also written to the installer log as one JSON line.
  std::vector<std::pair<std::string, ReportParams>> Sent();
  void RecordForTesting(bool on);

 private:
  Reporter();
  void Deliver(const std::string& event, const ReportParams& params);
  // Reports what ReportBuilt queued and ends its thread; later events are reported inline.
  void EndBuilder();
  std::function<void()> MakeTask(const std::string& event, const ReportParams& params);

  ReportParams static_params_;
  ParamGetters getters_;
  std::atomic<bool> direct_{false};
  std::mutex mu_;  // guards worker_, initialized_, held_, dropped_, sdk_, the record
  std::unique_ptr<ReportWorker> worker_;
  bool initialized_ = false;
  std::vector<std::pair<std::string, ReportParams>> held_;
  size_t dropped_ = 0;
  Sdk sdk_;
  std::atomic<bool> recording_{false};
  std::vector<std::pair<std::string, ReportParams>> sent_;
  std::mutex builder_mu_;  // guards builder_, builder_ended_; taken before mu_, never inside it
  std::unique_ptr<ReportWorker> builder_;
  bool builder_ended_ = false;
};

}  // namespace velmoro_report

// The installer's report app key (16 upper-case letters and digits).
inline constexpr char kReportAppKey[] = "VLM25K7QX3RPT9WE";
// The SDK configuration of this installer; `debug` from DEV_enable_marlet_debug (exactly 1).
void FillMarletConfig(MarletConfig& config);
