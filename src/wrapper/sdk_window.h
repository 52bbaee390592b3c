// The compact window of an install started on behalf of a partner app: it asks whether
// to install (or run) the app, names it and shows its logo when the store knows it,
// installs the engine when needed and then follows the store's install of the app.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "src/wrapper/app_detail.h"
#include "src/wrapper/install_ui.h"

// Outside questions the window asks, replaceable by tests. An empty member keeps the
// default.
struct SdkWindowSeams {
  std::function<bool()> is_installed;
};
void SetSdkWindowSeams(SdkWindowSeams seams);

// "{app id}.png" for a plain package name, else "{MD5 hex of the app id}.png": the name
// can never leave the folder it is put in.
std::wstring SdkLogoFileName(const std::string& app_id);
// Downloads the http(s) `url` to `folder`\`file_name` through a temporary file beside it;
// true when a PNG arrived. Anything else leaves neither file behind.
bool DownloadSdkLogo(const std::string& url, const std::wstring& folder, const std::wstring& file_name);

class SdkWindow : public InstallUI {
 public:
  static constexpr int kWidth = 606;
  static constexpr int kHeight = 412;
  // How long an install asked for waits for the app's description (on the window's
  // clock): it names the app in the install's reports and the store's command, but a
  // lookup that hangs must not hold what the user asked for.
  static constexpr int64_t kLookupWaitMs = 8000;
  static constexpr int kLookupWaitTimerId = 101011;

  SdkWindow();
  // Ends the lookup (see Exec) and waits for its thread.
  ~SdkWindow() override;

  std::wstring GetWindowClassName() const override { return L"velmoro_install_sdk"; }
  std::string GetSkinFile() const override { return "velmoro_install_sdk_ui.xml"; }

  void InitControls() override;
  void ShowStartCard() override;
  void UpdateInstallButton(bool enabled) override;
  void OnNotify(ui::Notification& n) override;
  void StartInstall() override;
  void ShowInstallingBar(double percent) override;
  void OnInstallComplete() override;
  void HandleAppEvent(const InstallerAppInstallState& event) override;
  // Shows the window at once and looks the app up beside it: every stop of the run (a
  // command, a signal, a lost display, a quit) reaches a shown window, and ends the lookup's
  // request and its wait for the graphics facts. What the lookup finds then names the app
  // on the window; an install asked for meanwhile shows its installing card at once and
  // starts once the lookup is in, or after kLookupWaitMs without it.
  void Exec() override;

  // The lookup on the calling thread, its finding applied at once (before Exec, which then
  // looks up nothing).
  void LoadAppDetail();
  void ShowStartTexts();
  void ShowInstallingTexts();
  void FinishInstall(bool launch);

  ui::Label* title_label = nullptr;
  ui::Label* content_label = nullptr;
  ui::Label* app_label = nullptr;
  ui::Label* app_name_label = nullptr;
  ui::Button* cancel_btn = nullptr;

  std::wstring logo_path;  // Windows path; empty: the skin's logo
  bool install_started = false;  // the installing card shows

 private:
  // What the lookup found: the app's description and its logo's Windows path (empty: the
  // skin's logo). Made on any thread, applied on the UI thread.
  struct Found {
    std::optional<AppDetail> detail;
    std::wstring logo;
  };
  static Found FindAppDetail(const std::string& app_id);
  void ApplyAppDetail(const Found& found);
  void ShowAppNameAndLogo();
  // The start of the install thread (or the store's, when installed already): the last
  // step of StartInstall, which may wait for the lookup.
  void BeginInstall();
  void EndLookup();

  // UI thread only, as all the window's state.
  bool detail_due_ = false;       // the app is still to be looked up
  bool install_waiting_ = false;  // the installing card shows; the install waits for the lookup
  // The install began: the configuration it reads is settled, and a later description of
  // the app changes only what the window shows.
  bool config_settled_ = false;
  std::shared_ptr<std::atomic<bool>> lookup_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread lookup_thread_;
};
