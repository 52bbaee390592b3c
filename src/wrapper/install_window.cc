/*
 * Drives the full-size installer window: it takes the install options from the global config,
 * fetches carousel pictures on a background thread, and moves the user through the start, custom,
 * installing and complete cards. Clicks and timer ticks arrive through OnNotify, and engine and
 * store events arrive through HandleAppEvent and HandleInstallMessage. Every card change goes
 * through SwitchCard, which resizes the window, toggles controls, reports exposures and records
 * current_card. Links, store launches, sleeps, process lists and the folder picker go through
 * replaceable seams, so tests can swap them. The carousel thread shares the CarouselSet and a stop
 * flag with the window, and EndCarouselDownload joins it before the run or the destructor ends.
 */
#include "src/wrapper/install_window.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <cwctype>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/http_request.h"
#include "common/http_transport.h"
#include "common/logger.h"
#include "common/machine_probes.h"
#include "common/md5.h"
#include "common/product_paths.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/text.h"
#include "report/report.h"
#include "config/global_config.h"
#include "src/impl/shortcuts.h"
#include "config/install_state.h"
#include "src/tool/store_launch.h"
#include "src/wrapper/feedback_tip_box.h"
#include "src/wrapper/folder_picker.h"
#include "src/wrapper/message_box.h"

namespace {

constexpr std::string_view kCustomCard = "custom_install_card";
constexpr std::string_view kCompleteCard = "install_complete_card";

// Guards g_seams. Seams() returns a copy taken under the lock, so each seam is called without
// holding the mutex, and a concurrent SetInstallWindowSeams cannot change it mid-call.
std::mutex g_seams_mu;
InstallWindowSeams g_seams;

InstallWindowSeams Seams() {
  std::lock_guard lock(g_seams_mu);
  return g_seams;
}

// Each wrapper below calls the seam when a test has set one, and the real action otherwise.
void CreateLinks() {
  auto s = Seams();
  s.create_links ? s.create_links() : CreateInstallLinks();
}

void LaunchStoreAfterInstall() {
  auto s = Seams();
  s.launch_after_install ? s.launch_after_install() : LaunchAfterInstall();
}

void LaunchStore() {
  auto s = Seams();
  if (s.launch_store) s.launch_store();
  else LaunchMarketInstallAndNoticeDownloader();
}

void SleepMs(int64_t ms) {
  auto s = Seams();
  if (s.sleep_ms) s.sleep_ms(ms);
  else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// WaitForStoreExit treats a failed listing (nullopt) like an empty one, which ends its wait.
std::optional<std::vector<uint32_t>> ListProcesses(std::wstring_view name) {
  auto s = Seams();
  if (s.list_processes) return s.list_processes(name);
  return platform::FindProcessesByName(name);
}

// The picker opens on the folder whose choice keeps `install_path` as it is: the one
// above the product folder.
std::optional<std::wstring> PickFolder(ui::WindowHandle owner, const std::wstring& install_path) {
  auto s = Seams();
  if (s.pick_folder) return s.pick_folder(owner);
  // Example: "D:\Apps" plus the product suffix becomes "D:\Apps". "D:" plus the suffix becomes
  // "D:", which gets a backslash back as "D:\", so the picker opens on the drive root rather than
  // on a drive-relative path.
  std::wstring folder = install_path;
  const std::wstring product = L"\\Velmoro";
  // The strict size test keeps a path that is only the suffix from being cut to nothing.
  if (folder.size() > product.size() && folder.ends_with(product)) {
    folder.resize(folder.size() - product.size());
    if (folder.size() == 2 && folder[1] == L':') folder += L'\\';
  }
  return ShowFolderPicker(owner, folder);
}

// Case-insensitive comparison of drive letters.
bool SameLetter(wchar_t a, wchar_t b) { return std::towupper(a) == std::towupper(b); }

std::string EnableText(bool on) { return on ? "enable" : "disable"; }

}  // namespace

void CreateWindowLinks() { CreateLinks(); }
void LaunchAppAfterInstall() { LaunchStoreAfterInstall(); }

void SetInstallWindowSeams(InstallWindowSeams seams) {
  std::lock_guard lock(g_seams_mu);
  g_seams = std::move(seams);
}

// ---- carousel ----

namespace {

// Each picture is fetched within the bounds of the SDK window's logo; the window shows
// its built-in pictures without it.
constexpr uint32_t kCarouselDeadlineMs = 4000;
constexpr uint64_t kMaxCarouselBytes = 1u << 20;
constexpr uint32_t kMaxCarouselSide = 2048;

}  // namespace

// Accepts only ASCII letters, digits, '.', '_' and '-', with no "..", so the name can serve as one
// folder component. For example "com.app_1" passes, while "a/b" and "x..y" fail.
bool IsPlainPackageName(const std::string& name) {
  return !name.empty() && name.find("..") == std::string::npos &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) {
           // ASCII only, whatever the process locale says about other bytes.
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
         });
}

