#include "report/report.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/http_request.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "common/text_encoding.h"
#include "config/global_config.h"
#include "config/install_state.h"
#include "marlet_sdk/src/report/transport/transport_mgr.h"

void FillMarletConfig(MarletConfig& config) {
  const auto& paths = ProductPaths::GetInstance();
  config.app_key = kReportAppKey;
  config.debug =
      ReadRegistryQword(Hive::kLocalMachine, paths.GetRegistryKey(0), L"DEV_enable_marlet_debug", 0) == 1;
  config.db_dir = WideToUtf8(paths.GetAppDataDir(kAppDataDb));
}

void FillCommonReportParams(ReportParams& p) {
  const auto* g = GlobalConfig::GetInstance();
  const auto& c = g->install_config;
  p["appid"] = c.app_id.value_or("");
  p["apptype"] = std::to_string(static_cast<uint32_t>(c.app_type.value_or(0)));
  p["channel_id"] = std::to_string(static_cast<uint64_t>(c.channel_id.value_or(2000)));
  p["build_id"] = std::to_string(static_cast<uint64_t>(c.build_id.value_or(0)));
  p["installer_version"] = c.version.value_or("1.0.0.0");
  p["from_source"] = g->report_data;
  p["new_install"] = IsInstalled() ? "0" : "1";
  p["exp_id"] = g->exp_id;
  p["sdk_product"] = g->sdk_product;
  p["engine_type"] = std::to_string(static_cast<uint32_t>(g->engine_type));
  p["brand_code"] = "0";
}

void ReportWebRequests() {
  SetRequestMonitor([](const std::string& event, const MonitorParams& params) {
    velmoro_report::Reporter::GetInstance().Report(event, params);
  });
}

void ReportError(ReportParams& p) {
  const auto* g = GlobalConfig::GetInstance();
  p["page_id"] = g->install_ui == 1 ? "popup_sdk_install" : "popup_install";
  p["card_id"] = "installing_card";
  {
    // The install thread or the front-end's exit may be writing them.
    std::lock_guard lock(GlobalConfig::ErrorFieldsMutex());
    p["current_component"] = g->current_component;
    p["error_code"] = std::to_string(g->error_code.load());
    p["detail_code_0"] = std::to_string(g->detail_code_0);
    p["detail_code_1"] = std::to_string(g->detail_code_1);
    p["detail_code_2"] = std::to_string(g->detail_code_2);
    p["detail_code_3"] = std::to_string(g->detail_code_3);
    p["error_message"] = g->error_message;
    p["error_message_1"] = g->error_message_1;
    p["error_message_2"] = g->error_message_2;
    p["duration_time"] = std::to_string(g->duration / 10000);
  }
  // The caller's map holds what is sent, so it is filled here; only the sending waits its
  // turn behind the events handed in before.
  FillCommonReportParams(p);
  velmoro_report::Reporter::GetInstance().Report("pexo_error", p);
}

void ReportSelfUpdate(int update_step, bool result) {
  ReportWithCommonParams("installer_update",
                              {{"update_step", std::to_string(update_step)}, {"result", result ? "1" : "0"}});
}

void ReportLaunchStore(bool delivered, const std::string& command) {
  ReportWithCommonParams("installer_launch_store", {{"result", delivered ? "1" : "0"}, {"protocol", command}});
}

void ReportWithCommonParams(const std::string& event, ReportParams params) {
  // The configuration is read here: the front-end and the engine change it as they run, so
  // the report thread must not. What costs (the SDK's machine readings) happens there.
  FillCommonReportParams(params);
  velmoro_report::Reporter::GetInstance().Report(event, params);
}

namespace {

void ReportStageResult(const char* event, const char* result) {
  ReportWithCommonParams(
      event, {{"error_code", std::to_string(GlobalConfig::GetInstance()->error_code.load())}, {"result", result}});
}

const char* StageEvent(int install_state) {
  return install_state >= 2 && install_state <= 4 ? "installer_download_complete" : "installer_install_complete";
}

}  // namespace

