#include "src/wrapper/install_ui.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <thread>
#include <vector>

#include "common/http_transport.h"
#include "common/logger.h"
#include "common/process_util.h"
#include "common/service_hosts.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/ui/skin.h"
#include "config/global_config.h"
#include "config/install_state.h"
#include "src/wrapper/message_box.h"

namespace {

constexpr ui::Color kFailureColor = 0xFFFF0055;

std::mutex g_fetcher_mu;
std::function<KiwaGroupCfg(const std::string&)> g_fetcher;

KiwaGroupCfg Fetch() {
  std::function<KiwaGroupCfg(const std::string&)> fetch;
  {
    std::lock_guard lock(g_fetcher_mu);
    fetch = g_fetcher;
  }
  return fetch ? fetch("") : FetchKiwaGroupCfg("");
}

}  // namespace

std::wstring DownloadProgressText(double percent, const std::wstring& name) {
  return fmt::format(L"{:.2f}% 正在下载{}，请稍候...", percent, name);
}

std::wstring InstallStepText(const std::wstring& verb, const std::wstring& name) {
  return fmt::format(L"正在{}{}，请稍候...", verb, name);
}

std::wstring EngineStartText() { return L"正在启动虚拟化组件，请稍候..."; }

std::optional<double> ParseAppProgress(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return std::clamp(value, 0.0, 1.0);
}

bool IsWholePngFile(std::wstring_view path, uint64_t max_bytes, uint32_t max_side) {
  std::string bytes;
  if (platform::files::ReadFile(path, &bytes, max_bytes) != 0) return false;
  return ui::IsWholePng(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), max_side);
}

namespace {

// The drive letter and then the names, as the file facility resolves a path it writes.
std::optional<std::vector<std::wstring>> WritableParts(std::wstring_view w) {
  if (w.starts_with(L"\\\\?\\") || w.starts_with(L"//?/")) w.remove_prefix(4);
  if (w.size() < 2 || w[1] != L':' || w.find(L'\0') != std::wstring_view::npos) return std::nullopt;
  const wchar_t letter = (w[0] >= L'a' && w[0] <= L'z') ? static_cast<wchar_t>(w[0] - 32) : w[0];
  if (letter < L'A' || letter > L'Y') return std::nullopt;  // Z: is the host's, read only
  std::vector<std::wstring> parts{std::wstring(1, letter)};
  for (size_t i = 2; i <= w.size();) {
    size_t j = w.find_first_of(L"\\/", i);
    if (j == std::wstring_view::npos) j = w.size();
    const std::wstring_view part = w.substr(i, j - i);
    if (part == L"..") {
      if (parts.size() > 1) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(platform::FoldCase(part));
    }
    i = j + 1;
  }
  return parts;
}

}  // namespace

std::optional<size_t> DepthBelow(std::wstring_view folder, std::wstring_view path) {
  const auto outer = WritableParts(folder);
  const auto inner = WritableParts(path);
  if (!outer || !inner || inner->size() < outer->size() || !std::equal(outer->begin(), outer->end(), inner->begin()))
    return std::nullopt;
  return inner->size() - outer->size();
}

// What the feedback thread shares with the window: it never holds the window itself,
// only its handle, and only posts to it.
struct InstallUI::FeedbackFetch {
  std::atomic<bool> stop{false};  // the window's run is over: its request ends
  std::mutex mu;
  ui::WindowHandle hwnd = nullptr;
  std::optional<KiwaGroupCfg> result;  // arrived before the window existed
  bool gone = false;
};

void InstallUI::SetFeedbackFetcherForTesting(std::function<KiwaGroupCfg(const std::string&)> fetch) {
  std::lock_guard lock(g_fetcher_mu);
  g_fetcher = std::move(fetch);
}

InstallUI::InstallUI() : fetch_(std::make_shared<FeedbackFetch>()) {
  // Joined, never detached: a fetch left running past the run would still be in libcurl
  // and OpenSSL while the process's exit tears them down.
  fetch_thread_ = std::thread([shared = fetch_] {
    HttpStopScope scope([shared] { return shared->stop.load(); });
    KiwaGroupCfg cfg = Fetch();
    std::lock_guard lock(shared->mu);
    if (shared->gone) return;
    if (shared->hwnd) {
      ui::PostMessage(shared->hwnd, kMsgFeedback, 0, 0, ui::MakePayload(std::move(cfg)));
    } else {
      shared->result = std::move(cfg);
    }
  });
  const std::string& name = GlobalConfig::GetInstance()->install_config.display_name.value_or("");
  display_name = name.empty() ? kBrandName : platform::Utf8ToWide(name);
}

