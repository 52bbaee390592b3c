#include "tests/engine/engine_fixture.h"

#include "config/global_config.h"

namespace engine_test {

void RecordingAppStatus::NotifyAppStatus(const std::string& status, bool download_only,
                                         const std::string& sdk_product, const std::string& app_id,
                                         const std::string& rid, float percent, const std::string& completed_length,
                                         const std::string& total_length) {
  {
    std::lock_guard lock(mu_);
    sent_.push_back({status, download_only, sdk_product, app_id, rid, percent, completed_length, total_length});
  }
  if (on_status) on_status(status);
}

std::vector<SentStatus> RecordingAppStatus::sent() {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<std::string> RecordingAppStatus::names() {
  std::vector<std::string> out;
  for (const auto& s : sent()) out.push_back(s.status);
  return out;
}

void RecordingToaster::ShowToast(const std::wstring& first_line, const std::wstring& second_line) {
  std::lock_guard lock(mu_);
  shown_.emplace_back(first_line, second_line);
}

std::vector<std::pair<std::wstring, std::wstring>> RecordingToaster::shown() {
  std::lock_guard lock(mu_);
  return shown_;
}

void RecordingSink::OnProgress(const InstallProgress& progress) {
  std::lock_guard lock(mu_);
  received_.push_back(progress);
}

std::vector<InstallProgress> RecordingSink::received() {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<int> RecordingSink::states() {
  std::vector<int> out;
  for (const auto& p : received()) out.push_back(static_cast<int>(p.state));
  return out;
}

EngineServices Doubles::Services() {
  EngineServices s;
  s.app_status = app_status;
  s.toaster = toaster;
  auto c = clock;
  s.now = [c] { return c->now.load(); };
  const bool inst = installed, re = reinstall;
  s.is_installed = [inst] { return inst; };
  s.is_reinstall = [re] { return re; };
  return s;
}

void ScriptedInstall::SetComponents(std::vector<data::Component> components) {
  uint64_t total = 0;
  for (const auto& c : components) total += c.size;
  components_ = std::move(components);
  total_bytes_ = total;
}

int ScriptedInstall::Run() {
  const int action = GlobalConfig::GetInstance()->install_action;
  NotifyStart();
  if (action == 0 || action == 1) {
    NotifyDownloadStart();
    for (const auto& c : components_) {
      if (before_component) before_component();
      if (!WaitWhilePaused()) {
        SetErrorCode(kInstallCancelled);
        return BadExit("download fail");
      }
      for (double percent : {0.0, 50.0, 100.0}) {
        NotifyDownloading(percent, c.size, c.type);
        if (clock) clock->AdvanceMs(600);
      }
      done_bytes_ += c.size;
    }
    NotifyDownloadComplete();
    if (fail_after_download) {
      fail_after_download();
      return BadExit("download fail");
    }
  }
  if (action == 0 || action == 2) {
    NotifyInstallStart();
    for (uint64_t i = 0; i < components_.size(); ++i) NotifyInstalling(i, components_[i].type);
    NotifyInstallEnd();
  }
  NotifyComplete();
  return GetErrorCode();
}

size_t ReportMark() { return velmoro_report::Reporter::GetInstance().Sent().size(); }

std::vector<std::pair<std::string, ReportParams>> ReportsSince(size_t mark) {
  auto all = velmoro_report::Reporter::GetInstance().Sent();
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
}

}  // namespace engine_test
