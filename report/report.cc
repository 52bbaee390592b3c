#include "report/report.h"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "platform/machine.h"
#include "src/global_config.h"

// The report SDK (queue, packing, transport) is not part of this build yet: events
// are written to the log as one JSON line each, so a run's reports can be read back.

void InitReport() { velmoro_report::Reporter::GetInstance().SetWorker(std::make_unique<velmoro_report::ReportWorker>()); }

void FillCommonReportParams(ReportParams& p) {
  const auto* g = GlobalConfig::GetInstance();
  const auto& c = g->install_config;
  p["appid"] = c.app_id.value_or("");
  p["apptype"] = std::to_string(c.app_type.value_or(0));
  p["channel_id"] = std::to_string(c.channel_id.value_or(0));
  p["build_id"] = std::to_string(c.build_id.value_or(0));
  p["installer_version"] = c.version.value_or("");
  p["sdk_product"] = g->sdk_product;
  p["exp_id"] = g->exp_id;
  p["engine_type"] = std::to_string(g->engine_type);
}

void ReportError(ReportParams& p) {
  const auto* g = GlobalConfig::GetInstance();
  p["page_id"] = g->install_ui == 1 ? "popup_sdk_install" : "popup_install";
  p["card_id"] = "installing_card";
  p["current_component"] = g->current_component;
  p["error_code"] = std::to_string(g->error_code);
  p["detail_code_0"] = std::to_string(g->detail_code_0);
  p["detail_code_1"] = std::to_string(g->detail_code_1);
  p["detail_code_2"] = std::to_string(g->detail_code_2);
  p["detail_code_3"] = std::to_string(g->detail_code_3);
  p["error_message"] = g->error_message;
  p["error_message_1"] = g->error_message_1;
  p["error_message_2"] = g->error_message_2;
  p["duration_time"] = std::to_string(g->duration / 10000);
  FillCommonReportParams(p);
  velmoro_report::Reporter::GetInstance().Report("pexo_error", p);
}

void ReportSelfUpdate(int update_step, bool result) {
  ReportParams p{{"update_step", std::to_string(update_step)}, {"result", result ? "1" : "0"}};
  FillCommonReportParams(p);
  velmoro_report::Reporter::GetInstance().Report("installer_update", p);
}

namespace {

void ReportStageResult(const char* event, const char* result) {
  ReportParams p;
  FillCommonReportParams(p);
  p["error_code"] = std::to_string(GlobalConfig::GetInstance()->error_code);
  p["result"] = result;
  velmoro_report::Reporter::GetInstance().Report(event, p);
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
  p["msg"] = message;
  velmoro_report::Reporter::GetInstance().Report("engine_install_failed", p);
}

namespace velmoro_report {

ReportWorker::~ReportWorker() = default;

Reporter& Reporter::GetInstance() {
  static Reporter* reporter = new Reporter();
  return *reporter;
}

void Reporter::Report(const std::string& event, const ReportParams& params) {
  {
    std::lock_guard lock(mu_);
    sent_.emplace_back(event, params);
  }
  LOG_WRITE("report {}: {}", event, nlohmann::json(params).dump());
}

std::unique_ptr<ReportWorker> Reporter::TakeWorker() {
  std::lock_guard lock(mu_);
  return std::move(worker_);
}

void Reporter::SetWorker(std::unique_ptr<ReportWorker> worker) {
  std::lock_guard lock(mu_);
  worker_ = std::move(worker);
}

std::vector<std::pair<std::string, ReportParams>> Reporter::Sent() {
  std::lock_guard lock(mu_);
  return sent_;
}

}  // namespace velmoro_report

namespace MarletClient {
const std::string& MarletDeviceId() {
  // 32 hex characters from the machine's identity, the same for every call.
  static const std::string id = [] {
    std::ifstream in("/etc/machine-id");
    std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    seed += platform::Machine::Current().root().string();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(seed.data(), seed.size(), md, &len, EVP_md5(), nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(kHex[md[i] >> 4]);
      out.push_back(kHex[md[i] & 15]);
    }
    return out;
  }();
  return id;
}
}  // namespace MarletClient