InstallUI::~InstallUI() {
  {
    std::lock_guard lock(fetch_->mu);
    fetch_->gone = true;
    fetch_->hwnd = nullptr;
  }
  EndFeedbackFetch();
}

void InstallUI::EndFeedbackFetch() {
  fetch_->stop.store(true);
  if (fetch_thread_.joinable() && fetch_thread_.get_id() != std::this_thread::get_id()) fetch_thread_.join();
}

int InstallUI::RunWindow(const std::wstring& title, uint32_t style) {
  const int result = CreateAndShow(title, style);
  // Nobody can see the group any more: the fetch ends now, before start-up's shutdown and
  // the process's exit take down what it uses.
  EndFeedbackFetch();
  return result;
}

int InstallUI::CreateAndShow(const std::wstring& title, uint32_t style) {
  // A stop that came before the window (a signal, a command kept for the engine) has run
  // the exit already: nobody is left to answer it.
  if (exiting()) return 0;
  if (!Create(nullptr, title, style, 0)) return 0;
  {
    std::lock_guard lock(fetch_->mu);
    fetch_->hwnd = hwnd();
    if (fetch_->result) {
      KiwaGroupCfg cfg = std::move(*fetch_->result);
      fetch_->result.reset();
      ui::PostMessage(hwnd(), kMsgFeedback, 0, 0, ui::MakePayload(std::move(cfg)));
    }
  }
  // Placed before it is shown: it appears where it stays.
  CenterWindow();
  ShowWindow(true);
  SetForeground();
  return ShowModal();
}

void InstallUI::InitWindow() {
  InitControls();
  SetIcon(kIconId);
  ShowStartCard();
}

void InstallUI::InitControls() {
  main_card = Find<ui::Container>("main_card");
  close_btn = Find<ui::Button>("close_btn");
  install_start_card = Find<ui::Container>("install_start_card");
  install_btn = Find<ui::Button>("install_btn");
  authorize_option = Find<ui::Option>("authorize_option");
  agreement_label = Find<ui::Button>("agreement_label");
  policy_label = Find<ui::Button>("policy_label");
  installing_card = Find<ui::Container>("installing_card");
  installing_precent_label = Find<ui::Label>("installing_precent_label");
  installing_progress = Find<ui::Progress>("installing_progress");

  auto* config = GlobalConfig::GetInstance();
  if (config->install_config.auto_authorize.value_or(0) != 0) {
    if (authorize_option) authorize_option->Selected(true, true);
    UpdateInstallButton(true);
  }
  if (IsReinstall()) {
    ShowProgressText(DownloadProgressText(50.0, L""));
    SetProgressBar(50);
  }
}

std::wstring InstallUI::FailureText() {
  const auto* config = GlobalConfig::GetInstance();
  if (config->install_ui == 1) return L"安装失败，请重新尝试下载";
  const int code = config->error_code;
  if (code == 1 || code == 2 || code == 6) return L"网络下载失败，请检查网络后重新安装";
  return L"安装失败，请重试";
}

std::wstring InstallUI::ComponentName(std::optional<ComponentType> type) {
  static const wchar_t* const kNames[kComponentTypeCount] = {
      L"Other", L"Lumo组件", L"虚拟化组件", L"Android子系统", L"Tellus小程序组件", L"云游戏组件", L"Kiwa小程序组件"};
  const int t = type ? static_cast<int>(*type) : 1;
  return kNames[t >= 0 && t < kComponentTypeCount ? t : 0];
}

void InstallUI::ShowText(ui::Label* label, const std::wstring& text) {
  if (label) label->SetText(text);
}

void InstallUI::SetButtonImages(ui::Button* b, const std::string& normal, const std::string& hot) {
  if (!b) return;
  b->SetNormalImage(normal);
  b->SetHotImage(hot);
  b->SetPushedImage(hot);
}

void InstallUI::ShowProgressText(const std::wstring& text) { ShowText(installing_precent_label, text); }

void InstallUI::SetProgressBar(double value) {
  if (installing_progress) installing_progress->SetValue(static_cast<int>(value));
}

void InstallUI::ShowFailureText() {
  ShowProgressText(FailureText());
  if (installing_precent_label) installing_precent_label->SetTextColor(kFailureColor);
}

bool InstallUI::ShowAppDownload(const std::string& progress, const std::wstring& name) {
  const auto fraction = ParseAppProgress(progress);
  if (!fraction) {
    LOG_WRITE("app progress is not a number: {}", progress.substr(0, 64));
    return false;
  }
  const double w = progress_weight;
  const double value = *fraction * (1 - w) * 100 + w * 100;
  ShowProgressText(DownloadProgressText(value, name));
  SetProgressBar(value);
  return true;
}