// The folder name is "<channel>_<name>". An empty app id uses the default product name, and an id
// with other characters is replaced by its Md5Hex digest, so channel 7 with "a b" gives "7_"
// followed by the digest.
std::wstring CarouselFolderName(uint64_t channel_id, const std::string& app_id) {
  std::string name = app_id;
  if (name.empty()) {
    name = "Velmoro";
  } else {
    if (!IsPlainPackageName(name)) name = Md5Hex(app_id);
  }
  return platform::Utf8ToWide(fmt::format("{}_{}", channel_id, name));
}

std::string CarouselPicture(const CarouselSet& set, int n) {
  // Fetched pictures are used only once every record has downloaded. Until then, and for any n
  // past the set, the built-in img/carousel_<n>.png is shown; with two records, indices 2 and 3
  // stay built-in. The acquire loads pair with the release store in DownloadCarouselImages, so the
  // local_path written before it is visible here.
  bool all = !set.empty() && n < static_cast<int>(set.size());
  for (const auto& r : set) all = all && r->downloaded.load(std::memory_order_acquire);
  if (all) return platform::WideToUtf8(set[n]->local_path);
  return fmt::format("img/carousel_{}.png", n);
}

void DownloadCarouselImages(std::shared_ptr<CarouselSet> set, std::wstring resources_root, std::wstring folder) {
  namespace files = platform::files;
  // Only ever a folder strictly below the install-resources folder is wiped.
  const auto depth = DepthBelow(resources_root, folder);
  // nullopt means the folder is outside the root or not writable. 0 means the resources root
  // itself, which must not be wiped.
  if (!depth || *depth == 0) {
    LOG_WRITE("carousel folder outside the resources folder: {}", platform::WideToUtf8(folder));
    return;
  }
  // The folder is emptied first, so files left from an earlier run are not taken as this run's
  // pictures.
  files::RemoveTree(folder);
  files::CreateDirectories(folder);
  // The loop also stops between pictures once HttpStopRequested reports a stop, under the
  // HttpStopScope the thread runs in.
  for (size_t i = 0; i < set->size() && !HttpStopRequested(); ++i) {
    CarouselRecord& r = *(*set)[i];
    const std::wstring local = folder + L"\\" + fmt::format(L"carousel_{}.png", i);
    r.local_path = local;
    files::DeleteFile(local);
    // Both attempts are bounded: the second one with the same bounds as the first.
    const DownloadBounds bounds{kMaxCarouselBytes, kCarouselDeadlineMs};
    HttpResponse first = CurlDownload(r.url, local, bounds);
    // Success needs no transport error and an HTTP status from 1 to 399. A 200 passes; a 404, or a
    // status of 0, leads to one retry.
    bool ok = first.error_code == 0 && first.http_code > 0 && first.http_code <= 399;
    if (!ok) {
      files::DeleteFile(local);
      HttpResponse second = CurlDownload(r.url, local, bounds);
      ok = second.error_code == 0 && second.http_code > 0 && second.http_code <= 399;
    }
    // A record is marked downloaded only after the file is confirmed as a whole PNG of at most 1
    // MiB (1<<20 bytes) and 2048 pixels a side. Any other result is deleted, so no partial file
    // stays behind.
    if (ok && files::FileExists(local) && IsWholePngFile(local, kMaxCarouselBytes, kMaxCarouselSide)) {
      r.downloaded.store(true, std::memory_order_release);
    } else {
      files::DeleteFile(local);
    }
  }
}