void ReportDownloadComplete() { ReportStageResult("installer_download_complete", "0"); }

void ReportInstallComplete() { ReportStageResult("installer_install_complete", "0"); }

void ReportInstallFailed(int install_state) { ReportStageResult(StageEvent(install_state), "-1"); }

void ReportInstallCancelled(int install_state) { ReportStageResult(StageEvent(install_state), "-2"); }

void ReportEngineInstallFailed(const std::string& message) {
  ReportParams p;
  FillCommonReportParams(p);
  // The message is the event's own, over a common parameter of the same name.
  p["msg"] = message;
  velmoro_report::Reporter::GetInstance().Report("engine_install_failed", p);
}

namespace velmoro_report {

namespace {

// A process that ends without the shutdown's stop gives the report thread this long.
constexpr auto kExitDrain = std::chrono::seconds(1);

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ReportWorker::ReportWorker(std::function<void(const QueuedEvent&)> deliver)
    : deliver_(std::move(deliver)), thread_([this] { Run(); }) {}

ReportWorker::~ReportWorker() {
  if (thread_.joinable()) StopBy(std::chrono::steady_clock::time_point::max());
}

void ReportWorker::Push(QueuedEvent event) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(event));
  }
  wake_.notify_one();
}

std::vector<QueuedEvent> ReportWorker::StopBy(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    deadline_ = deadline;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  std::vector<QueuedEvent> left(std::make_move_iterator(tasks_.begin()), std::make_move_iterator(tasks_.end()));
  tasks_.clear();
  return left;
}

void ReportWorker::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    // One event at most past the deadline: each is bounded, the queue is not.
    if (stop_ && std::chrono::steady_clock::now() >= deadline_) return;
    QueuedEvent next = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    deliver_(next);
    next = {};  // the copies go before the lock is taken again
    lock.lock();
  }
}

Reporter::Reporter() {
  const char* record = std::getenv("VELMORO_REPORT_RECORD");
  recording_ = record && std::strcmp(record, "1") == 0;
}

Reporter& Reporter::GetInstance() {
  // Never destroyed: threads may report while the process ends.
  static Reporter* reporter = new Reporter();
  return *reporter;
}

void Reporter::Init(const MarletConfig& config, const ReportParams& static_params, const ParamGetters& getters) {
  Sdk sdk;
  {
    std::lock_guard lock(mu_);
    sdk = sdk_;
  }
  static_params_ = static_params;
  getters_ = getters;
  if (sdk.init) {
    sdk.init(config, static_params_, getters_);
  } else {
    MarletClient::InitSDK(config);
    MarletClient::set_common_params(static_params_);
    MarletClient::set_common_param_getters(getters_);
    // The SDK's own log is off outside debug mode: a run without a store says so here,
    // or the exit's count of lost events would be the first sign of it.
    const std::string store_error = TransportMgr::GetInstance().TakeStoreOpenError();
    if (!store_error.empty())
      LOG_WRITE("report: the event store could not be opened: {}; events are sent from memory and the store "
                "is tried again, what is neither sent nor stored by the exit is lost",
                store_error);
  }
  auto worker = std::make_unique<ReportWorker>([this](const QueuedEvent& e) { Deliver(e.event, e.params); });
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    // What waited for the SDK goes first, ahead of anything reported from now on.
    for (auto& item : held_) worker->Push(std::move(item));
    held_.clear();
    dropped = std::exchange(dropped_, 0);
    initialized_ = true;
    worker.swap(worker_);
  }
  // A process that ends without the shutdown (tests, early exits) still ends the thread
  // before the objects its events read are destroyed; registered after the SDK's
  // transport was made, so it runs before the transport's own end and what it keeps is
  // stored.
  static std::once_flag at_exit;
  std::call_once(at_exit, [] {
    std::atexit([] { GetInstance().StopBy(std::chrono::steady_clock::now() + kExitDrain); });
  });
  if (dropped) LOG_WRITE("report: {} events before start-up were dropped", dropped);
  // The worker replaced (if any) still delivers its queue as it goes.
  worker.reset();
}