void InstallUI::ShowInstallButton(bool enabled, const std::string& image_prefix) {
  if (!install_btn) return;
  install_btn->SetEnabled(enabled);
  SetButtonImages(install_btn, image_prefix + (enabled ? "normal.png" : "disable.png"),
                  image_prefix + (enabled ? "hover.png" : "disable.png"));
  install_btn->SetTextColor(enabled ? 0xFFFFFFFF : 0xFFA9A9A9);
}

bool InstallUI::OnSharedClick(ui::Control* s) {
  if (s == close_btn) {
    Close(1);
  } else if (s == authorize_option) {
    OnAuthorizeClicked();
  } else if (s == install_btn) {
    install_btn->SetEnabled(false);
    StartInstall();
  } else if (s == agreement_label) {
    OpenAgreement();
  } else if (s == policy_label) {
    OpenPrivacyPolicy();
  } else {
    return false;
  }
  return true;
}

void InstallUI::HandleProgress(const InstallProgress& p) {
  // A non-finite percent from the engine is read as 0: it must never reach the cast to
  // the bar's integer.
  const double raw = p.percent.value_or(0.0);
  const double percent = std::isfinite(raw) ? std::clamp(raw, 0.0, 100.0) : 0.0;
  const double w = progress_weight;
  const std::wstring name = ComponentName(p.component_type);
  switch (p.state) {
    case InstallState::kDownloading:
      ShowProgressText(DownloadProgressText(percent * w, name));
      SetProgressBar(percent * w);
      download_seen = true;
      break;
    case InstallState::kInstallStart:
      SetCloseLocked(true);
      break;
    case InstallState::kInstalling:
      ShowProgressText(InstallStepText(action_verb, name));
      ShowInstallingBar(percent * w);
      break;
    case InstallState::kInstallEnd:
      SetCloseLocked(false);
      break;
    case InstallState::kComplete:
      SetCloseLocked(false);
      OnInstallComplete();
      break;
    case InstallState::kError:
    case InstallState::kCancelled: {
      SetCloseLocked(false);
      ShowFailureText();
      ReportParams params;
      ReportError(params);
      break;
    }
    default:
      break;
  }
}

bool InstallUI::OnCloseRequest(int) {
  // An exit in progress always closes, locked or not: a stop during the install stage
  // must not leave a hidden window behind.
  if (exiting()) return false;
  if (ui::DisplayLost()) {
    // Nobody can answer the quit box: the system close of a lost display is a confirmed
    // quit, but a setup under the close lock runs to its end first.
    if (close_locked || InInstallStage()) {
      quit_at_final_state_ = true;
      return true;
    }
    Exit();
    return false;
  }
  if (close_locked) return true;
  ReportParams params;
  ReportClick(current_card.name, "close_btn", params);
  if (ConfirmQuit(current_card.name)) {
    // The install stage may have begun while the box was up; it is not cut mid-way. The
    // engine's own state counts too: its lock may still be on the way to this thread.
    if ((close_locked || InInstallStage()) && !exiting()) return true;
    Exit();
    return false;
  }
  return true;
}

bool InstallUI::InInstallStage() const {
  const InstallImpl* impl = engine();
  if (!impl) return false;
  const InstallState state = impl->state();
  return state == InstallState::kInstallStart || state == InstallState::kInstalling;
}

bool InstallUI::ConfirmQuit(std::string_view card) {
  const auto& c = GlobalConfig::GetInstance()->install_config;
  const std::wstring name =
      c.install_priority.value_or(0) != 0 ? platform::Utf8ToWide(c.display_name.value_or("")) : kBrandName;
  const std::wstring content = fmt::format(L"确定要退出安装{}程序吗？", name);
  return ShowTinyMessageBox(hwnd(), "quit_install_card", std::string(card), L"退出安装", content, feedback_config,
                            L"退出", L"取消") == 1;
}

bool InstallUI::IsLiveWindow(const InstallUI* front) {
  const auto* window = static_cast<const ui::Window*>(front);
  for (const ui::Window* w : ui::Windows())
    if (w == window) return true;
  return false;
}

void InstallUI::Exit() {
  if (!ui::IsUiThread()) {
    // Looked up when the tasks run, not now: an exit that comes while the window is being
    // made still closes it.
    ui::PostTask([this] {
      if (IsLiveWindow(this)) ShowWindow(false);
    });
    ExitOnce();
    ui::PostTask([this] {
      if (IsLiveWindow(this)) FinishExit();
    });
    return;
  }
  ShowWindow(false);
  ExitOnce();
  FinishExit();
}