// Runs on a detached thread. The first check comes after 10 s, and later checks come every 5 s
// until no store process is listed. Then it posts kMsgStoreExited, which HandleInstallMessage
// turns into the complete card.
void WaitForStoreExit(ui::WindowHandle window) {
  SleepMs(5000);
  for (;;) {
    SleepMs(5000);
    auto running = ListProcesses(L"VelmoroStore.exe");
    if (!running || running->empty()) break;
  }
  ui::PostMessage(window, InstallWindow::kMsgStoreExited);
}

// ---- window ----

InstallWindow::InstallWindow() {
  auto* config = GlobalConfig::GetInstance();
  const auto& c = config->install_config;
  // With an install priority set, the window's stage fills 18% of the bar (ShowInstallingBar shows
  // 18); otherwise it fills all of it (100).
  progress_weight = c.install_priority.value_or(0) != 0 ? 0.18 : 1.0;
  // install_mode 1 makes ShowStartCard start the install at once instead of waiting for the
  // install button.
  start_at_once = c.install_mode.value_or(0) == 1;
  carousel = std::make_shared<CarouselSet>();
  // One record per configured image, holding only its url. The download thread fills local_path
  // and downloaded.
  for (const auto& image : config->carousel_images) {
    auto r = std::make_unique<CarouselRecord>();
    r->url = image.url;
    carousel->push_back(std::move(r));
  }
  if (!carousel->empty()) {
    const std::wstring root = GetProductTempDir(2);
    const std::wstring folder =
        root + L"\\" + CarouselFolderName(c.channel_id.value_or(0), c.app_id.value_or(""));
    // Joined, never detached: downloads left running past the run would still be in
    // libcurl while the process's exit tears it down.
    carousel_thread_ = std::thread([set = carousel, root, folder, stop = carousel_stop_] {
      // The lambda captures shared copies of the set and the stop flag rather than this, so it
      // touches nothing of the window itself.
      HttpStopScope scope([stop] { return stop->load(); });
      DownloadCarouselImages(set, root, folder);
    });
  }
}

InstallWindow::~InstallWindow() {
  // The download thread is stopped and joined before the window is destroyed.
  EndCarouselDownload();
  Destroy();
}

void InstallWindow::EndCarouselDownload() {
  carousel_stop_->store(true);
  // A later call finds the thread no longer joinable and only sets the flag again.
  if (carousel_thread_.joinable()) carousel_thread_.join();
}

void InstallWindow::ShowStartCard() {
  // Already installed: the completion runs without a window (see Exec).
  if (already_installed.load()) return;
  // current_card pairs the card name with the start-at-once flag, which the exposure report also
  // receives.
  current_card = {kStartCard, start_at_once};
  ReportInstallStartCardExposure(true, start_at_once);
  if (start_at_once) {
    StartInstall();
  } else {
    UpdateLogoCard(kStartCard);
    // The install button starts disabled unless the agreement option is already selected; a
    // missing option counts as unselected.
    UpdateInstallButton(authorize_option && authorize_option->selected());
    if (install_start_card) install_start_card->SetVisible(true);
    if (custom_install_card) custom_install_card->SetVisible(false);
  }
}

