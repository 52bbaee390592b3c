#include "src/wrapper/install_ui.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <thread>

#include "common/logger.h"
#include "common/process_util.h"
#include "common/service_hosts.h"
#include "platform/text.h"
#include "config/global_config.h"
#include "config/install_state.h"
#include "src/wrapper/message_box.h"

namespace {

constexpr wchar_t kBrandName[] = L"ObriskLumo";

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

// What the feedback thread shares with the window: it never holds the window itself,
// only its handle, and only posts to it.
struct InstallUI::FeedbackFetch {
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
  std::thread([shared = fetch_] {
    KiwaGroupCfg cfg = Fetch();
    std::lock_guard lock(shared->mu);
    if (shared->gone) return;
    if (shared->hwnd) {
      ui::PostMessage(shared->hwnd, kMsgFeedback, 0, 0, ui::MakePayload(std::move(cfg)));
    } else {
      shared->result = std::move(cfg);
    }
  }).detach();
  const std::string& name = GlobalConfig::GetInstance()->install_config.display_name.value_or("");
  display_name = name.empty() ? kBrandName : platform::Utf8ToWide(name);
}

InstallUI::~InstallUI() {
  std::lock_guard lock(fetch_->mu);
  fetch_->gone = true;
  fetch_->hwnd = nullptr;
}

int InstallUI::RunWindow(const std::wstring& title, uint32_t style) {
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
    if (installing_precent_label)
      installing_precent_label->SetText(fmt::format(L"{:.2f}% 正在下载{}，请稍候...", 50.0, L""));
    if (installing_progress) installing_progress->SetValue(50);
  }
}

bool InstallUI::OnCloseRequest(int) {
  // An exit in progress always closes, locked or not: a stop during the install stage
  // must not leave a hidden window behind.
  if (exiting()) return false;
  if (ui::DisplayLost()) {
    // Nobody can answer the quit box: the system close of a lost display is a confirmed
    // quit, but a setup under the close lock runs to its end first.
    if (close_locked) {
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
    // The install stage may have begun while the box was up; it is not cut mid-way.
    if (close_locked && !exiting()) return true;
    Exit();
    return false;
  }
  return true;
}

bool InstallUI::ConfirmQuit(std::string_view card) {
  const auto& c = GlobalConfig::GetInstance()->install_config;
  const std::wstring name =
      c.install_priority.value_or(0) != 0 ? platform::Utf8ToWide(c.display_name.value_or("")) : kBrandName;
  const std::wstring content = fmt::format(L"确定要退出安装{}程序吗？", name);
  return ShowTinyMessageBox(hwnd(), "quit_install_card", std::string(card), L"退出安装", content, feedback_config,
                            L"退出", L"取消") == 1;
}

void InstallUI::Exit() {
  if (!ui::IsUiThread()) {
    const ui::WindowHandle window = hwnd();
    ui::PostTask([window] {
      if (ui::Window* w = ui::FromHandle(window)) w->ShowWindow(false);
    });
    ExitOnce();
    ui::PostTask([window] {
      if (auto* w = dynamic_cast<InstallUI*>(ui::FromHandle(window))) w->FinishExit();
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
    close_btn->SetVisible(true);
    close_btn->SetEnabled(true);
    close_locked = false;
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
