// The installer's event reports.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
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
// "pexo_error"; `params` holds what is sent afterwards. Sent in turn with every other event.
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
// common parameters are read on the caller's thread (the front-end and the engine change
// them as they run); the SDK's readings and the packing happen on the report thread, after
// every event handed in before; the caller never waits.
void ReportWithCommonParams(const std::string& event, ReportParams params = {});

namespace velmoro_report {

using ParamGetters = std::map<std::string, std::function<std::string()>>;

// One event handed to the Reporter, as it waits on the report thread.
struct QueuedEvent {
  std::string event;
  ReportParams params;
  int64_t handed_in_ms = 0;  // milliseconds since 1970
};

// The report thread: delivers queued events one at a time, in the order queued. Its
// destructor delivers what is still queued, then joins; an idle worker ends at once.
class ReportWorker {
 public:
  explicit ReportWorker(std::function<void(const QueuedEvent&)> deliver);
  ~ReportWorker();
  ReportWorker(const ReportWorker&) = delete;
  ReportWorker& operator=(const ReportWorker&) = delete;

  void Push(QueuedEvent event);
  // Delivers what is queued until `deadline`, then ends the thread; returns the events
  // not delivered by then, in order.
  std::vector<QueuedEvent> StopBy(std::chrono::steady_clock::time_point deadline);

 private:
  void Run();

  const std::function<void(const QueuedEvent&)> deliver_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<QueuedEvent> tasks_;  // guarded by mu_
  bool stop_ = false;              // guarded by mu_
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();  // guarded by mu_
  std::thread thread_;
};

// Hands every event of the process to the report SDK on one report thread, in the order
// handed in from all threads: the caller never waits for the SDK's machine readings and
// packing, and the SDK numbers the events ("seq") in that order. Events reported before
// Init are held (in order, at most kHeldLimit) and queued by Init, so none reaches the
// SDK before it is initialised. Once the thread was stopped, events are delivered on the
// caller's thread.
class Reporter {
 public:
  static constexpr size_t kHeldLimit = 1000;

  static Reporter& GetInstance();
  void Init(const MarletConfig& config, const ReportParams& static_params, const ParamGetters& getters);
  void Report(const std::string& event, const ReportParams& params);
  // Ends the report thread by `deadline`: what it has not delivered by then is kept in
  // the SDK's store for a later run; one log line, written once they are stored, says how
  // many are (those the store did not take are the transport's to save or count at its
  // stop). Every Report that saw the thread has queued by then; later ones are delivered
  // directly. Returns the number stored.
  size_t StopBy(std::chrono::steady_clock::time_point deadline);
  // Empties the worker slot as StopBy does; the caller's destruction of the worker
  // delivers everything queued.
  std::unique_ptr<ReportWorker> TakeWorker();

  // Tests: replaces the SDK calls (initialisation, delivery of one event, and the events
  // kept at a stop, which returns how many it stored).
  struct Sdk {
    std::function<void(const MarletConfig&, const ReportParams&, const ParamGetters&)> init;
    std::function<void(const std::string&, const ReportParams&)> report;
    std::function<size_t(const std::vector<QueuedEvent>&)> keep;
  };
  void SetSdkForTesting(Sdk sdk);
  // Tests: back to the state of a new process (stops the worker first).
  void ResetForTesting();
  // Every event reported in this process, in the order handed in, when recording is on:
  // in processes started with VELMORO_REPORT_RECORD=1 (test binaries set it) or after
  // RecordForTesting. While on, each event is also written to the installer log as one
  // JSON line as it is handed in.
  std::vector<std::pair<std::string, ReportParams>> Sent();
  void RecordForTesting(bool on);

 private:
  Reporter();
  void Deliver(const std::string& event, const ReportParams& params);
  size_t Keep(std::vector<QueuedEvent> events);

  ReportParams static_params_;
  ParamGetters getters_;
  std::mutex mu_;  // guards worker_, initialized_, held_, dropped_, sdk_, the record
  std::unique_ptr<ReportWorker> worker_;
  bool initialized_ = false;
  // Between taking the worker out and the end of its stop: later events wait in `late_`.
  bool stopping_ = false;
  std::vector<QueuedEvent> late_;
  std::vector<QueuedEvent> held_;
  size_t dropped_ = 0;
  Sdk sdk_;
  std::atomic<bool> recording_{false};
  std::vector<std::pair<std::string, ReportParams>> sent_;
};

}  // namespace velmoro_report

// The installer's report app key (16 upper-case letters and digits).
inline constexpr char kReportAppKey[] = "VLM25K7QX3RPT9WE";
// The SDK configuration of this installer; `debug` from DEV_enable_marlet_debug (exactly 1).
void FillMarletConfig(MarletConfig& config);
