// The full installer window: the start card with the agreement and the custom-install
// options, the installing card with progress and the picture carousel, and the completion.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/wrapper/install_ui.h"

// The carousel pictures: shared by the window and its download thread, so the thread
// never writes into records that went away with the window or the configuration.
struct CarouselRecord {
  std::string url;
  std::wstring local_path;         // written before `downloaded` is set
  std::atomic<bool> downloaded{false};
};
using CarouselSet = std::vector<std::unique_ptr<CarouselRecord>>;

// Outside operations the window calls, replaceable by tests and filled by the controller
// once it exists. An empty member keeps the default.
struct InstallWindowSeams {
  std::function<std::optional<std::wstring>(ui::WindowHandle owner)> pick_folder;
  std::function<void()> create_links;
  std::function<void()> launch_after_install;
  std::function<void()> launch_store;  // ask the store to install the app and tell the downloader
  // Ids of the processes with that executable name; nothing when the list cannot be taken.
  std::function<std::optional<std::vector<uint32_t>>(std::wstring_view)> list_processes;
  std::function<void(int64_t ms)> sleep_ms;
};
void SetInstallWindowSeams(InstallWindowSeams seams);

// Letters, digits, '.', '_' and '-' without "..": safe as a file name as it stands.
bool IsPlainPackageName(const std::string& name);
// "{channel}_{app id}" ("Velmoro" for no app id); an app id that is not a plain package
// name is replaced by its MD5 hex, so it can never leave the folder.
std::wstring CarouselFolderName(uint64_t channel_id, const std::string& app_id);
// Downloads every picture into `folder` (a Windows path inside `resources_root`), emptying
// the folder first.
void DownloadCarouselImages(std::shared_ptr<CarouselSet> set, std::wstring resources_root, std::wstring folder);
// Picture n: the downloaded file when every picture arrived, else the built-in one.
std::string CarouselPicture(const CarouselSet& set, int n);

// The completion steps of both windows, through the seams.
void CreateWindowLinks();
void LaunchAppAfterInstall();

// Waits for the store to exit (first look after 10 s, then every 5 s), then posts the
// hand-over to `window`; a window that is gone by then drops it.
void WaitForStoreExit(ui::WindowHandle window);

class InstallWindow : public InstallUI {
 public:
  static constexpr uint32_t kMsgStoreExited = 1043;
  static constexpr int kCarouselTimerId = 1;
  static constexpr int64_t kCarouselIntervalMs = 5000;

  InstallWindow();
  ~InstallWindow() override;

  std::wstring GetWindowClassName() const override { return L"velmoro_install"; }
  std::string GetSkinFile() const override { return "velmoro_install_ui.xml"; }

  void InitControls() override;
  void ShowStartCard() override;
  void OnFeedbackConfigReady() override;
  void UpdateInstallButton(bool enabled) override;
  void HandleInstallMessage(uint32_t message, uintptr_t wparam, intptr_t lparam, bool& handled) override;
  void OnNotify(ui::Notification& n) override;
  void StartInstall() override;
  void ShowInstallingBar(double percent) override;
  void OnInstallComplete() override;
  void HandleAppEvent(const InstallerAppInstallState& event) override;
  void Exec() override;

  void SwitchCard(std::string_view from, std::string_view to, bool legacy);
  void ShowCompleteCard();
  void OnClickButtonComplete();
  void UpdateLogoCard(std::string_view card);
  void ShowFirstCarouselImage();
  void ShowCarouselImage(int n);
  void OnClickButtonBrowse();
  void OnClickStartMenuOption();
  void OnClickDesktopLinkOption();
  void OnClickAutoStartOption();

  ui::Button* mini_btn = nullptr;
  ui::Container* display_card = nullptr;
  ui::Container* main_display_card = nullptr;
  ui::Container* main_logo_card = nullptr;
  ui::Container* app_logo_card = nullptr;
  ui::Label* app_install_name_label = nullptr;
  ui::Label* app_install_tips_label = nullptr;
  ui::Container* installing_display_card = nullptr;
  std::array<ui::Button*, 4> carousel_btns{};
  ui::Button* expand_btn = nullptr;
  ui::Button* expand_label = nullptr;
  ui::Container* custom_install_card = nullptr;
  ui::Label* browse_label = nullptr;
  ui::Container* browse_layout = nullptr;
  ui::Edit* install_path_edit = nullptr;
  ui::Button* browse_btn = nullptr;
  ui::Option* start_menu_option = nullptr;
  ui::Option* desktop_link_option = nullptr;
  ui::Option* auto_start_option = nullptr;
  ui::Button* feedback_icon = nullptr;
  ui::Button* feedback_label = nullptr;
  ui::Container* install_complete_card = nullptr;  // the skin has none
  ui::Button* complete_btn = nullptr;

  int carousel_index = 0;
  bool legacy_completion = true;
  bool install_started = false;
  std::shared_ptr<CarouselSet> carousel;

 private:
  void CompleteAfterStoreExit();
  // Stops the carousel's downloads (within about a second) and joins their thread.
  void EndCarouselDownload();
  std::shared_ptr<std::atomic<bool>> carousel_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread carousel_thread_;
  std::mutex ready_mu_;
  std::condition_variable ready_cv_;
  bool controls_ready_ = false;
};
