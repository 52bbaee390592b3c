#include "src/wrapper/sdk_window.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "src/wrapper/app_detail.h"
#include "common/json_input.h"
#include "common/logger.h"
#include "common/md5.h"
#include "common/http_request.h"
#include "common/process_util.h"
#include "common/product_paths.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/ui/skin.h"
#include "report/report.h"
#include "config/global_config.h"
#include "config/install_state.h"
#include "src/wrapper/install_window.h"

namespace {

constexpr wchar_t kBrandName[] = L"ObriskLumo";
constexpr std::string_view kStartCard = "install_start_card";
constexpr std::string_view kInstallingCard = "installing_card";
constexpr std::string_view kSdkPseudoPackagePrefix = "com.vizaravev.install.";
constexpr char kEngineName[] = "TELLUSApp";
constexpr ui::Color kFailureColor = 0xFFFF0055;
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

void ShowText(ui::Label* label, const std::wstring& text) {
  if (label) label->SetText(text);
}

void SetBar(ui::Progress* bar, double value) {
  if (bar) bar->SetValue(static_cast<int>(value));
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

// A whole PNG of a sensible size, no longer than the fetch may bring.
bool IsLogoPng(const std::filesystem::path& file) {
  std::error_code ec;
  const auto length = std::filesystem::file_size(file, ec);
  if (ec || length > kMaxLogoBytes) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  std::ifstream in(file, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) return false;
  return ui::IsWholePng(bytes, kMaxLogoSide);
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
  namespace fs = std::filesystem;
  if (!IsWebUrl(url)) {
    LOG_WRITE("app logo address is not http(s): {}", url.substr(0, 64));
    return false;
  }
  const auto& machine = platform::Machine::Current();
  const std::wstring target = folder + L"\\" + file_name;
  const std::wstring temp = target + L".part";
  const fs::path host_folder = machine.ToHostPathForWrite(folder).lexically_normal();
  const fs::path host_target = machine.ToHostPathForWrite(target).lexically_normal();
  const fs::path host_temp = machine.ToHostPathForWrite(temp).lexically_normal();
  if (host_folder.empty() || host_target.empty() || host_temp.empty() || host_target.parent_path() != host_folder ||
      host_temp.parent_path() != host_folder) {
    LOG_WRITE("app logo path outside its folder: {}", platform::WideToUtf8(target));
    return false;
  }
  std::error_code ec;
  fs::create_directories(host_folder, ec);
  fs::remove(host_temp, ec);
  const HttpResponse r = CurlDownload(url, temp, DownloadBounds{kMaxLogoBytes, kLogoDeadlineMs});
  bool ok = r.error_code == 0 && r.http_code > 0 && r.http_code <= 399 && fs::is_regular_file(host_temp, ec);
  if (r.error_code != 0) LOG_WRITE("app logo not fetched, error {}: {}", r.error_code, url.substr(0, 64));
  if (ok && !IsLogoPng(host_temp)) {
    LOG_WRITE("app logo is not a PNG: {}", url.substr(0, 64));
    ok = false;
  }
  if (ok) {
    fs::rename(host_temp, host_target, ec);
    ok = !ec;
  }
  if (!ok) fs::remove(host_temp, ec);
  return ok;
}

SdkWindow::SdkWindow() {
  auto* config = GlobalConfig::GetInstance();
  CheckAlreadyInstalled();
  start_at_once = already_installed.load() || config->install_config.install_mode.value_or(0) == 1;
  LoadAppDetail();
  const auto& c = config->install_config;
  const int32_t app_type = c.app_type.value_or(0);
  if (app_type == 2 || app_type == 3) action_verb = L"运行";
  display_name = platform::Utf8ToWide(c.display_name.value_or(""));
  if (Installed()) {
    progress_weight = 1.0;
  } else {
    progress_weight = c.install_priority.value_or(0) == 1 ? 0.6 : 1.0;
  }
}

SdkWindow::~SdkWindow() { Destroy(); }

void SdkWindow::LoadAppDetail() {
  auto& c = GlobalConfig::GetInstance()->install_config;
  const std::string app_id = c.app_id.value_or("");
  if (app_id.empty() || app_id.starts_with(kSdkPseudoPackagePrefix)) return;
  const auto detail = GetAppDetail(app_id);
  if (!detail) return;
  c.display_name = detail->app_name;
  c.app_type = detail->game_type;
  const std::wstring folder = GetProductTempDir(kTempKindInstallResources);
  const std::wstring name = SdkLogoFileName(app_id);
  logo_path = DownloadSdkLogo(detail->downloader_icon, folder, name) ? folder + L"\\" + name : std::wstring();
}

void SdkWindow::InitWindow() {
  InitControls();
  SetIcon(kIconId);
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
  ShowText(app_name_label, display_name);
  if (app_label && !logo_path.empty()) app_label->SetBkImage(platform::WideToUtf8(logo_path));
  if (install_btn) install_btn->SetText(action_verb);
}

void SdkWindow::ShowInstallingTexts() {
  ShowText(title_label, fmt::format(L"【{}】{}中", display_name, action_verb));
  ShowText(content_label, fmt::format(L"移动应用引擎服务由{}提供", kBrandName));
}

void SdkWindow::ShowFailureText() {
  ShowText(installing_precent_label, InstallWindow::FailureText());
  if (installing_precent_label) installing_precent_label->SetTextColor(kFailureColor);
}

void SdkWindow::Exec() { RunWindow(display_name, kStyle); }

void SdkWindow::UpdateInstallButton(bool enabled) {
  if (!install_btn) return;
  install_btn->SetEnabled(enabled);
  if (enabled) {
    install_btn->SetNormalImage("img/sdk_confirm_btn_normal.png");
    install_btn->SetHotImage("img/sdk_confirm_btn_hover.png");
    install_btn->SetPushedImage("img/sdk_confirm_btn_hover.png");
    install_btn->SetTextColor(0xFFFFFFFF);
  } else {
    install_btn->SetNormalImage("img/sdk_confirm_btn_disable.png");
    install_btn->SetHotImage("img/sdk_confirm_btn_disable.png");
    install_btn->SetPushedImage("img/sdk_confirm_btn_disable.png");
    install_btn->SetTextColor(0xFFA9A9A9);
  }
  install_btn->SetText(action_verb);
}

void SdkWindow::StartInstall() {
  // The button is disabled on its click; a start at once and a click never both run.
  if (install_started) return;
  install_started = true;
  ReportParams params;
  ReportClickWithLegacy(kStartCard, "install_btn", start_at_once, params);
  ReportSdkInstallStartCardExposure(false, start_at_once);
  current_card = {kInstallingCard, false};
  ShowInstallingTexts();
  if (install_start_card) install_start_card->SetVisible(false);
  if (installing_card) installing_card->SetVisible(true);
  ReportSdkInstallingCardExposure(true);
  CheckAlreadyInstalled();
  if (!already_installed.load()) {
    StartInstallThread();
  } else {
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

void SdkWindow::HandleProgress(const InstallProgress& p) {
  const double raw = p.percent.value_or(0.0);
  const double percent = std::isfinite(raw) ? std::clamp(raw, 0.0, 100.0) : 0.0;
  const double w = progress_weight;
  const std::wstring name = InstallWindow::ComponentName(p.component_type);
  auto unlock = [&] {
    if (close_btn) {
      close_btn->SetVisible(true);
      close_btn->SetEnabled(true);
    }
    close_locked = false;
  };
  switch (p.state) {
    case InstallState::kDownloading:
      ShowText(installing_precent_label, DownloadProgressText(percent * w, name));
      SetBar(installing_progress, percent * w);
      download_seen = true;
      break;
    case InstallState::kInstallStart:
      SetCloseLocked(true);
      break;
    case InstallState::kInstalling:
      ShowText(installing_precent_label, InstallStepText(action_verb, name));
      if (!download_seen) SetBar(installing_progress, percent * w);
      break;
    case InstallState::kInstallEnd:
      unlock();
      break;
    case InstallState::kComplete:
      unlock();
      FinishInstall(true);
      break;
    case InstallState::kError:
    case InstallState::kCancelled: {
      unlock();
      ShowFailureText();
      ReportParams params;
      ReportError(params);
      break;
    }
    default:
      break;
  }
}

void SdkWindow::HandleAppEvent(const InstallerAppInstallState& event) {
  auto& c = GlobalConfig::GetInstance()->install_config;
  if (event.app_id != c.app_id.value_or("")) return;
  std::wstring name = display_name;
  if (event.is_installing_engine)
    name = InstallWindow::ComponentName((event.app_type == 2 || event.app_type == 3) ? kComponentTrova
                                                                                       : kComponentEngine);
  const double w = progress_weight;
  const std::string& state = event.state;
  if (state == "app_downloading") {
    const auto fraction = ParseAppProgress(event.progress);
    if (!fraction) {
      LOG_WRITE("app progress is not a number: {}", event.progress.substr(0, 64));
      return;
    }
    const double value = *fraction * (1 - w) * 100 + w * 100;
    ShowText(installing_precent_label, DownloadProgressText(value, name));
    SetBar(installing_progress, value);
  } else if (state == "app_download_complete") {
    ShowText(installing_precent_label,
             c.app_type.value_or(0) == 1 ? EngineStartText() : InstallStepText(action_verb, name));
    if (event.engine_name == kEngineName) {
      SetBar(installing_progress, 100);
      FinishInstall(false);
    }
  } else if (state == "app_install_start" || state == "app_installing") {
    ShowText(installing_precent_label, InstallStepText(action_verb, name));
    SetBar(installing_progress, 100);
  } else if (state == "app_install_complete") {
    ReportSdkInstallingCardExposure(false);
    Exit();
  } else if (state == "app_download_error" || state == "app_install_error" || state == "app_download_pause" ||
             state == "app_download_removed" || state == "velmoro_store_exit") {
    ShowFailureText();
  }
}

void SdkWindow::HandleInstallMessage(uint32_t message, uintptr_t wparam, intptr_t, bool& handled) {
  if (DispatchInstallMessage(message, wparam)) handled = true;
}

void SdkWindow::OnNotify(ui::Notification& n) {
  if (n.type != "click" || !n.sender) return;
  ui::Control* s = n.sender;
  if (s == close_btn) {
    Close(1);
  } else if (s == authorize_option) {
    OnAuthorizeClicked();
  } else if (s == cancel_btn) {
    cancel_btn->SetEnabled(false);
    ReportParams params;
    ReportClick(kStartCard, "cancel_btn", params);
    Exit();
  } else if (s == install_btn) {
    install_btn->SetEnabled(false);
    StartInstall();
  } else if (s == agreement_label) {
    OpenAgreement();
  } else if (s == policy_label) {
    OpenPrivacyPolicy();
  }
}
