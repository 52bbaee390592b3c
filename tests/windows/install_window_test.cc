/*
 * Drives the install window end to end: each test builds an InstallWindow with a scripted engine,
 * runs its Exec on the test thread, and acts as the user from a second thread through a UI driver
 * that finds windows and controls by name. Work that must touch the window's members directly is
 * posted to the UI thread with OnUi. Global configuration and the window's seams (links, launches,
 * store launch, sleep, folder picker) are reset in SetUp, so the counters and config each test
 * checks start from known values. Most tests close the window the same way: close request, then
 * confirm in the quit box.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json_input.h"
#include "common/product_paths.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "config/global_config.h"
#include "config/install_state.h"
#include "src/wrapper/install_window.h"
#include "tests/support/service_process.h"
#include "tests/windows/windows_fixture.h"

namespace windows_test {
namespace {

// Names the driver uses to find the main window and the message box it opens.
constexpr wchar_t kMain[] = L"velmoro_install";
constexpr wchar_t kBox[] = L"velmoro_install_messagebox";

// Runs `f` on the UI thread and waits for it.
template <class F>
void OnUi(F f) {
  // The task captures `f` and `done` by reference, which is only sound because this function
  // blocks on the future until the task has run.
  std::promise<void> done;
  ui::PostTask([&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// Each test gets a fresh set of seams whose effects are counted in `links`, `launches` and
// `store_launches` instead of touching the machine.
class InstallWindowTest : public WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    // Tests can set this to true, so every test starts from false.
    already_installed = false;
    auto* g = GlobalConfig::GetInstance();
    g->install_dir = L"C:\\Program Files\\Velmoro";
    g->ssd_drive = 0;
    g->ssd_drives.clear();
    g->desktop_link_changed = false;
    g->carousel_images.clear();
    // Seams not set here stay empty; tests that need a folder picker install their own set, which
    // replaces this one whole.
    InstallWindowSeams seams;
    seams.create_links = [this] { ++links; };
    seams.launch_after_install = [this] { ++launches; };
    seams.launch_store = [this] { ++store_launches; };
    // A store-exit wait that nobody asked for never ends on its own.
    seams.sleep_ms = [](int64_t) { std::this_thread::sleep_for(std::chrono::hours(1)); };
    SetInstallWindowSeams(seams);
  }
  void TearDown() override {
    // Empty seams, so a later fixture never sees this test's lambdas and their captured `this`.
    SetInstallWindowSeams({});
    WindowsTest::TearDown();
  }
  // Runs the window's Exec on this thread while `user` acts on another.
  void Run(InstallWindow& w, std::function<void(ui::testing::Driver&)> user) {
    // Exec blocks this thread in the window's loop, so the user's actions must come from another
    // thread; its driver gives up on any wait after 5 seconds.
    std::thread t([&] {
      ui::testing::Driver d(std::chrono::seconds(5));
      if (!d.WaitForWindow(kMain)) {
        ADD_FAILURE() << "no window";
        return;
      }
      user(d);
      // A user script that leaves the window open would leave Exec running forever and `join`
      // never returning.
      if (!d.WaitForWindowGone(kMain)) {
        ADD_FAILURE() << "the window stayed open";
        // Destroying the window from the UI thread ends Exec, so the join below can finish and the
        // failure is reported instead of a hang.
        ui::PostTask([&w] { w.Destroy(); });
      }
    });
    // Returns only once the window is gone, either closed by the user script or destroyed above.
    w.Exec();
    t.join();
  }
  // `components` is handed to ScriptedEngine; the tests here only rely on the default of one.
  std::shared_ptr<InstallWindow> Make(size_t components = 1) {
    auto w = std::make_shared<InstallWindow>();
    w->SetEngine(std::make_unique<ScriptedEngine>(components));
    return w;
  }
  // Atomic because the seams fire on the UI thread while the user thread and the test thread read
  // the counts.
  std::atomic<int> links{0}, launches{0}, store_launches{0};
};

std::string Utf8(const std::wstring& w) { return platform::WideToUtf8(w); }

// An app event as the store sends it.
std::string Event(const std::string& state, const std::string& progress, bool engine) {
  // Only state, progress and the engine flag vary; the size and speed fields are sent as empty
  // strings.
  return nlohmann::json{{"app_id", "com.demo.app"}, {"state", state},          {"progress", progress},
                        {"completed_size", ""},      {"total_size", ""},       {"download_speed", ""},
                        {"is_installing_engine", engine}}
      .dump();
}

// Hands the window an event as the IPC handler does: what the strict reader refuses never
// reaches it.
void HandOver(InstallWindow& w, const std::string& text) {
  InstallerAppInstallState record;
  try {
    // A text that is not JSON, not an object, or missing what the reader wants throws here, and
    // the window never sees it.
    record = ReadInstallerAppInstallState(ParseJsonInput(text));
  } catch (const std::exception&) {
    return;
  }
  w.HandleAppEvent(record);
}

// Each row sets the weight and a progress record on the UI thread, then reads the label through
// the driver and the bar through the window.
TEST_F(InstallWindowTest, ProgressTable) {
  struct Case {
    const char* what;
    double weight;
    InstallProgress progress;
    std::string text;
    int bar;
  };
  auto P = [](InstallState s, std::optional<ComponentType> t, std::optional<double> pct) {
    InstallProgress p;
    p.state = s;
    p.component_type = t;
    p.percent = pct;
    return p;
  };
  // While downloading, the shown percent is the component percent times the weight: 50 × 0.18 =
  // 9.00 and a bar of 9. Installing shows no percent and fills the bar to the weight: 0.18 gives
  // 18. A missing type is named as type 1, out-of-range types 9 and -3 as type 0, a missing, NaN
  // or infinite percent as 0, and 250 clamps to 100.
  const Case cases[] = {
      {"weight 0.18 at 50 %", 0.18, P(InstallState::kDownloading, kComponentMain, 50), "9.00% 正在下载Lumo组件，请稍候...", 9},
      {"no type is type 1", 1.0, P(InstallState::kDownloading, std::nullopt, 25), "25.00% 正在下载Lumo组件，请稍候...", 25},
      {"no percent", 1.0, P(InstallState::kDownloading, ComponentType(2), std::nullopt), "0.00% 正在下载虚拟化组件，请稍候...", 0},
      {"type 9 is type 0", 1.0, P(InstallState::kDownloading, ComponentType(9), 10), "10.00% 正在下载Other，请稍候...", 10},
      {"negative type is type 0", 1.0, P(InstallState::kDownloading, ComponentType(-3), 10), "10.00% 正在下载Other，请稍候...", 10},
      {"percent over 100 clamps", 1.0, P(InstallState::kDownloading, kComponentMain, 250), "100.00% 正在下载Lumo组件，请稍候...", 100},
      {"installing", 0.18, P(InstallState::kInstalling, ComponentType(6), std::nullopt), "正在安装Kiwa小程序组件，请稍候...", 18},
      {"NaN percent is read as 0", 1.0, P(InstallState::kDownloading, kComponentMain, NAN), "0.00% 正在下载Lumo组件，请稍候...", 0},
      {"infinite percent is read as 0", 1.0, P(InstallState::kDownloading, kComponentMain, INFINITY), "0.00% 正在下载Lumo组件，请稍候...", 0},
  };
  auto w = Make();
  Run(*w, [&](ui::testing::Driver& d) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // The weight is set in the same task as the update, so no other event can arrive between the
      // two.
      OnUi([&] {
        w->progress_weight = c.weight;
        w->HandleProgress(c.progress);
      });
      // Read through the driver, off the UI thread, after the task above has finished.
      auto label = d.Get(kMain, "installing_precent_label");
      ASSERT_TRUE(label);
      EXPECT_EQ(Utf8(label->text), c.text);
      OnUi([&] { EXPECT_EQ(w->installing_progress->value(), c.bar); });
    }
    // Closing the window raises the quit box; confirming it lets the window go, so Run sees it
    // gone.
    EXPECT_TRUE(d.Close(kMain));
    d.WaitForWindow(kBox);
    d.Click(kBox, "confirm_btn");
  });
}

TEST_F(InstallWindowTest, AppProgressAndHostileText) {
  struct Case {
    const char* what;
    std::string event;
    std::string text;  // empty: unchanged from the previous case
  };
  // App progress fills what the components leave: with a weight of 0.18 a fraction of 0.5 shows 18
  // + 0.5 × 82 = 59.00. An event that is refused, or whose progress is not a number, changes
  // nothing, so the expected text is the last one given.
  const Case cases[] = {
      {"fraction 0.5 at weight 0.18", Event("app_downloading", "0.5", false),
       "59.00% 正在下载Demo，请稍候..."},
      {"engine name", Event("app_downloading", "1", true),
       "100.00% 正在下载虚拟化组件，请稍候..."},
      {"not a number is ignored", Event("app_downloading", "abc", false), ""},
      {"nan is ignored", Event("app_downloading", "nan", false), ""},
      {"not json", "{{{", ""},
      {"not an object", "[1,2]", ""},
      {"fraction over 1 clamps", Event("app_downloading", "7", false),
       "100.00% 正在下载Demo，请稍候..."},
      {"install start", Event("app_install_start", "", false),
       "正在安装Demo，请稍候..."},
      {"download complete", Event("app_download_complete", "", false),
       "100.00% 正在下载Demo，请稍候..."},
  };
  // The display name appears in the label text, and priority 1 sets how app events are handled.
  GlobalConfig::GetInstance()->install_config.display_name = "Demo";
  GlobalConfig::GetInstance()->install_config.install_priority = 1;
  auto w = Make();
  Run(*w, [&](ui::testing::Driver& d) {
    std::string last;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      OnUi([&] { HandOver(*w, c.event); });
      auto label = d.Get(kMain, "installing_precent_label");
      ASSERT_TRUE(label);
      // An empty expected text carries the previous row's text forward.
      if (!c.text.empty()) last = c.text;
      EXPECT_EQ(Utf8(label->text), last);
    }
    // The last rows include a clamped fraction and a finished download, which leave the bar full.
    OnUi([&] { EXPECT_EQ(w->installing_progress->value(), 100); });
    EXPECT_TRUE(d.Close(kMain));
    d.WaitForWindow(kBox);
    d.Click(kBox, "confirm_btn");
  });
}

TEST_F(InstallWindowTest, FailureTextTable) {
  struct Case {
    int install_ui, code;
    std::string text;
  };
  // With install_ui 0 codes 1, 2 and 6 give the network text while 5 and 102 give the generic
  // text; with install_ui 1 code 1 gets a third text.
  const Case cases[] = {
      {0, 1, "网络下载失败，请检查网络后重新安装"}, {0, 2, "网络下载失败，请检查网络后重新安装"},
      {0, 5, "安装失败，请重试"},                 {0, 6, "网络下载失败，请检查网络后重新安装"},
      {0, 102, "安装失败，请重试"},               {1, 1, "安装失败，请重新尝试下载"},
  };
  auto w = Make();
  Run(*w, [&](ui::testing::Driver& d) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.code);
      // Scoped to one row, so the count below sees only this error's reports.
      ReportMark mark;
      OnUi([&] {
        GlobalConfig::GetInstance()->install_ui = c.install_ui;
        GlobalConfig::GetInstance()->error_code = c.code;
        InstallProgress p;
        p.state = InstallState::kError;
        w->HandleProgress(p);
        // Checked inside the UI task, right after the error is handled, since the window is still
        // open for the next row.
        EXPECT_EQ(Utf8(w->installing_precent_label->text()), c.text);
        EXPECT_EQ(w->installing_precent_label->text_color(), ui::Color(0xFFFF0055));
        // After an error the window can be closed again.
        EXPECT_FALSE(w->close_locked);
      });
      const auto names = mark.Names();
      // Each error must be reported exactly once, whatever the code.
      EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.rfind("pexo_error", 0) == 0 || n.find("error") != std::string::npos; }), 1);
    }
    // Set back before closing, as the quit box also reads install_ui.
    GlobalConfig::GetInstance()->install_ui = 0;
    EXPECT_TRUE(d.Close(kMain));
    d.WaitForWindow(kBox);
    d.Click(kBox, "confirm_btn");
  });
}

TEST_F(InstallWindowTest, StateEightByPriority) {
  struct Case {
    const char* what;
    int priority;
    std::string app_id;
    bool waits;
  };
  // Only priority 1 with a non-empty app id makes the window wait for the store after its own
  // components finish; every other row completes at once.
  const Case cases[] = {
      {"priority 0", 0, "com.demo.app", false},
      {"priority 1 with an app", 1, "com.demo.app", true},
      {"priority 1 without an app", 1, "", false},
      {"priority 2", 2, "com.demo.app", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row runs a new window in the same process, so the exit-once guard is reset first.
    InstallWrapper::ResetExitOnceForTesting();
    store_launches = 0;
    links = 0;
    auto& ic = GlobalConfig::GetInstance()->install_config;
    ic.install_priority = c.priority;
    ic.app_id = c.app_id;
    auto w = Make();
    Run(*w, [&](ui::testing::Driver& d) {
      // The install button is clicked after the authorize option, as every test that starts an
      // install here does.
      d.Click(kMain, "authorize_option");
      d.Click(kMain, "install_btn");
      ReportMark mark;
      OnUi([&] {
        InstallProgress p;
        p.state = InstallState::kComplete;
        w->HandleProgress(p);
      });
      // While waiting, the window stays on the installing card, has launched the store once and
      // made no links yet.
      if (c.waits) {
        EXPECT_TRUE(d.Get(kMain, "installing_card"));
        EXPECT_EQ(store_launches, 1);
        EXPECT_EQ(links, 0);
        // The store finished the app: the window completes.
        OnUi([&] { HandOver(*w, Event("app_install_complete", "", false)); });
      }
      // In every row the window then completes and closes by itself, making the links once and
      // reporting the complete button's click.
      EXPECT_TRUE(d.WaitForWindowGone(kMain));
      EXPECT_EQ(links, 1);
      const auto names = mark.Names();
      EXPECT_NE(std::find(names.begin(), names.end(), "pexo_clck install_complete_card/complete_btn"), names.end());
    });
    // Checked after Run, once the window is gone: the store launch happens only in the row that
    // waits.
    EXPECT_EQ(store_launches, c.waits ? 1 : 0);
  }
}

TEST_F(InstallWindowTest, AppEventTable) {
  struct Case {
    const char* state;
    bool completes, closes;
    int priority_after;
  };
  // With priority 1, install-complete and the two error events complete the window, and the errors
  // also set the priority to 0. Pause, removal and store exit ask to close through the quit box.
  // An unknown state changes nothing and the window stays installing.
  const Case cases[] = {
      {"app_install_complete", true, false, 1}, {"app_download_error", true, false, 0},
      {"app_install_error", true, false, 0},    {"app_download_pause", false, true, 1},
      {"app_download_removed", false, true, 1}, {"velmoro_store_exit", false, true, 1},
      {"something_else", false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    InstallWrapper::ResetExitOnceForTesting();
    links = 0;
    auto& ic = GlobalConfig::GetInstance()->install_config;
    ic.install_priority = 1;
    ic.app_id = "com.demo.app";
    auto w = Make();
    Run(*w, [&](ui::testing::Driver& d) {
      d.Click(kMain, "authorize_option");
      d.Click(kMain, "install_btn");
      const std::string event = Event(c.state, "0", false);
      OnUi([&] { HandOver(*w, event); });
      // A close goes through the quit box.
      if (c.closes) {
        // A close goes through the quit box.
        EXPECT_TRUE(d.WaitForWindow(kBox));
        d.Click(kBox, "confirm_btn");
      } else if (!c.completes) {
        EXPECT_TRUE(d.Get(kMain, "installing_card"));
        EXPECT_TRUE(d.Close(kMain));
        d.WaitForWindow(kBox);
        d.Click(kBox, "confirm_btn");
      }
    });
    EXPECT_EQ(links, c.completes ? 1 : 0);
    // A priority of -1 would mean the config no longer holds one.
    EXPECT_EQ(GlobalConfig::GetInstance()->install_config.install_priority.value_or(-1), c.priority_after);
  }
}

TEST_F(InstallWindowTest, SwitchCardTable) {
  auto w = Make();
  Run(*w, [&](ui::testing::Driver& d) {
    ReportMark mark;
    struct Step {
      const char* control;
      int height;
      std::string bk, arrow;
      std::string report;
    };
    // The expand button and label toggle the custom card: open makes the window 580 high with the
    // custom background and an up arrow, closed is 480 with the main background and a down arrow;
    // the width stays 664.
    const Step steps[] = {
        {"expand_btn", 580, "img/bkg_custom_install.png", "img/expand_up_btn_normal.png", "pexo_imp custom_install_card/"},
        {"expand_label", 480, "img/bkg_main.png", "img/expand_down_btn_normal.png", "pexo_imp_end custom_install_card/"},
        {"expand_btn", 580, "img/bkg_custom_install.png", "img/expand_up_btn_normal.png", "pexo_imp custom_install_card/"},
    };
    for (const auto& s : steps) {
      SCOPED_TRACE(s.control);
      ReportMark m;
      ASSERT_TRUE(d.Click(kMain, s.control));
      auto win = d.GetWindow(kMain);
      ASSERT_TRUE(win);
      OnUi([&] {
        EXPECT_EQ(w->client_width(), 664);
        EXPECT_EQ(w->client_height(), s.height);
        EXPECT_EQ(w->main_card->bkimage(), s.bk);
        EXPECT_EQ(w->expand_btn->normal_image(), s.arrow);
        // The custom card is shown exactly when the window is at the taller height.
        EXPECT_EQ(w->custom_install_card->visible(), s.height == 580);
      });
      const auto names = m.Names();
      EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](auto& n) { return n.rfind(s.report, 0) == 0; }));
    }
    // The same card again: nothing, not even a report.
    {
      ReportMark m;
      // Switching to the card already shown returns early: no report, and the current card's
      // record is not marked legacy.
      OnUi([&] { w->SwitchCard("custom_install_card", "custom_install_card", true); });
      EXPECT_TRUE(m.Since().empty());
      OnUi([&] { EXPECT_FALSE(w->current_card.legacy); });
    }
    // Custom → installing: back to 480, custom exposure ends, installing begins.
    ReportMark m;
    d.Click(kMain, "authorize_option");
    ASSERT_TRUE(d.Click(kMain, "install_btn"));
    OnUi([&] {
      EXPECT_EQ(w->client_height(), 480);
      EXPECT_EQ(w->main_card->bkimage(), "img/bkg_main.png");
      EXPECT_TRUE(w->installing_card->visible());
      EXPECT_FALSE(w->custom_install_card->visible());
      EXPECT_EQ(w->current_card.name, "installing_card");
    });
    const auto names = m.Names();
    // Starting an install from the custom card ends exposure of both the start card and the custom
    // card before the installing card begins.
    for (const char* want : {"pexo_imp_end install_start_card/", "pexo_imp_end custom_install_card/", "pexo_imp installing_card/"})
      EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](auto& n) { return n.rfind(want, 0) == 0; })) << want;
    // Kept as an artifact of the installing card's look.
    d.Snapshot(kMain, Artifacts() / "installing_card.png");
    EXPECT_TRUE(d.Close(kMain));
    d.WaitForWindow(kBox);
    d.Click(kBox, "confirm_btn");
  });
}

// Already installed: the run completes without a window. The answer is settled once per
// process, so it is settled first (a test run in a process of its own would otherwise
// settle it from the machine afterwards and open the window). A window that opens anyway
// fails the test and is closed, so the test can never wait for a user.
TEST_F(InstallWindowTest, AlreadyInstalledCompletesWithoutWindow) {
  CheckAlreadyInstalled();
  already_installed = true;
  auto w = Make();
  ReportMark mark;
  std::atomic<bool> done{false};
  // Polls for the main window in 200 ms waits until Exec has returned; a window that shows up is
  // destroyed so Exec cannot block on a user.
  std::thread watch([&] {
    ui::testing::Driver d(std::chrono::milliseconds(200));
    while (!done) {
      if (d.WaitForWindow(kMain)) {
        ADD_FAILURE() << "a window opened";
        ui::PostTask([&w] { w->Destroy(); });
        return;
      }
    }
  });
  w->Exec();
  done = true;
  watch.join();
  // Set back so later tests in the process see the default.
  already_installed = false;
  EXPECT_FALSE(w->alive());
  EXPECT_EQ(links, 1);
  EXPECT_EQ(launches, 1);  // pullup_type 1 by default
  bool legacy_click = false;
  // The last complete-button click decides; the completion without a window must still report it,
  // marked legacy.
  for (auto& [event, p] : mark.Since())
    if (event == "pexo_clck" && p["element_id"] == "complete_btn") legacy_click = p["legacy"] == "1";
  EXPECT_TRUE(legacy_click);
}

// The controls-ready wait is bounded: a window that is never built does not hold the caller.
TEST_F(InstallWindowTest, FeedbackHandOverWithoutControlsReturns) {
  auto w = Make();
  // Runs on its own thread because a wait that never ends would otherwise hang the test itself.
  auto returned = std::async(std::launch::async, [&] { w->OnFeedbackConfigReady(); });
  EXPECT_EQ(returned.wait_for(std::chrono::minutes(2)), std::future_status::ready);
}

TEST_F(InstallWindowTest, WindowCarriesIcon101) {
  auto w = Make();
  Run(*w, [&](ui::testing::Driver& d) {
    // The driver reads the icon resource id set on the main window.
    EXPECT_EQ(d.GetWindow(kMain)->icon, 101);
    EXPECT_TRUE(d.Close(kMain));
    d.WaitForWindow(kBox);
    d.Click(kBox, "confirm_btn");
  });
}

// A scripted click whose handler opens a modal box returns once the box is up, so the
// next step can answer the box.
TEST_F(InstallWindowTest, ClickThatOpensABoxReturnsWithTheBoxUp) {
  using platform::Drive;
  // A USB drive, which the browse handler refuses with an advice box.
  machine.machine().SetDrives({Drive{L'F', "NTFS", platform::DriveKind::kUsb, false, std::nullopt, std::nullopt}});
  InstallWindowSeams seams;
  seams.create_links = [] {};
  // The stubbed picker returns a folder on that drive without showing a dialog.
  seams.pick_folder = [](ui::WindowHandle) { return std::optional<std::wstring>(L"F:\\Stick"); };
  SetInstallWindowSeams(seams);
  auto w = Make();
  Run(*w, [&](ui::testing::Driver& d) {
    ASSERT_TRUE(d.Click(kMain, "expand_btn"));
    const auto before = std::chrono::steady_clock::now();
    // The 4-second bound stays under the driver's 5-second wait, so a click that blocked until the
    // box closed would fail here.
    EXPECT_TRUE(d.Click(kMain, "browse_btn"));  // opens the advice box from its handler
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));
    ASSERT_TRUE(d.WaitForWindow(kBox));
    EXPECT_TRUE(d.Click(kBox, "confirm_btn"));
    EXPECT_TRUE(d.WaitForWindowGone(kBox));
    EXPECT_TRUE(d.Close(kMain));
    d.WaitForWindow(kBox);
    d.Click(kBox, "confirm_btn");
  });
}

TEST_F(InstallWindowTest, InstallModeOneStartsWithoutClick) {
  // With install_mode 1 the window goes to the installing card on its own, and the start card's
  // exposure ends marked legacy.
  GlobalConfig::GetInstance()->install_config.install_mode = 1;
  auto w = Make();
  ReportMark mark;
  Run(*w, [&](ui::testing::Driver& d) {
    OnUi([&] { EXPECT_EQ(w->current_card.name, "installing_card"); });
    EXPECT_TRUE(d.Close(kMain));
    d.WaitForWindow(kBox);
    d.Click(kBox, "confirm_btn");
  });
  size_t legacy_ends = 0;
  for (auto& [event, p] : mark.Since())
    if (event == "pexo_imp_end" && p["card_id"] == "install_start_card" && p["legacy"] == "1") ++legacy_ends;
  EXPECT_GT(legacy_ends, 0u);
}

TEST_F(InstallWindowTest, FolderChoiceTable) {
  using platform::Drive;
  using platform::DriveKind;
  // C and D are marked solid-state, E is a fixed disk that is not, F is USB and G is FAT32; other
  // letters, such as Q, are unknown.
  machine.machine().SetDrives({
      Drive{L'C', "NTFS", DriveKind::kFixed, true, std::nullopt, std::nullopt},
      Drive{L'D', "NTFS", DriveKind::kFixed, true, std::nullopt, std::nullopt},
      Drive{L'E', "NTFS", DriveKind::kFixed, false, std::nullopt, std::nullopt},
      Drive{L'F', "NTFS", DriveKind::kUsb, false, std::nullopt, std::nullopt},
      Drive{L'G', "FAT32", DriveKind::kFixed, false, std::nullopt, std::nullopt},
  });
  struct Case {
    const char* what;
    std::optional<std::wstring> pick;
    wchar_t ssd;
    std::vector<wchar_t> ssds;
    std::wstring edit;
    std::string box_card;  // empty: no box
    std::string box_text;
    std::string folder_made;  // host folder under the machine root, "" for none
  };
  const std::wstring old = L"C:\\Program Files\\Velmoro";
  // An accepted folder gets the product folder appended, D:\Games becoming D:\Games\Velmoro. A
  // drive in ssd_drives counts as solid-state even in lower case. A hard disk with an SSD known
  // gets a tip box but is still taken. USB, FAT32, a UNC path and an unknown drive get the
  // removable box and keep the old path. Cancel changes nothing.
  const Case cases[] = {
      {"ssd_drive", L"D:\\Games", L'D', {}, L"D:\\Games\\Velmoro", "", "", "drive_d/Games"},
      {"in ssd_drives, lower case", L"d:\\Games", L'C', {L'd'}, L"d:\\Games\\Velmoro", "", "", ""},
      {"hdd while C is ssd", L"E:\\Apps", L'C', {L'C'}, L"E:\\Apps\\Velmoro", "install_ssd_tip_card",
       "该目录位于机械硬盘E盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘C盘，以获得更流畅的体验", "drive_e/Apps"},
      {"no ssd", L"E:\\Apps", 0, {}, L"E:\\Apps\\Velmoro", "", "", ""},
      {"usb", L"F:\\Stick", L'C', {}, old, "removeable_tip_card",
       "该目录所在的F盘是移动硬盘或者不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）", ""},
      {"fat32", L"G:\\Old", L'C', {}, old, "removeable_tip_card", "", ""},
      {"unc: the path's first character", L"\\\\server\\share", L'C', {}, old, "removeable_tip_card",
       "该目录所在的\\盘是移动硬盘或者不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）", ""},
      {"cancel", std::nullopt, L'C', {}, old, "", "", ""},
      {"unknown drive", L"Q:\\x", L'C', {}, old, "removeable_tip_card", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallWrapper::ResetExitOnceForTesting();
    auto* g = GlobalConfig::GetInstance();
    g->ssd_drive = c.ssd;
    g->ssd_drives = c.ssds;
    InstallWindowSeams seams;
    seams.create_links = [] {};
    // Captures the row by reference; the window made below lives only inside this row's iteration.
    seams.pick_folder = [&](ui::WindowHandle) { return c.pick; };
    SetInstallWindowSeams(seams);
    auto w = Make();
    Run(*w, [&](ui::testing::Driver& d) {
      d.Click(kMain, "expand_btn");
      ReportMark mark;
      std::promise<void> clicked;
      // Posted without waiting, because a handler that opens an advice box does not return until
      // the box is answered from this thread.
      ui::PostTask([&] {
        w->OnClickButtonBrowse();
        clicked.set_value();
      });
      if (!c.box_card.empty()) {
        ASSERT_TRUE(d.WaitForWindow(kBox));
        auto content = d.Get(kBox, "content_label");
        ASSERT_TRUE(content);
        if (!c.box_text.empty()) EXPECT_EQ(Utf8(content->text), c.box_text);
        d.Click(kBox, "confirm_btn");
      }
      auto done = clicked.get_future();
      // Five seconds, the same as the driver's own waits.
      if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // An advice box nobody expected holds the handler: fail, and let it go.
        ADD_FAILURE() << "unexpected advice box";
        d.Click(kBox, "confirm_btn");
        done.wait();
      }
      auto edit = d.Get(kMain, "install_path_edit");
      ASSERT_TRUE(edit);
      EXPECT_EQ(edit->text, c.edit);
      const auto names = mark.Names();
      // The browse click is reported before anything it leads to.
      EXPECT_EQ(names.front(), "pexo_clck custom_install_card/browse_btn");
      const bool box_seen = std::any_of(names.begin(), names.end(), [&](auto& n) {
        return !c.box_card.empty() && n.rfind("pexo_imp " + c.box_card + "/", 0) == 0;
      });
      // Any report about the box names the custom card as its source.
      for (auto& [event, p] : mark.Since())
        if (p["card_id"] == c.box_card) EXPECT_EQ(p["source_card_id"], "custom_install_card");
      EXPECT_EQ(box_seen, !c.box_card.empty());
      EXPECT_TRUE(d.Close(kMain));
      d.WaitForWindow(kBox);
      d.Click(kBox, "confirm_btn");
    });
    // The host folder under the machine root shows the chosen folder was really created; an empty
    // entry skips the check.
    if (!c.folder_made.empty()) EXPECT_TRUE(std::filesystem::is_directory(machine.root() / c.folder_made));
  }
  // A refused drive leaves no folder behind.
  EXPECT_FALSE(std::filesystem::exists(machine.root() / "drive_f" / "Stick"));
  // The FAT32 drive, like the USB drive, is refused before any folder is made.
  EXPECT_FALSE(std::filesystem::exists(machine.root() / "drive_g" / "Old"));
}

TEST_F(InstallWindowTest, UncreatableFolderChangesNothing) {
  using platform::Drive;
  machine.machine().SetDrives({Drive{L'C', "NTFS", platform::DriveKind::kFixed, true, std::nullopt, std::nullopt}});
  // A file where the folder would go.
  std::filesystem::create_directories(machine.root() / "drive_c");
  // A file named like the first folder of the pick makes creating the folder fail.
  std::ofstream(machine.root() / "drive_c" / "blocked") << "x";
  InstallWindowSeams seams;
  seams.create_links = [] {};
  seams.pick_folder = [](ui::WindowHandle) { return std::optional<std::wstring>(L"C:\\blocked\\sub"); };
  SetInstallWindowSeams(seams);
  auto w = Make();
  Run(*w, [&](ui::testing::Driver& d) {
    d.Click(kMain, "expand_btn");
    // OnUi is enough here: no box is expected, so the handler returns on its own.
    OnUi([&] { w->OnClickButtonBrowse(); });
    // A folder that cannot be made leaves the path as it was.
    EXPECT_EQ(d.Get(kMain, "install_path_edit")->text, L"C:\\Program Files\\Velmoro");
    EXPECT_TRUE(d.Close(kMain));
    d.WaitForWindow(kBox);
    d.Click(kBox, "confirm_btn");
  });
}

TEST_F(InstallWindowTest, FolderPickerDialog) {
  machine.machine().SetDrives({platform::Drive{L'D', "NTFS", platform::DriveKind::kFixed, true, std::nullopt, std::nullopt}});
  GlobalConfig::GetInstance()->ssd_drive = L'D';
  InstallWindowSeams seams;
  seams.create_links = [] {};
  SetInstallWindowSeams(seams);
  auto w = Make();
  Run(*w, [&](ui::testing::Driver& d) {
    d.Click(kMain, "expand_btn");
    // Cancel, then a typed path with OK.
    // The picker is modal: the click's handler returns only when it closes.
    ui::PostTask([&] { w->Click(w->browse_btn); });
    // No pick_folder seam is set, so the window's own picker dialog opens.
    ASSERT_TRUE(d.WaitForWindow(L"velmoro_folder_picker"));
    d.SetText(L"velmoro_folder_picker", "path_edit", L"D:\\Nope");
    d.Click(L"velmoro_folder_picker", "cancel_btn");
    ASSERT_TRUE(d.WaitForWindowGone(L"velmoro_folder_picker"));
    EXPECT_EQ(d.Get(kMain, "install_path_edit")->text, L"C:\\Program Files\\Velmoro");
    // The picker is modal: the click's handler returns only when it closes.
    ui::PostTask([&] { w->Click(w->browse_btn); });
    ASSERT_TRUE(d.WaitForWindow(L"velmoro_folder_picker"));
    // A trailing backslash is dropped before the product folder is appended, so no doubled
    // separator appears.
    d.SetText(L"velmoro_folder_picker", "path_edit", L"D:\\Games\\");
    d.Click(L"velmoro_folder_picker", "ok_btn");
    ASSERT_TRUE(d.WaitForWindowGone(L"velmoro_folder_picker"));
    // Lets the main window finish handling the picker's result before its edit is read.
    d.Idle();
    EXPECT_EQ(d.Get(kMain, "install_path_edit")->text, L"D:\\Games\\Velmoro");
    d.Snapshot(kMain, Artifacts() / "custom_install_card.png");
    d.Click(kMain, "authorize_option");
    d.Click(kMain, "install_btn");
    EXPECT_TRUE(d.Close(kMain));
    d.WaitForWindow(kBox);
    d.Click(kBox, "confirm_btn");
  });
  // Starting the install stores the chosen path in the global config, checked after the window is
  // gone.
  EXPECT_EQ(GlobalConfig::GetInstance()->install_dir, L"D:\\Games\\Velmoro");
}

TEST_F(InstallWindowTest, OptionsToggleAndReport) {
  auto w = Make();
  Run(*w, [&](ui::testing::Driver& d) {
    d.Click(kMain, "expand_btn");
    ReportMark mark;
    // Each option click flips the setting and reports its new state in the `setup` field.
    d.Click(kMain, "desktop_link_option");
    EXPECT_EQ(GlobalConfig::GetInstance()->install_config.create_desktop_link, 0);
    d.Click(kMain, "desktop_link_option");
    d.Click(kMain, "auto_start_option");
    d.Click(kMain, "start_menu_option");
    std::vector<std::string> setups;
    // Only click reports are collected, in order.
    for (auto& [event, p] : mark.Since())
      if (event == "pexo_clck") setups.push_back(p["element_id"] + "=" + p["setup"]);
    EXPECT_EQ(setups, (std::vector<std::string>{"desktop_link_option=disable", "desktop_link_option=enable",
                                                "auto_start_option=disable", "start_menu_option=disable"}));
    d.Click(kMain, "authorize_option");
    ReportMark start;
    d.Click(kMain, "install_btn");
    // The install click carries the final state of all three options.
    for (auto& [event, p] : start.Since())
      if (event == "pexo_clck" && p["element_id"] == "install_btn") {
        EXPECT_EQ(p["setup_create_desktop_link"], "enable");
        EXPECT_EQ(p["setup_create_start_menu_link"], "disable");
        EXPECT_EQ(p["setup_auto_start_market"], "disable");
      }
    EXPECT_TRUE(d.Close(kMain));
    d.WaitForWindow(kBox);
    d.Click(kBox, "confirm_btn");
  });
  const auto& ic = GlobalConfig::GetInstance()->install_config;
  // Desktop link was flipped twice and ends enabled, yet it is still marked changed.
  EXPECT_EQ(ic.create_desktop_link, 1);
  EXPECT_TRUE(GlobalConfig::GetInstance()->desktop_link_changed);
  EXPECT_EQ(ic.create_start_menu_link, 0);
  EXPECT_EQ(ic.auto_start_market, 0);
}

}  // namespace
}  // namespace windows_test
