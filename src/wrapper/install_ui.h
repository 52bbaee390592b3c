// The common base of the two installer windows: the controls both skins name, progress
// and app events handed from other threads to the UI thread and shown on the installing
// card, the close request with its quit confirmation, the window's exit, the agreement
// option and document links, the close lock of the install stage, and the feedback group
// the message boxes show.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/ui/window.h"
#include "report/page_report.h"
#include "src/impl/install_notify.h"
#include "src/wrapper/install_wrapper.h"
#include "src/wrapper/kiwa_group_cfg.h"

// Texts and readings both installer windows share.
std::wstring DownloadProgressText(double percent, const std::wstring& name);
std::wstring InstallStepText(const std::wstring& verb, const std::wstring& name);
std::wstring EngineStartText();
// A progress fraction from the store, clamped to 0..1; nothing for text that is not a
// finite number.
std::optional<double> ParseAppProgress(const std::string& text);

// The pictures the windows fetch: true when the file at the Windows path `path` is a
// whole PNG of at most `max_bytes` bytes with sides of at most `max_side`.
bool IsWholePngFile(std::wstring_view path, uint64_t max_bytes, uint32_t max_side);
// How many levels the Windows path `path` lies below `folder`, both resolved as the file
// facility resolves them ("." and "..", either slash, names compared without case); 0 for
// the folder itself. Nothing when it is not inside, or when either path is one the
// facility would not write (not a drive path, a NUL, Z:).
std::optional<size_t> DepthBelow(std::wstring_view folder, std::wstring_view path);

class InstallUI : public ui::Window, public InstallWrapper {
 public:
  // Window messages of the installer windows.
  static constexpr uint32_t kMsgProgress = 1040;   // payload: InstallProgress
  static constexpr uint32_t kMsgAppEvent = 1041;   // payload: the app event
  static constexpr uint32_t kMsgFeedback = 1042;   // payload: KiwaGroupCfg
  static constexpr int kCloseTimerMsPerComponent = 20000;
  static constexpr int kIconId = 101;
  static constexpr uint32_t kStyle = 0x86C80000 & ~ui::kWsVisible;
  static constexpr wchar_t kBrandName[] = L"ObriskLumo";
  static constexpr std::string_view kStartCard = "install_start_card";
  static constexpr std::string_view kInstallingCard = "installing_card";

  InstallUI();
  ~InstallUI() override;

  // Kit hooks. The window is made with its controls and icon, then shows its start.
  void InitWindow() override;
  bool OnCloseRequest(int code) override;
  intptr_t HandleCustomMessage(const ui::Message& message, bool& handled) override;
  void Notify(ui::Notification& n) override;

  // The windows' own parts.
  // The controls both skins name; a window adds its own after these.
  virtual void InitControls();
  virtual void ShowStartCard() = 0;
  // After the feedback group arrived; nothing by default.
  virtual void OnFeedbackConfigReady() {}
  virtual void UpdateInstallButton(bool enabled) = 0;
  // The window's messages; by default progress and app events (DispatchInstallMessage).
  virtual void HandleInstallMessage(uint32_t message, uintptr_t wparam, intptr_t lparam, bool& handled);
  virtual void OnNotify(ui::Notification& n) = 0;
  // The start of the install, from the install button or at once.
  virtual void StartInstall() = 0;
  // The bar while a component is set up; `percent` is the engine's, weighted.
  virtual void ShowInstallingBar(double percent) = 0;
  // After the engine's completion, the close lock lifted.
  virtual void OnInstallComplete() = 0;

  // Any thread: post heap copies to the UI thread.
  void OnProgress(const InstallProgress& progress) override;
  void OnAppEvent(const InstallerAppInstallState& event) override;
  // UI thread: the engine's progress on the installing card.
  void HandleProgress(const InstallProgress& progress) override;

  void SetCloseLocked(bool locked);
  // The engine has begun the install stage (the window may not have heard yet).
  bool InInstallStage() const;
  void OnAuthorizeClicked();
  void OpenAgreement();
  void OpenPrivacyPolicy();
  bool ConfirmQuit(std::string_view card);
  // The clicks on the controls both skins name; false for any other sender.
  bool OnSharedClick(ui::Control* sender);
  // The install button's look, from "<prefix>normal.png", "hover.png" and "disable.png".
  void ShowInstallButton(bool enabled, const std::string& image_prefix);
  // The store's download progress of `name` (text from the app event); false when the
  // text is not a number, which is logged and not shown.
  bool ShowAppDownload(const std::string& progress, const std::wstring& name);
  void ShowFailureText();
  void ShowProgressText(const std::wstring& text);
  void SetProgressBar(double value);
  // Null controls are passed over: a skin may leave any of them out.
  static void ShowText(ui::Label* label, const std::wstring& text);
  static void SetButtonImages(ui::Button* button, const std::string& normal, const std::string& hot);
  // Any thread. The window steps run on the UI thread; ExitOnce runs on the caller, so
  // a stop request is answered after the engine stopped.
  void Exit() override;

  // Where the feedback thread gets the group; tests replace it.
  static void SetFeedbackFetcherForTesting(std::function<KiwaGroupCfg(const std::string&)> fetch);

  // The failure text for the engine's error code and the install UI option.
  static std::wstring FailureText();
  static std::wstring ComponentName(std::optional<ComponentType> type);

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
  bool download_seen = false;  // the engine reported a download
  bool close_timer_started = false;
  int close_timer_id = 101010;

 protected:
  // Creates the window from its skin, then runs it modally; returns its close code. Nothing
  // (0) once the exit has begun. Either way the feedback group's fetch has ended when it
  // returns.
  int RunWindow(const std::wstring& title, uint32_t style);
  // Stops the feedback group's request (within about a second) and joins its thread.
  void EndFeedbackFetch();
  // UI thread: whether `front`'s window is made and not yet destroyed. Tasks posted from
  // other threads ask it when they run (inside a loop, so after the window was made), not
  // when they were posted. Reads nothing of `front`.
  static bool IsLiveWindow(const InstallUI* front);
  // From HandleInstallMessage: hands 1040 and 1041 with the heap copy they carry to
  // HandleProgress and HandleAppEvent; true when it was one of them.
  bool DispatchInstallMessage(uint32_t message, uintptr_t wparam);

 private:
  struct FeedbackFetch;
  void FinishExit();
  int CreateAndShow(const std::wstring& title, uint32_t style);
  std::shared_ptr<FeedbackFetch> fetch_;
  std::thread fetch_thread_;
  const ui::Message* handling_ = nullptr;  // the message being handled
  bool quit_at_final_state_ = false;  // the display went away under the close lock
};