void InstallWindow::InitControls() {
  // The base finds the shared controls first, then this adds the full-size skin's own, any of
  // which may be null.
  InstallUI::InitControls();
  mini_btn = Find<ui::Button>("mini_btn");
  display_card = Find<ui::Container>("display_card");
  main_display_card = Find<ui::Container>("main_display_card");
  main_logo_card = Find<ui::Container>("main_logo_card");
  app_logo_card = Find<ui::Container>("app_logo_card");
  app_install_name_label = Find<ui::Label>("app_install_name_label");
  app_install_tips_label = Find<ui::Label>("app_install_tips_label");
  installing_display_card = Find<ui::Container>("installing_display_card");
  for (int i = 0; i < 4; ++i) carousel_btns[i] = Find<ui::Button>(fmt::format("carousel_{}_btn", i));
  expand_btn = Find<ui::Button>("expand_btn");
  expand_label = Find<ui::Button>("expand_label");
  custom_install_card = Find<ui::Container>("custom_install_card");
  browse_label = Find<ui::Label>("browse_label");
  browse_layout = Find<ui::Container>("browse_layout");
  install_path_edit = Find<ui::Edit>("install_path_edit");
  browse_btn = Find<ui::Button>("browse_btn");
  start_menu_option = Find<ui::Option>("start_menu_option");
  desktop_link_option = Find<ui::Option>("desktop_link_option");
  auto_start_option = Find<ui::Option>("auto_start_option");
  feedback_icon = Find<ui::Button>("feedback_icon");
  feedback_label = Find<ui::Button>("feedback_label");
  install_complete_card = Find<ui::Container>("install_complete_card");
  complete_btn = Find<ui::Button>("complete_btn");
  if (auto* l = Find<ui::Label>("title_tag_label")) l->SetVisible(false);
  if (auto* l = Find<ui::Label>("main_logo_tag_label")) l->SetVisible(false);
  if (mini_btn) mini_btn->SetPadding({498, 16, 0, 0});

  auto* config = GlobalConfig::GetInstance();
  const auto& c = config->install_config;
  // The controls start from the global config values, and StartInstall reads them back into the
  // config.
  if (install_path_edit) install_path_edit->SetText(config->install_dir);
  if (start_menu_option) start_menu_option->Selected(c.create_start_menu_link.value_or(0) != 0, true);
  if (desktop_link_option) desktop_link_option->Selected(c.create_desktop_link.value_or(0) != 0, true);
  if (auto_start_option) auto_start_option->Selected(c.auto_start_market.value_or(0) != 0, true);
  // Setting controls_ready_ under ready_mu_ and notifying wakes an OnFeedbackConfigReady that is
  // waiting on another thread.
  std::lock_guard lock(ready_mu_);
  controls_ready_ = true;
  ready_cv_.notify_all();
}

void InstallWindow::OnFeedbackConfigReady() {
  // The base hands the group over on the UI thread after the window was built, so the
  // controls exist by now. The UI thread makes the controls itself and must never wait
  // for them; a call from elsewhere waits a bounded time for a window that may never come.
  std::unique_lock lock(ready_mu_);
  if (controls_ready_ || ui::IsUiThread()) return;
  // After 5 s without the controls it only logs and returns.
  if (!ready_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return controls_ready_; }))
    LOG_WRITE("feedback config: controls not ready");
}

void InstallWindow::UpdateInstallButton(bool enabled) {
  // Only the start and custom cards show the button; on later cards the call does nothing.
  if (current_card.name != kStartCard && current_card.name != kCustomCard) return;
  if (!install_btn) return;
  // The app look applies when an app must be pulled up and the source is not the SDK. It uses the
  // app button images plus a text padding of 25,0,0,0.
  const bool app_look = IsNeedPullUpApp() && !IsSdkSource();
  ShowInstallButton(enabled, app_look ? "img/main_app_btn_" : "img/main_btn_");
  if (app_look) install_btn->SetAttribute("textpadding", "25,0,0,0");
}

