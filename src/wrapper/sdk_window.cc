#include "src/wrapper/sdk_window.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <cctype>
#include <mutex>
#include <utility>
#include <nlohmann/json.hpp>

#include "src/wrapper/app_detail.h"
#include "common/http_transport.h"
#include "common/json_input.h"
#include "common/logger.h"
#include "common/md5.h"
#include "common/http_request.h"
#include "common/process_util.h"
#include "common/product_paths.h"
#include "platform/files.h"
#include "platform/text.h"
#include "report/report.h"
#include "config/global_config.h"
#include "config/install_state.h"
#include "src/impl/shortcuts.h"
#include "src/wrapper/install_window.h"

namespace {

constexpr std::string_view kSdkPseudoPackagePrefix = "com.vizaravev.install.";
constexpr char kEngineName[] = "TELLUSApp";
constexpr int kTempKindInstallResources = 2;
// The window waits for its logo before it shows: the fetch is bounded in time and size,
// and without the logo the skin's default one is shown.
constexpr uint32_t kLogoDeadlineMs = 4000;
constexpr uint64_t kMaxLogoBytes = 1u << 20;
// The label shows 104 x 104; a larger picture is only a cost to decode.
constexpr uint32_t kMaxLogoSide = 2048;

std::mutex g_seams_mu;
SdkWindowSeams g_seams;

bool Installed() {
  std::function<bool()> f;
  {
    std::lock_guard lock(g_seams_mu);
    f = g_seams.is_installed;
  }
  return f ? f() : IsInstalled();
}

bool IsWebUrl(const std::string& url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace

void SetSdkWindowSeams(SdkWindowSeams seams) {
  std::lock_guard lock(g_seams_mu);
  g_seams = std::move(seams);
}

std::wstring SdkLogoFileName(const std::string& app_id) {
  return platform::Utf8ToWide(fmt::format("{}.png", IsPlainPackageName(app_id) ? app_id : Md5Hex(app_id)));
}

bool DownloadSdkLogo(const std::string& url, const std::wstring& folder, const std::wstring& file_name) {
  namespace files = platform::files;
  if (!IsWebUrl(url)) {
    LOG_WRITE("app logo address is not http(s): {}", url.substr(0, 64));
    return false;
  }
  const std::wstring target = folder + L"\\" + file_name;
  const std::wstring temp = target + L".part";
  if (DepthBelow(folder, target) != 1u || DepthBelow(folder, temp) != 1u) {
    LOG_WRITE("app logo path outside its folder: {}", platform::WideToUtf8(target));
    return false;
  }
  files::CreateDirectories(folder);
  files::DeleteFile(temp);
  const HttpResponse r = CurlDownload(url, temp, DownloadBounds{kMaxLogoBytes, kLogoDeadlineMs});
  bool ok = r.error_code == 0 && r.http_code > 0 && r.http_code <= 399 && files::FileExists(temp);
  if (r.error_code != 0) LOG_WRITE("app logo not fetched, error {}: {}", r.error_code, url.substr(0, 64));
  // A whole PNG of a sensible size, no longer than the fetch may bring.
  if (ok && !IsWholePngFile(temp, kMaxLogoBytes, kMaxLogoSide)) {
    LOG_WRITE("app logo is not a PNG: {}", url.substr(0, 64));
    ok = false;
  }
  if (ok) ok = files::MoveFile(temp, target, true) == 0;
  if (!ok) files::DeleteFile(temp);
  return ok;
}

SdkWindow::SdkWindow() {
  auto* config = GlobalConfig::GetInstance();
  CheckAlreadyInstalled();
  start_at_once = already_installed.load() || config->install_config.install_mode.value_or(0) == 1;
  const auto& c = config->install_config;
  const std::string app_id = c.app_id.value_or("");
  detail_due_ = !app_id.empty() && !app_id.starts_with(kSdkPseudoPackagePrefix);
  const int32_t app_type = c.app_type.value_or(0);
  if (app_type == 2 || app_type == 3) action_verb = L"运行";
  display_name = platform::Utf8ToWide(c.display_name.value_or(""));
  if (Installed()) {
    progress_weight = 1.0;
  } else {
    progress_weight = c.install_priority.value_or(0) == 1 ? 0.6 : 1.0;
  }
}

SdkWindow::~SdkWindow() {
  EndLookup();
  Destroy();
}

SdkWindow::Found SdkWindow::FindAppDetail(const std::string& app_id) {
  Found found;
  found.detail = GetAppDetail(app_id);
  if (!found.detail) return found;
  const std::wstring folder = GetProductTempDir(kTempKindInstallResources);
  const std::wstring name = SdkLogoFileName(app_id);
  if (DownloadSdkLogo(found.detail->downloader_icon, folder, name)) found.logo = folder + L"\\" + name;
  return found;
}

void SdkWindow::LoadAppDetail() {
  if (!detail_due_) return;
  ApplyAppDetail(FindAppDetail(GlobalConfig::GetInstance()->install_config.app_id.value_or("")));
}

// The window's thread only. The configuration is read by this thread and by the install
// thread: it takes the app's description only before the install began (the thread starts
// after this, or never sees a change). Later the description only names the app and shows
// its logo; the verb stays the one of the kind the install was started for.
void SdkWindow::ApplyAppDetail(const Found& found) {
  detail_due_ = false;
  if (found.detail) {
    if (!config_settled_) {
      auto& c = GlobalConfig::GetInstance()->install_config;
      c.display_name = found.detail->app_name;
      c.app_type = found.detail->game_type;
      const int32_t type = found.detail->game_type;
      action_verb = type == 2 || type == 3 ? L"运行" : L"安装";
    } else {
      LOG_WRITE("app detail came after the install began: it names the app on the window only");
    }
    display_name = platform::Utf8ToWide(found.detail->app_name);
    logo_path = found.logo;
    if (install_started) {
      ShowInstallingTexts();
      ShowAppNameAndLogo();
    } else {
      ShowStartTexts();
    }
  }
  if (install_waiting_) BeginInstall();
}

void SdkWindow::EndLookup() {
  lookup_stop_->store(true);
  if (lookup_thread_.joinable()) lookup_thread_.join();
}

void SdkWindow::ShowStartCard() {
  current_card = {kStartCard, start_at_once};
  ReportSdkInstallStartCardExposure(true, start_at_once);
  if (start_at_once) StartInstall();
}

void SdkWindow::InitControls() {
  InstallUI::InitControls();
  title_label = Find<ui::Label>("title_label");
  content_label = Find<ui::Label>("content_label");
  app_label = Find<ui::Label>("app_label");
  app_name_label = Find<ui::Label>("app_name_label");
  cancel_btn = Find<ui::Button>("cancel_btn");
  ShowStartTexts();
}

void SdkWindow::ShowStartTexts() {
  ShowText(title_label, fmt::format(L"是否{}【{}】", action_verb, display_name));
  ShowText(content_label, fmt::format(L"电脑上运行【{}】需由{}提供移动应用引擎服务", display_name, kBrandName));
  ShowAppNameAndLogo();
  if (install_btn) install_btn->SetText(action_verb);
}

void SdkWindow::ShowAppNameAndLogo() {
  ShowText(app_name_label, display_name);
  if (app_label && !logo_path.empty()) app_label->SetBkImage(platform::WideToUtf8(logo_path));
}

void SdkWindow::ShowInstallingTexts() {
  ShowText(title_label, fmt::format(L"【{}】{}中", display_name, action_verb));
  ShowText(content_label, fmt::format(L"移动应用引擎服务由{}提供", kBrandName));
}

void SdkWindow::Exec() {
  if (detail_due_ && !lookup_thread_.joinable() && !exiting()) {
    const std::string app_id = GlobalConfig::GetInstance()->install_config.app_id.value_or("");
    lookup_thread_ = std::thread([this, app_id, stop = lookup_stop_] {
      // Any stop of the run ends the request, and the wait for the graphics facts its body
      // carries, within about a second.
      HttpStopScope scope([this, stop] { return stop->load() || exiting(); });
      Found found = FindAppDetail(app_id);
      if (stop->load() || exiting()) return;
      // Runs inside the window's loop, so after the window was made; a window gone by then
      // takes nothing.
      ui::PostTask([this, found = std::move(found)] {
        if (IsLiveWindow(this)) ApplyAppDetail(found);
      });
    });
  }
  RunWindow(display_name, kStyle);
  EndLookup();
}

void SdkWindow::UpdateInstallButton(bool enabled) {
  if (!install_btn) return;
  ShowInstallButton(enabled, "img/sdk_confirm_btn_");
  install_btn->SetText(action_verb);
}

void SdkWindow::StartInstall() {
  // The button is disabled on its click; a start at once and a click never both run.
  if (install_started) return;
  install_started = true;
  // The user sees the answer to the click at once, whatever the lookup waits for.
  ReportParams params;
  ReportClickWithLegacy(kStartCard, "install_btn", start_at_once, params);
  ReportSdkInstallStartCardExposure(false, start_at_once);
  current_card = {kInstallingCard, false};
  ShowInstallingTexts();
  if (install_start_card) install_start_card->SetVisible(false);
  if (installing_card) installing_card->SetVisible(true);
  ReportSdkInstallingCardExposure(true);
  // The app's description names it in the install's reports and in the store's command:
  // the install waits for the lookup, but only a short while.
  if (detail_due_ && root() && SetTimer(root(), kLookupWaitTimerId, kLookupWaitMs)) {
    install_waiting_ = true;
    return;
  }
  BeginInstall();
}

void SdkWindow::BeginInstall() {
  install_waiting_ = false;
  if (root()) KillTimer(root(), kLookupWaitTimerId);
  // An exit under way starts nothing (the install thread would not start either).
  if (exiting() || config_settled_) return;
  config_settled_ = true;
  CheckAlreadyInstalled();
  if (!already_installed.load()) {
    StartInstallThread();
  } else {
    // An earlier run registered the product and was ended before it made the links.
    if (InstallLinksDue()) CreateWindowLinks();
    // Nothing to install: the store takes the app over at once.
    LaunchAppAfterInstall();
  }
}

void SdkWindow::FinishInstall(bool launch) {
  RegistryMark(L"zozode.sdk.mark").SetMark();
  if (launch) LaunchAppAfterInstall();
  CreateWindowLinks();
  if (GlobalConfig::GetInstance()->install_config.install_priority.value_or(0) != 1) {
    ReportSdkInstallingCardExposure(false);
    Exit();
  }
}

// After a download the bar stays where the download left it.
void SdkWindow::ShowInstallingBar(double percent) {
  if (!download_seen) SetProgressBar(percent);
}

void SdkWindow::OnInstallComplete() { FinishInstall(true); }

void SdkWindow::HandleAppEvent(const InstallerAppInstallState& event) {
  auto& c = GlobalConfig::GetInstance()->install_config;
  if (event.app_id != c.app_id.value_or("")) return;
  std::wstring name = display_name;
  if (event.is_installing_engine)
    name = ComponentName((event.app_type == 2 || event.app_type == 3) ? kComponentTrova : kComponentEngine);
  const std::string& state = event.state;
  if (state == "app_downloading") {
    ShowAppDownload(event.progress, name);
  } else if (state == "app_download_complete") {
    ShowProgressText(c.app_type.value_or(0) == 1 ? EngineStartText() : InstallStepText(action_verb, name));
    if (event.engine_name == kEngineName) {
      SetProgressBar(100);
      FinishInstall(false);
    }
  } else if (state == "app_install_start" || state == "app_installing") {
    ShowProgressText(InstallStepText(action_verb, name));
    SetProgressBar(100);
  } else if (state == "app_install_complete") {
    ReportSdkInstallingCardExposure(false);
    Exit();
  } else if (state == "app_download_error" || state == "app_install_error" || state == "app_download_pause" ||
             state == "app_download_removed" || state == "velmoro_store_exit") {
    ShowFailureText();
  }
}

void SdkWindow::OnNotify(ui::Notification& n) {
  if (n.type == "timer" && n.sender && n.sender == root() && n.wparam == kLookupWaitTimerId) {
    if (install_waiting_) {
      LOG_WRITE("app detail not in after {} ms: the install begins with the configured name", kLookupWaitMs);
      BeginInstall();
    }
    return;
  }
  if (n.type != "click" || !n.sender) return;
  if (n.sender == install_btn) {
    // Disabled as it looks disabled: the click shows at once, whatever the install waits for.
    UpdateInstallButton(false);
    StartInstall();
    return;
  }
  if (OnSharedClick(n.sender)) return;
  if (n.sender == cancel_btn) {
    cancel_btn->SetEnabled(false);
    ReportParams params;
    ReportClick(kStartCard, "cancel_btn", params);
    Exit();
  }
}
