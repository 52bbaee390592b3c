// The common base of the two installer windows: the controls both skins name, progress
// and app events handed from other threads to the UI thread, the close request with its
// quit confirmation, the window's exit, the agreement option and document links, the
// close lock of the install stage, and the feedback group the message boxes show.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ui/window.h"
#include "report/page_report.h"
#include "src/impl/install_notify.h"
#include "src/wrapper/install_wrapper.h"
#include "src/wrapper/kiwa_group_cfg.h"

class InstallUI : public ui::Window, public InstallWrapper {
 public:
  // Window messages of the installer windows.
  static constexpr uint32_t kMsgProgress = 1040;   // payload: InstallProgress
  static constexpr uint32_t kMsgAppEvent = 1041;   // payload: the app event
  static constexpr uint32_t kMsgFeedback = 1042;   // payload: KiwaGroupCfg
  static constexpr int kCloseTimerMsPerComponent = 20000;

  InstallUI();
  ~InstallUI() override;

  // Kit hooks.
  bool OnCloseRequest(int code) override;
  intptr_t HandleCustomMessage(const ui::Message& message, bool& handled) override;
  void Notify(ui::Notification& n) override;

  // The windows' own parts.
  virtual void OnFeedbackConfigReady() = 0;
  virtual void UpdateInstallButton(bool enabled) = 0;
  virtual void HandleInstallMessage(uint32_t message, uintptr_t wparam, intptr_t lparam, bool& handled) = 0;
  virtual void OnNotify(ui::Notification& n) = 0;

  // Any thread: post heap copies to the UI thread.
  void OnProgress(const InstallProgress& progress) override;
  void OnAppEvent(const InstallerAppInstallState& event) override;

  void InitControls();
  void SetCloseLocked(bool locked);
  void OnAuthorizeClicked();
  void OpenAgreement();
  void OpenPrivacyPolicy();
  bool ConfirmQuit(std::string_view card);
  // Any thread. The window steps run on the UI thread; ExitOnce runs on the caller, so
  // a stop request is answered after the engine stopped.
  void Exit() override;

  // Where the feedback thread gets the group; tests replace it.
  static void SetFeedbackFetcherForTesting(std::function<KiwaGroupCfg(const std::string&)> fetch);

  ui::Container* main_card = nullptr;
  ui::Button* close_btn = nullptr;
  ui::Container* install_start_card = nullptr;
  ui::Button* install_btn = nullptr;
  ui::Option* authorize_option = nullptr;
  ui::Button* agreement_label = nullptr;
  ui::Button* policy_label = nullptr;
  ui::Container* installing_card = nullptr;
  ui::Label* installing_precent_label = nullptr;
  ui::Progress* installing_progress = nullptr;

  CurrentCard current_card;
  KiwaGroupCfg feedback_config;
  std::wstring display_name;
  double progress_weight = 0;
  bool start_at_once = false;
  std::wstring action_verb = L"安装";
  bool close_locked = false;
  bool close_timer_started = false;
  int close_timer_id = 101010;

 protected:
  // Creates the window from its skin, then runs it modally; returns its close code.
  int RunWindow(const std::wstring& title, uint32_t style);
  // From HandleInstallMessage: hands 1040 and 1041 with the heap copy they carry to
  // HandleProgress and HandleAppEvent; true when it was one of them.
  bool DispatchInstallMessage(uint32_t message, uintptr_t wparam);

 private:
  struct FeedbackFetch;
  void FinishExit();
  std::shared_ptr<FeedbackFetch> fetch_;
  const ui::Message* handling_ = nullptr;  // the message being handled
  bool quit_at_final_state_ = false;  // the display went away under the close lock
};