void InstallUI::FinishExit() {
  Close(1);
  ReportCardExposureEnd(current_card);
}

void InstallUI::SetCloseLocked(bool locked) {
  if (close_btn) {
    close_btn->SetVisible(!locked);
    close_btn->SetEnabled(!locked);
  }
  close_locked = locked;
  if (locked && !close_timer_started && close_btn) {
    // At least one period: an engine without components still gets its 20 s.
    const size_t components = engine() ? engine()->components().size() : 0;
    SetTimer(close_btn, close_timer_id, int64_t(kCloseTimerMsPerComponent) * std::max<size_t>(1, components));
    close_timer_started = true;
  }
}

void InstallUI::Notify(ui::Notification& n) {
  OnNotify(n);
  if (n.type == "timer" && close_btn && n.sender == close_btn && n.wparam == static_cast<uintptr_t>(close_timer_id)) {
    SetCloseLocked(false);
    KillTimer(close_btn, close_timer_id);
  }
}

void InstallUI::OnAuthorizeClicked() {
  const bool checked = !(authorize_option && authorize_option->selected());
  GlobalConfig::GetInstance()->authorize_checked = checked;
  UpdateInstallButton(checked);
  ReportParams params{{"setup", checked ? "enable" : "disable"}};
  ReportClick("install_start_card", "authorize_option", params);
}

void InstallUI::OpenAgreement() {
  ReportParams params;
  ReportClick("install_start_card", "terms_label", params);
  const std::string url = ServiceBaseUrl(WebService::kRules, false) + "/rule/preview/a6cee666-4bff-4b62-b79e-6a0fd5814740";
  ShellExecuteOpen(platform::Utf8ToWide(url), L"", false, L"", 1);
}

void InstallUI::OpenPrivacyPolicy() {
  ReportParams params;
  ReportClick("install_start_card", "terms_label", params);
  const std::string url =
      ServiceBaseUrl(WebService::kPrivacy, false) + "/document/preview/5a9d7d83b67d4e8eaced5eb5f7f05f6c";
  ShellExecuteOpen(platform::Utf8ToWide(url), L"", false, L"", 1);
}

void InstallUI::OnProgress(const InstallProgress& progress) {
  auto copy = std::make_shared<InstallProgress>(progress);
  const auto address = reinterpret_cast<uintptr_t>(copy.get());
  ui::PostMessage(hwnd(), kMsgProgress, address, 0, std::move(copy));
}

void InstallUI::OnAppEvent(const InstallerAppInstallState& event) {
  auto copy = std::make_shared<InstallerAppInstallState>(event);
  const auto address = reinterpret_cast<uintptr_t>(copy.get());
  // Before the window exists the post fails and the copy is released here.
  ui::PostMessage(hwnd(), kMsgAppEvent, address, 0, std::move(copy));
}

intptr_t InstallUI::HandleCustomMessage(const ui::Message& m, bool& handled) {
  if (m.id == kMsgFeedback && m.payload) {
    feedback_config = *static_cast<const KiwaGroupCfg*>(m.payload.get());
    OnFeedbackConfigReady();
  }
  const ui::Message* outer = std::exchange(handling_, &m);
  HandleInstallMessage(m.id, m.wparam, m.lparam, handled);
  handling_ = outer;
  // A completion ends the run by itself; a failure would wait for a user who is gone.
  if (quit_at_final_state_ && m.id == kMsgProgress && m.payload && !exiting()) {
    const InstallState state = static_cast<const InstallProgress*>(m.payload.get())->state;
    if (state == InstallState::kError || state == InstallState::kCancelled) Exit();
  }
  return 0;
}

void InstallUI::HandleInstallMessage(uint32_t message, uintptr_t wparam, intptr_t, bool& handled) {
  if (DispatchInstallMessage(message, wparam)) handled = true;
}

bool InstallUI::DispatchInstallMessage(uint32_t message, uintptr_t wparam) {
  // Only the copies that OnProgress and OnAppEvent posted are read.
  const ui::Message* m = handling_;
  if (!m || m->id != message || !m->payload || reinterpret_cast<uintptr_t>(m->payload.get()) != wparam) return false;
  if (message == kMsgProgress) {
    HandleProgress(*static_cast<const InstallProgress*>(m->payload.get()));
    return true;
  }
  if (message == kMsgAppEvent) {
    HandleAppEvent(*static_cast<const InstallerAppInstallState*>(m->payload.get()));
    return true;
  }
  return false;
}
