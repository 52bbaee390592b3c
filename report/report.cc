#include "report/report.h"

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
  // The caller's map holds what is sent, so it is built here; only the sending waits its
  // turn behind the events handed in before.
  FillCommonReportParams(p);
  velmoro_report::Reporter::GetInstance().ReportBuilt("pexo_error", p);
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
  velmoro_report::Reporter::GetInstance().ReportBuilt(event, std::move(params));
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
  velmoro_report::Reporter::GetInstance().ReportBuilt("engine_install_failed", std::move(p));
}

namespace velmoro_report {

ReportWorker::ReportWorker() : thread_([this] { Run(); }) {}

ReportWorker::~ReportWorker() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.store(true);
  wake_.notify_one();
  thread_.join();
}

void ReportWorker::Push(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  wake_.store(true);
  wake_.notify_one();
}

void ReportWorker::Flush() {
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  Push([&] {
    std::lock_guard lock(mu);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return ran; });
}

void ReportWorker::Run() {
  for (;;) {
    wake_.wait(false);
    wake_.exchange(false);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(tasks_);
    }
    for (auto& task : batch) task();
    batch.clear();
    std::lock_guard lock(mu_);
    if (tasks_.empty() && stop_) return;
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
  }
  auto worker = std::make_unique<ReportWorker>();
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    // What waited for the SDK goes first, ahead of anything reported from now on.
    for (auto& [event, params] : held_) worker->Push(MakeTask(event, params));
    held_.clear();
    dropped = std::exchange(dropped_, 0);
    initialized_ = true;
    worker.swap(worker_);
  }
  if (dropped) LOG_WRITE("report: {} events before start-up were dropped", dropped);
  // The worker replaced (if any) still delivers its queue as it goes.
  worker.reset();
}

std::function<void()> Reporter::MakeTask(const std::string& event, const ReportParams& params) {
  return [this, event, params] {
    Deliver(event, params);
    direct_.exchange(true);
  };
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

void Reporter::Report(const std::string& event, const ReportParams& params) {
  if (recording_) {
    {
      std::lock_guard lock(mu_);
      sent_.emplace_back(event, params);
    }
    // Tests that run the executable read its reports back from the log.
    LOG_WRITE("report {}: {}", event, nlohmann::json(params).dump());
  }
  if (!direct_.load()) {
    auto task = MakeTask(event, params);  // the copies are made before the lock
    std::lock_guard lock(mu_);
    if (!initialized_) {
      if (held_.size() < kHeldLimit) {
        held_.emplace_back(event, params);
      } else {
        ++dropped_;
      }
      return;
    }
    if (worker_ && !direct_.load()) {
      // Queued while the slot is locked, so a worker being taken out still delivers it.
      worker_->Push(std::move(task));
      return;
    }
  }
  Deliver(event, params);
}

void Reporter::ReportBuilt(const std::string& event, ReportParams params) {
  {
    std::lock_guard lock(builder_mu_);
    if (!builder_ended_) {
      if (!builder_) {
        builder_ = std::make_unique<ReportWorker>();
        // A process that ends without the stop (tests, early exits) still ends the thread
        // before the objects its events read are destroyed.
        static std::once_flag at_exit;
        std::call_once(at_exit, [] { std::atexit([] { GetInstance().EndBuilder(); }); });
      }
      builder_->Push([this, event, params = std::move(params)] { Report(event, params); });
      return;
    }
  }
  Report(event, params);
}

void Reporter::EndBuilder() {
  std::unique_ptr<ReportWorker> builder;
  {
    std::lock_guard lock(builder_mu_);
    builder = std::move(builder_);
    builder_ended_ = true;
  }
  // Its queue is built and reported (into the worker, or the SDK) as it ends.
  builder.reset();
}

std::unique_ptr<ReportWorker> Reporter::TakeWorker() {
  EndBuilder();
  std::lock_guard lock(mu_);
  return std::move(worker_);
}

void Reporter::SetSdkForTesting(Sdk sdk) {
  std::lock_guard lock(mu_);
  sdk_ = std::move(sdk);
}

void Reporter::ResetForTesting() {
  TakeWorker().reset();
  {
    std::lock_guard lock(builder_mu_);
    builder_ended_ = false;
  }
  std::lock_guard lock(mu_);
  initialized_ = false;
  direct_ = false;
  held_.clear();
  dropped_ = 0;
  sent_.clear();
}

std::vector<std::pair<std::string, ReportParams>> Reporter::Sent() {
  {
    std::lock_guard lock(builder_mu_);
    if (builder_) builder_->Flush();
  }
  std::lock_guard lock(mu_);
  return sent_;
}

void Reporter::RecordForTesting(bool on) { recording_ = on; }

}  // namespace velmoro_report