// The card argument is unused. The app look shows the app logo card with the name and tips texts;
// otherwise the main logo card is shown.
void InstallWindow::UpdateLogoCard(std::string_view) {
  const bool app_look = IsNeedPullUpApp() && !IsSdkSource();
  if (main_logo_card) main_logo_card->SetVisible(!app_look);
  if (app_logo_card) app_logo_card->SetVisible(app_look);
  if (!app_look) return;
  ShowText(app_install_name_label, display_name);
  ShowText(app_install_tips_label, fmt::format(L"安装{}，在电脑端使用{}", kBrandName, display_name));
}

void InstallWindow::Exec() {
  CheckAlreadyInstalled();
  // For an existing install the completion steps run without RunWindow ever making the window, and
  // the carousel thread is then joined.
  if (already_installed.load()) {
    LOG_WRITE("velmoro already install");
    ShowCompleteCard();
    EndCarouselDownload();
    return;
  }
  // RunWindow returns only after the window closed and the feedback fetch ended.
  RunWindow(display_name, kStyle);
  // Nobody sees the pictures any more.
  EndCarouselDownload();
}

void InstallWindow::StartInstall() {
  // install_started keeps a second click, or the start-at-once path, from starting the install
  // twice.
  if (install_started) return;
  install_started = true;
  SwitchCard(current_card.name, kInstallingCard, start_at_once);
  auto* config = GlobalConfig::GetInstance();
  auto& c = config->install_config;
  // Each option overrides its config value, and a missing option keeps the config's value; a skin
  // without desktop_link_option keeps create_desktop_link as configured.
  if (install_path_edit) config->install_dir = install_path_edit->text();
  auto selected = [](ui::Option* o, std::optional<int32_t> current) {
    return o ? o->selected() : current.value_or(0) != 0;
  };
  const bool desktop = selected(desktop_link_option, c.create_desktop_link);
  const bool start_menu = selected(start_menu_option, c.create_start_menu_link);
  const bool auto_start = selected(auto_start_option, c.auto_start_market);
  c.create_desktop_link = desktop ? 1 : 0;
  c.create_start_menu_link = start_menu ? 1 : 0;
  c.auto_start_market = auto_start ? 1 : 0;
  // The choices are written to the config before StartInstallThread, so the install thread sees
  // the final values.
  StartInstallThread();
  ReportParams params{{"setup_create_start_menu_link", EnableText(start_menu)},
                      {"setup_create_desktop_link", EnableText(desktop)},
                      {"setup_auto_start_market", EnableText(auto_start)}};
  ReportClick(kStartCard, "install_btn", params);
}

// The whole component stage fills the window's share of the bar.
void InstallWindow::ShowInstallingBar(double) { SetProgressBar(progress_weight * 100); }

void InstallWindow::OnInstallComplete() {
  // With an app to pull up and install_priority exactly 1, completion waits for the store: the
  // store is launched and a detached thread polls for its exit. Otherwise the complete card
  // follows at once.
  if (IsNeedPullUpApp() && GlobalConfig::GetInstance()->install_config.install_priority.value_or(0) == 1) {
    LaunchStore();
    std::thread(WaitForStoreExit, hwnd()).detach();
  } else {
    SwitchCard(current_card.name, kCompleteCard, false);
  }
}

void InstallWindow::HandleAppEvent(const InstallerAppInstallState& event) {
  const std::string& state = event.state;
  const std::string& progress_text = event.progress;
  const bool installing_engine = event.is_installing_engine;
  // Events for the engine install show a fixed component name instead of display_name.
  const std::wstring name = installing_engine ? L"虚拟化组件" : display_name;
  auto* config = GlobalConfig::GetInstance();
  if (state == "app_downloading") {
    ShowAppDownload(progress_text, name);
  } else if (state == "app_download_complete") {
    // With app_type 1, a finished download shows the engine-start text instead of a 100% download
    // line.
    if (config->install_config.app_type.value_or(0) == 1)
      ShowProgressText(EngineStartText());
    else
      ShowProgressText(DownloadProgressText(100.0, name));
  } else if (state == "app_install_start" || state == "app_installing") {
    ShowProgressText(InstallStepText(action_verb, name));
  } else if (state == "app_install_complete") {
    SwitchCard(current_card.name, kCompleteCard, false);
  } else if (state == "app_download_error" || state == "app_install_error") {
    // Clearing install_priority keeps the completion from launching or waiting on the store.
    config->install_config.install_priority = 0;
    SwitchCard(current_card.name, kCompleteCard, false);
  } else if (state == "app_download_pause" || state == "app_download_removed" || state == "velmoro_store_exit") {
    // A pause, a removal or the store's exit closes the window with code 1.
    Close(1);
  }
}