void Reporter::Deliver(const std::string& event, const ReportParams& params) {
  std::function<void(const std::string&, const ReportParams&)> report;
  {
    std::lock_guard lock(mu_);
    report = sdk_.report;
  }
  if (report) {
    report(event, params);
  } else {
    MarletClient::Report(event, params, Marlet::RequestPriority{});
  }
}

size_t Reporter::Keep(std::vector<QueuedEvent> events) {
  Sdk sdk;
  {
    std::lock_guard lock(mu_);
    sdk = sdk_;
  }
  if (sdk.keep) return sdk.keep(events);
  if (sdk.report) return 0;  // a test's stand-in without a store
  std::vector<Marlet::KeptEvent> kept;
  kept.reserve(events.size());
  for (auto& e : events) kept.push_back({std::move(e.event), std::move(e.params), e.handed_in_ms});
  return MarletClient::Keep(std::move(kept));
}

void Reporter::Report(const std::string& event, const ReportParams& params) {
  QueuedEvent item{event, params, NowMs()};  // the copies are made before the lock
  std::unique_lock lock(mu_);
  if (recording_) {
    sent_.emplace_back(event, params);
    // Tests that run the executable read its reports back from the log, in the order
    // handed in.
    LOG_WRITE("report {}: {}", event, nlohmann::json(params).dump());
  }
  if (!initialized_) {
    if (held_.size() < kHeldLimit) {
      held_.push_back(std::move(item));
    } else {
      ++dropped_;
    }
    return;
  }
  if (worker_) {
    // Queued while the slot is locked, so a worker being taken out still has it.
    worker_->Push(std::move(item));
    return;
  }
  if (stopping_) {
    // Behind what the stop delivers or keeps, never ahead of it.
    late_.push_back(std::move(item));
    return;
  }
  lock.unlock();
  Deliver(event, params);
}

size_t Reporter::StopBy(std::chrono::steady_clock::time_point deadline) {
  std::unique_ptr<ReportWorker> worker;
  {
    std::lock_guard lock(mu_);
    if (!worker_) return 0;
    worker = std::move(worker_);
    stopping_ = true;
  }
  std::vector<QueuedEvent> left = worker->StopBy(deadline);
  worker.reset();
  size_t kept = 0;
  for (;;) {
    if (!left.empty()) {
      if (std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : left) Deliver(e.event, e.params);
      } else {
        kept += Keep(std::move(left));
      }
    }
    std::lock_guard lock(mu_);
    left = std::exchange(late_, {});
    if (left.empty()) {
      stopping_ = false;
      break;
    }
  }
  // Written once the rows exist: a kill before this line leaves no claim of events kept.
  // Those the store did not take here are the transport's to save or count as lost at its
  // stop, in its one line.
  if (kept) LOG_WRITE("report: {} event(s) not sent by shutdown, kept for a later run", kept);
  return kept;
}

std::unique_ptr<ReportWorker> Reporter::TakeWorker() {
  std::lock_guard lock(mu_);
  return std::move(worker_);
}

void Reporter::SetSdkForTesting(Sdk sdk) {
  std::lock_guard lock(mu_);
  sdk_ = std::move(sdk);
}

void Reporter::ResetForTesting() {
  TakeWorker().reset();
  std::lock_guard lock(mu_);
  initialized_ = false;
  stopping_ = false;
  late_.clear();
  held_.clear();
  dropped_ = 0;
  sent_.clear();
}

std::vector<std::pair<std::string, ReportParams>> Reporter::Sent() {
  std::lock_guard lock(mu_);
  return sent_;
}

void Reporter::RecordForTesting(bool on) { recording_ = on; }

}  // namespace velmoro_report