void InstallWindow::HandleInstallMessage(uint32_t message, uintptr_t wparam, intptr_t, bool& handled) {
  if (DispatchInstallMessage(message, wparam)) {
    handled = true;
  } else if (message == kMsgFeedback) {
    handled = true;
  } else if (message == kMsgStoreExited) {
    handled = true;
    CompleteAfterStoreExit();
  }
}

void InstallWindow::CompleteAfterStoreExit() {
  // Reached from kMsgStoreExited. Clearing install_priority keeps the completion from waiting on
  // the store a second time.
  GlobalConfig::GetInstance()->install_config.install_priority = 0;
  SwitchCard(current_card.name, kCompleteCard, false);
}

void InstallWindow::SwitchCard(std::string_view from, std::string_view to, bool legacy) {
  // Only the listed pairs of cards do more than update current_card. Any other pair, such as start
  // to complete, just records the new card.
  if (from == to) return;
  auto show = [](ui::Control* c, bool on) {
    if (c) c->SetVisible(on);
  };
  auto to_main_size = [&] {
    // 664x480 is the main size. The custom card uses 580, or 528 on a reinstall, where the folder
    // choice is hidden.
    ResizeClient(664, 480);
    if (main_card) main_card->SetBkImage("img/bkg_main.png");
  };
  auto start_installing = [&] {
    show(main_display_card, false);
    show(install_start_card, false);
    show(custom_install_card, false);
    show(installing_display_card, true);
    show(installing_card, true);
    // The carousel restarts at picture 0, and the timer on display_card (or the root) advances it
    // through OnNotify.
    ShowFirstCarouselImage();
    SetTimer(display_card ? static_cast<ui::Control*>(display_card) : root(), kCarouselTimerId, kCarouselIntervalMs);
  };
  if (from == kStartCard && to == kCustomCard) {
    if (IsReinstall()) {
      ResizeClient(664, 528);
      show(browse_label, false);
      show(browse_layout, false);
    } else {
      ResizeClient(664, 580);
    }
    if (main_card) main_card->SetBkImage("img/bkg_custom_install.png");
    SetButtonImages(expand_btn, "img/expand_up_btn_normal.png", "img/expand_up_btn_hover.png");
    show(custom_install_card, true);
    ReportCustomInstallCardExposure(true);
  } else if (from == kCustomCard && to == kStartCard) {
    to_main_size();
    SetButtonImages(expand_btn, "img/expand_down_btn_normal.png", "img/expand_down_btn_hover.png");
    show(install_start_card, true);
    show(custom_install_card, false);
    ReportCustomInstallCardExposure(false);
  } else if (from == kStartCard && to == kInstallingCard) {
    start_installing();
    ReportInstallStartCardExposure(false, legacy);
    ReportInstallingCardExposure(true);
  } else if (from == kCustomCard && to == kInstallingCard) {
    to_main_size();
    start_installing();
    ReportInstallStartCardExposure(false, legacy);
    ReportCustomInstallCardExposure(false);
    ReportInstallingCardExposure(true);
  } else if (from == kInstallingCard && to == kCompleteCard) {
    KillTimer(display_card ? static_cast<ui::Control*>(display_card) : root(), kCarouselTimerId);
    ReportInstallingCardExposure(false);
    // This branch returns early because ShowCompleteCard sets current_card itself, with
    // legacy_completion, and then finishes the run.
    current_card = {kCompleteCard, false};
    ShowCompleteCard();
    return;
  }
  current_card = {to == kStartCard       ? kStartCard
                  : to == kCustomCard    ? kCustomCard
                  : to == kInstallingCard ? kInstallingCard
                                          : kCompleteCard,
                  false};
}

void InstallWindow::ShowCompleteCard() {
  current_card = {kCompleteCard, legacy_completion};
  ReportInstallCompleteCardExposure(true, legacy_completion);
  // Completion goes straight on to the complete button's action, without waiting for a click.
  OnClickButtonComplete();
}

void InstallWindow::OnClickButtonComplete() {
  CreateLinks();
  ReportParams params;
  ReportClickWithLegacy(kCompleteCard, "complete_btn", legacy_completion, params);
  // A non-zero pullup_type launches the app once the links are made.
  if (GlobalConfig::GetInstance()->install_config.pullup_type.value_or(0) != 0) LaunchStoreAfterInstall();
  // With a live window, Exit runs the window's exit steps. Without one, ExitOnce and the
  // end-of-exposure report run here directly.
  if (alive()) {
    Exit();
  } else {
    ExitOnce();
    ReportCardExposureEnd(current_card);
  }
}

void InstallWindow::ShowFirstCarouselImage() {
  if (display_card) display_card->SetBkImage(CarouselPicture(*carousel, 0));
}

void InstallWindow::ShowCarouselImage(int n) {
  // Wraps any index into 0..3, negatives included: 5 gives 1 and -1 gives 3.
  const int b = ((n % 4) + 4) % 4;
  // The previous dot is dimmed before the new one lights, and carousel_index is updated last.
  if (carousel_btns[carousel_index]) carousel_btns[carousel_index]->SetBkImage("img/carousel_disable_btn.png");
  if (carousel_btns[b]) carousel_btns[b]->SetBkImage("img/carousel_enable_btn.png");
  if (display_card) display_card->SetBkImage(CarouselPicture(*carousel, b));
  carousel_index = b;
}

void InstallWindow::OnNotify(ui::Notification& n) {
  // Ticks from another sender or timer id are ignored; each carousel tick moves to the next
  // picture.
  if (n.type == "timer") {
    ui::Control* carousel_owner = display_card ? static_cast<ui::Control*>(display_card) : root();
    if (n.sender == carousel_owner && n.wparam == static_cast<uintptr_t>(kCarouselTimerId))
      ShowCarouselImage(carousel_index + 1);
    return;
  }
  if (n.type != "click" || !n.sender) return;
  ui::Control* s = n.sender;
  // Clicks on the controls both skins share are handled by the base first.
  if (OnSharedClick(s)) return;
  if (s == mini_btn) {
    ReportParams params;
    ReportClick(current_card.name, "mini_btn", params);
    Minimize();
  } else if (s == expand_btn || s == expand_label) {
    ReportParams params;
    ReportClick(kStartCard, "expand_btn", params);
    // The expand button or label switches from the start card to the custom card; from the custom
    // card it switches back to the start card.
    SwitchCard(current_card.name, current_card.name == kStartCard ? kCustomCard : kStartCard, false);
  } else if (s == browse_btn) {
    OnClickButtonBrowse();
  } else if (s == start_menu_option) {
    OnClickStartMenuOption();
  } else if (s == desktop_link_option) {
    OnClickDesktopLinkOption();
  } else if (s == auto_start_option) {
    OnClickAutoStartOption();
  } else if (s == feedback_icon || s == feedback_label) {
    ShowFeedbackTipBox(hwnd(), std::string(current_card.name), feedback_config);
    ReportParams params;
    // The report names the sender, so icon clicks and label clicks are told apart.
    ReportClick(kInstallingCard, s->name(), params);
  } else if (s == complete_btn) {
    OnClickButtonComplete();
  } else {
    // A click on dot i jumps straight to picture i.
    for (int i = 0; i < 4; ++i)
      if (s == carousel_btns[i]) ShowCarouselImage(i);
  }
}

// ---- custom install ----

namespace {

void OptionClicked(ui::Option* option, std::optional<int32_t>& field, const char* element) {
  // The field is set to the inverse of the option's selected state as read here. A null option
  // reads as unselected, so its field becomes 1.
  const bool now = !(option && option->selected());
  field = now ? 1 : 0;
  ReportParams params{{"setup", EnableText(now)}};
  ReportClick(kCustomCard, element, params);
}

}  // namespace

void InstallWindow::OnClickStartMenuOption() {
  OptionClicked(start_menu_option, GlobalConfig::GetInstance()->install_config.create_start_menu_link,
                "start_menu_option");
}

void InstallWindow::OnClickDesktopLinkOption() {
  auto* config = GlobalConfig::GetInstance();
  // The desktop option also sets desktop_link_changed in the config.
  config->desktop_link_changed = true;
  OptionClicked(desktop_link_option, config->install_config.create_desktop_link, "desktop_link_option");
}

void InstallWindow::OnClickAutoStartOption() {
  OptionClicked(auto_start_option, GlobalConfig::GetInstance()->install_config.auto_start_market, "auto_start_option");
}

void InstallWindow::OnClickButtonBrowse() {
  ReportParams params;
  ReportClick(kCustomCard, "browse_btn", params);
  const auto chosen = PickFolder(hwnd(), install_path_edit ? install_path_edit->text() : L"");
  // A cancelled or empty choice leaves everything unchanged.
  if (!chosen || chosen->empty()) return;
  const std::wstring& path = *chosen;
  auto* config = GlobalConfig::GetInstance();
  // has_letter needs "X:" at the start. The letter is upper-cased for the drive checks, and is 0
  // when absent.
  const bool has_letter = path.size() >= 2 && path[1] == L':' && std::iswalpha(path[0]);
  const wchar_t letter = has_letter ? static_cast<wchar_t>(std::towupper(path[0])) : 0;
  auto advise = [&](const char* card, const std::wstring& content) {
    ShowTinyMessageBox(hwnd(), card, std::string(current_card.name), L"安装建议", content, feedback_config, L"确定",
                       L"");
  };
  // The drive is judged before anything is created on it; a path without a drive letter
  // cannot be checked and gets the same advice.
  if (!has_letter || IsUsbDrive(letter) || !IsNtfsOrRefsVolume(letter)) {
    // The advice names the path's first character, as it does for a drive letter.
    const std::wstring shown(1, has_letter ? letter : path[0]);
    advise("removeable_tip_card",
           fmt::format(L"该目录所在的{}盘是移动硬盘或者不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）",
                       shown));
    return;
  }
  // 0 for a folder that is there or was made; refused on Z:, the host's own tree.
  if (platform::files::CreateDirectories(path) != 0) return;
  std::wstring install = path;
  // The product folder is appended: "D:\Apps" gains a backslash and the folder name, while "D:\"
  // gets no second slash.
  if (install.back() != L'\\') install += L'\\';
  install += L"Velmoro";
  if (install_path_edit) install_path_edit->SetText(install);
  // No drive advice is shown when no SSD is known (0) or when the chosen drive is the main SSD or
  // any listed one. Otherwise the advice names both letters, upper-cased.
  const wchar_t ssd = config->ssd_drive;
  if (ssd == 0 || SameLetter(letter, ssd)) return;
  for (wchar_t d : config->ssd_drives)
    if (SameLetter(letter, d)) return;
  advise("install_ssd_tip_card",
         fmt::format(L"该目录位于机械硬盘{}盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘{}盘，以获得更流畅的体验",
                     std::wstring(1, letter), std::wstring(1, static_cast<wchar_t>(std::towupper(ssd)))));
}
