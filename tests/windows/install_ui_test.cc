/*
 * Tests the install window's close and quit flow, its close lock and lock timeout, the hand-off of
 * worker events to the UI thread, the agreement option and document links, the feedback group,
 * frame dumps and the repair start percent. `Run` keeps the window's loop on the test thread while
 * a driver thread clicks controls and reads their state. `ReportMark` collects the reported
 * events, and `ScriptedEngine` counts stops. The exit-once state and the `GlobalConfig` singleton
 * are shared, so the cases reset or set them before each window.
 */
#include <algorithm>
#include <future>
#include <thread>

#include <fstream>

#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/machine.h"
#include "platform/win.h"
#include "config/install_state.h"
#include "config/global_config.h"
#include "tests/windows/windows_fixture.h"
#include "platform/host_path.h"

namespace windows_test {
namespace {

constexpr wchar_t kMain[] = L"velmoro_install";
// Name of the quit confirmation box the driver waits for.
constexpr wchar_t kBox[] = L"velmoro_install_messagebox";

class InstallUITest : public WindowsTest {
 protected:
  // Runs the window on this thread while `user` acts on another; returns the close code.
  int Run(TestWindow& w, std::function<void(ui::testing::Driver&)> user) {
    std::thread t([&] {
      ui::testing::Driver d(std::chrono::seconds(5));
      // An `ASSERT` here leaves only this lambda; the window still needs closing, which is what
      // `EnsureGone` is for.
      ASSERT_TRUE(d.WaitForWindow(kMain));
      user(d);
    });
    const int code = w.Run();
    t.join();
    return code;
  }
  // Ends a window that failed to close, so a wrong result fails instead of hanging.
  static void EnsureGone(ui::testing::Driver& d, TestWindow& w) {
    if (d.WaitForWindowGone(kMain)) return;
    ADD_FAILURE() << "the window stayed open";
    // `Destroy` is posted to the UI thread, so `Run` returns and the join does not hang.
    ui::PostTask([&w] { w.Destroy(); });
  }
  static size_t Count(const std::vector<std::string>& names, const std::string& name) {
    return std::count(names.begin(), names.end(), name);
  }
};

TEST_F(InstallUITest, CloseRequestTable) {
  enum Box { kNoBox, kConfirm, kCancel, kBoxClose };
  struct Case {
    const char* what;
    bool locked, exiting;
    Box box;
    bool closes;
    size_t close_reports;
  };
  // Locked and not exiting: a close does nothing and reports nothing. Exiting wins over the lock.
  // Otherwise a close reports once and opens the box, and only confirm closes the window.
  const Case cases[] = {
      {"locked: nothing happens", true, false, kNoBox, false, 0},
      {"exiting: closes without asking", false, true, kNoBox, true, 0},
      {"exiting while locked: closes", true, true, kNoBox, true, 0},
      {"quit confirmed", false, false, kConfirm, true, 1},
      {"quit cancelled", false, false, kCancel, false, 1},
      {"quit box closed", false, false, kBoxClose, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallWrapper::ResetExitOnceForTesting();
    auto w = std::make_shared<TestWindow>();
    w->SetEngine(std::make_unique<ScriptedEngine>(1));
    auto* engine = static_cast<ScriptedEngine*>(w->engine());
    ReportMark mark;
    bool open_after = true;
    Run(*w, [&](ui::testing::Driver& d) {
      std::promise<void> set;
      // The lock is set on the UI thread; waiting on the promise makes the close request arrive
      // after it.
      ui::PostTask([&] {
        if (c.locked) w->SetCloseLocked(true);
        set.set_value();
      });
      set.get_future().wait();
      if (c.exiting) w->ExitOnce();
      EXPECT_TRUE(d.Close(kMain));
      if (c.box != kNoBox) {
        ASSERT_TRUE(d.WaitForWindow(kBox));
        // Picks the box's button from the case: confirm, cancel or the box's own close.
        const char* button = c.box == kConfirm ? "confirm_btn" : c.box == kCancel ? "cancel_btn" : "close_btn";
        EXPECT_TRUE(d.Click(kBox, button));
        EXPECT_TRUE(d.WaitForWindowGone(kBox));
      }
      if (c.closes) {
        open_after = !d.WaitForWindowGone(kMain);
      } else {
        // `Idle` waits until the loop has nothing left, so a close that was going to happen has
        // happened.
        EXPECT_TRUE(d.Idle());
        auto state = d.GetWindow(kMain);
        open_after = state && state->visible;
      }
      // A window that should have closed but is still open is ended here, so the mismatch shows in
      // the expectation below instead of as a hang.
      if (open_after) w->Exit();  // from this thread, as a stop request would
      EnsureGone(d, *w);
    });
    EXPECT_EQ(!open_after, c.closes);
    const auto names = mark.Names();
    EXPECT_EQ(Count(names, "pexo_clck install_start_card/close_btn"), c.close_reports);
    EXPECT_EQ(Count(names, "pexo_imp quit_install_card/close_btn"), c.box == kNoBox ? 0u : 1u);
    // Whatever way it ended, the engine was stopped once; the window's exit ended the
    // card's exposure.
    EXPECT_EQ(engine->stops.load(), 1);
    // The start card's install-button exposure end is reported only in the cases that did not call
    // `ExitOnce` first.
    EXPECT_EQ(Count(names, "pexo_imp_end install_start_card/install_btn") >= 1, !c.exiting);
    EXPECT_FALSE(w->alive());
  }
}

// The install stage begins while the quit box is up: a quit confirmed then must not cut
// the stage mid-way; the window stays and the engine runs on. Also when the confirm comes
// before the window has heard of the stage (its lock still on the way to the UI thread).
TEST_F(InstallUITest, QuitConfirmedAfterTheStageBeganKeepsTheWindow) {
  // Runs once with the lock already applied on the UI thread and once with only the engine in the
  // stage.
  for (const bool lock_arrived : {true, false}) {
    SCOPED_TRACE(lock_arrived ? "the lock arrived under the box" : "only the engine is in the stage");
    InstallWrapper::ResetExitOnceForTesting();
    auto w = std::make_shared<TestWindow>();
    w->SetEngine(std::make_unique<ScriptedEngine>(1));
    auto* engine = static_cast<ScriptedEngine*>(w->engine());
    Run(*w, [&](ui::testing::Driver& d) {
      EXPECT_TRUE(d.Close(kMain));
      ASSERT_TRUE(d.WaitForWindow(kBox));
      if (lock_arrived) {
        std::promise<void> locked;
        ui::PostTask([&] {
          w->SetCloseLocked(true);
          locked.set_value();
        });
        locked.get_future().wait();
      } else {
        // Only the engine learns of the stage; the window's lock has not arrived yet.
        engine->EnterInstallStage();
      }
      EXPECT_TRUE(d.Click(kBox, "confirm_btn"));
      EXPECT_TRUE(d.WaitForWindowGone(kBox));
      EXPECT_TRUE(d.Idle());
      auto state = d.GetWindow(kMain);
      EXPECT_TRUE(state && state->visible);
      // A quit confirmed during the stage does not stop the engine; only the later `Exit` does,
      // once.
      EXPECT_EQ(engine->stops.load(), 0);
      w->Exit();
      EnsureGone(d, *w);
    });
    EXPECT_EQ(engine->stops.load(), 1);
  }
}

TEST_F(InstallUITest, QuitBoxNamesTheBrandOrTheApp) {
  struct Case {
    int priority;
    const char* display_name;
    std::wstring content;
  };
  const Case cases[] = {
      {0, "星辰", L"确定要退出安装ObriskLumo程序吗？"},
      {1, "星辰", L"确定要退出安装星辰程序吗？"},
  };
  for (const auto& c : cases) {
    auto& ic = GlobalConfig::GetInstance()->install_config;
    ic.install_priority = c.priority;
    ic.display_name = c.display_name;
    TestWindow w;
    std::optional<ui::testing::ControlState> content, title, confirm, cancel;
    Run(w, [&](ui::testing::Driver& d) {
      d.Close(kMain);
      ASSERT_TRUE(d.WaitForWindow(kBox));
      content = d.Get(kBox, "content_label");
      title = d.Get(kBox, "title_label");
      confirm = d.Get(kBox, "confirm_btn");
      cancel = d.Get(kBox, "cancel_btn");
      // Saves an image of the box per priority for inspection.
      EXPECT_TRUE(d.Snapshot(kBox, Artifacts() / ("quit_box_priority_" + std::to_string(c.priority) + ".png")));
      d.Click(kBox, "confirm_btn");
    });
    ASSERT_TRUE(content && title && confirm && cancel);
    EXPECT_EQ(content->text, c.content);
    EXPECT_EQ(title->text, L"退出安装");
    EXPECT_EQ(confirm->text, L"退出");
    EXPECT_EQ(cancel->text, L"取消");
    InstallWrapper::ResetExitOnceForTesting();
  }
}

TEST_F(InstallUITest, SecondExitRepeatsTheWindowStepsOnly) {
  auto w = std::make_shared<TestWindow>();
  w->SetEngine(std::make_unique<ScriptedEngine>(2));
  auto* engine = static_cast<ScriptedEngine*>(w->engine());
  ReportMark mark;
  const int code = Run(*w, [&](ui::testing::Driver& d) {
    std::promise<void> done;
    ui::PostTask([&] {
      // Two exits on the UI thread: the engine stops only once, but the window's own steps, such
      // as the exposure-end report, run both times.
      w->Exit();
      w->Exit();
      done.set_value();
    });
    done.get_future().wait();
  });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(engine->stops.load(), 1);
  EXPECT_EQ(Count(mark.Names(), "pexo_imp_end install_start_card/close_btn"), 2u);
}

TEST_F(InstallUITest, StopWhileLockedEndsTheLoop) {
  auto w = std::make_shared<TestWindow>();
  w->SetEngine(std::make_unique<ScriptedEngine>(3));
  auto* engine = static_cast<ScriptedEngine*>(w->engine());
  const int code = Run(*w, [&](ui::testing::Driver& d) {
    InstallProgress p;
    p.state = InstallState::kInstallStart;
    // Called from the driver thread; the lock reaches the window only after `Idle` below.
    w->OnProgress(p);
    EXPECT_TRUE(d.Idle());
    EXPECT_FALSE(d.Get(kMain, "close_btn")->visible);
    // While locked, a close request leaves the window open and shows no box.
    EXPECT_TRUE(d.Close(kMain));
    EXPECT_TRUE(d.Idle());
    EXPECT_TRUE(d.GetWindow(kMain)->visible);
    // The stop command of another process: on its own thread.
    std::thread([&] { w->Exit(); }).join();
    EnsureGone(d, *w);
  });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(engine->stops.load(), 1);
  EXPECT_FALSE(w->alive());
}

TEST_F(InstallUITest, CloseLockTimesOut) {
  struct Case {
    const char* what;
    int components;  // -1: no engine
    int64_t timeout;
  };
  // The expected lock timeouts are 60000 ms for three components and 20000 ms for none or for no
  // engine.
  const Case cases[] = {{"three components", 3, 60000}, {"no components", 0, 20000}, {"no engine", -1, 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallWrapper::ResetExitOnceForTesting();
    auto w = std::make_shared<TestWindow>();
    if (c.components >= 0) w->SetEngine(std::make_unique<ScriptedEngine>(c.components));
    Run(*w, [&](ui::testing::Driver& d) {
      InstallProgress p;
      p.state = InstallState::kInstallStart;
      w->OnProgress(p);
      w->OnProgress(p);  // a second lock does not restart the timer
      // Counted from the first lock: one millisecond short of the timeout, the close button is
      // still hidden and disabled.
      EXPECT_TRUE(d.Advance(c.timeout - 1));
      auto btn = d.Get(kMain, "close_btn");
      EXPECT_FALSE(btn->visible);
      EXPECT_FALSE(btn->enabled);
      // The last millisecond shows and enables the button.
      EXPECT_TRUE(d.Advance(1));
      btn = d.Get(kMain, "close_btn");
      EXPECT_TRUE(btn->visible);
      EXPECT_TRUE(btn->enabled);
      // Unlocked: a close request asks again.
      d.Close(kMain);
      ASSERT_TRUE(d.WaitForWindow(kBox));
      d.Click(kBox, "confirm_btn");
    });
    EXPECT_FALSE(w->alive());
  }
}

TEST_F(InstallUITest, ProgressFromAWorkerWaitsForTheUiThread) {
  auto w = std::make_shared<TestWindow>();
  ASSERT_TRUE(w->Create(nullptr, L"ObriskLumo", ui::kWsVisible, 0));
  std::thread worker([&] {
    InstallProgress p;
    p.state = InstallState::kDownloading;
    p.percent = 12.5;
    w->OnProgress(p);
    InstallerAppInstallState event;
    event.state = "app_install_complete";
    w->OnAppEvent(event);
  });
  worker.join();
  // Nothing reaches the window until its loop runs.
  EXPECT_TRUE(w->states.empty());
  // The loop hands them over in order; exiting, the close passes without asking.
  w->ExitOnce();
  // Exiting first lets `Close(3)` pass without asking; `ShowModal` then runs the loop and returns
  // that code.
  w->Close(3);
  EXPECT_EQ(w->ShowModal(), 3);
  EXPECT_EQ(w->states, (std::vector<int>{3}));
}

TEST_F(InstallUITest, AppEventBeforeTheWindowIsReleased) {
  TestWindow w;
  InstallerAppInstallState event;
  event.state = "early";
  w.OnAppEvent(event);  // no window yet: the copy is freed here (ASan checks)
  InstallProgress p;
  // A default progress with no window is dropped as well.
  w.OnProgress(p);
  EXPECT_TRUE(w.states.empty());
}

TEST_F(InstallUITest, AutoAuthorizeStartsSelectedAndEnabled) {
  struct Case {
    int auto_authorize;
    bool selected;
  };
  for (const auto& c : {Case{1, true}, Case{0, false}}) {
    GlobalConfig::GetInstance()->install_config.auto_authorize = c.auto_authorize;
    TestWindow w;
    ASSERT_TRUE(w.Create(nullptr, L"t", 0, 0));
    EXPECT_EQ(w.authorize_option->selected(), c.selected);
    // The install button is enabled exactly when the option starts selected.
    EXPECT_EQ(w.install_btn->enabled(), c.selected);
    // Only a selected start records a button update, once, with the value true.
    EXPECT_EQ(w.button_updates, c.selected ? std::vector<bool>{true} : std::vector<bool>{});
  }
}

TEST_F(InstallUITest, AgreementOptionAndDocumentLinks) {
  ::setenv("VELMORO_RULES_HOST", "http://127.0.0.1:9", 1);
  ::unsetenv("VELMORO_PRIVACY_HOST");
  TestWindow w;
  ReportMark mark;
  std::optional<ui::testing::ControlState> option, button;
  Run(w, [&](ui::testing::Driver& d) {
    EXPECT_TRUE(d.Snapshot(kMain, Artifacts() / "start_card.png"));
    // A click on the disabled button is expected to fail.
    EXPECT_FALSE(d.Click(kMain, "install_btn"));  // disabled until agreed
    EXPECT_TRUE(d.Click(kMain, "authorize_option"));
    option = d.Get(kMain, "authorize_option");
    button = d.Get(kMain, "install_btn");
    EXPECT_TRUE(d.Click(kMain, "agreement_label"));
    EXPECT_TRUE(d.Click(kMain, "policy_label"));
    EXPECT_TRUE(d.Snapshot(kMain, Artifacts() / "start_card_agreed.png"));
    w.Exit();
  });
  ::unsetenv("VELMORO_RULES_HOST");
  ASSERT_TRUE(option && button);
  EXPECT_TRUE(option->selected);
  EXPECT_TRUE(button->enabled);
  EXPECT_TRUE(GlobalConfig::GetInstance()->authorize_checked);
  // `BrowserLog` keeps the links opened, in order: agreement first, then policy.
  EXPECT_EQ(BrowserLog(),
            "http://127.0.0.1:9/rule/preview/a6cee666-4bff-4b62-b79e-6a0fd5814740\n"
            "https://privacy.obrisk.com/document/preview/5a9d7d83b67d4e8eaced5eb5f7f05f6c\n");
  const auto names = mark.Names();
  // Both document labels report under one element id, so two clicks give two events.
  EXPECT_EQ(Count(names, "pexo_clck install_start_card/terms_label"), 2u);
  for (auto& [event, p] : mark.Since())
    if (event == "pexo_clck" && p.at("element_id") == "authorize_option") EXPECT_EQ(p.at("setup"), "enable");
}

TEST_F(InstallUITest, FeedbackGroupArrivesOnTheUiThread) {
  KiwaGroupCfg fetched;
  fetched.kiwa_number = "123";
  fetched.kiwa_group_link = "https://kiwa.example/join?group_code=123";
  // The fetch returns this group at once, but it reaches the window asynchronously.
  InstallUI::SetFeedbackFetcherForTesting([&](const std::string&) { return fetched; });
  TestWindow w;
  Run(w, [&](ui::testing::Driver& d) {
    // The quit box shows the fetched group: its link opens it.
    for (int i = 0; i < 200 && BrowserLog().find(fetched.kiwa_group_link) == std::string::npos; ++i) {
      d.Close(kMain);
      ASSERT_TRUE(d.WaitForWindow(kBox));
      d.Click(kBox, "feedback_label");
      d.Click(kBox, "cancel_btn");
      ASSERT_TRUE(d.WaitForWindowGone(kBox));
    }
    w.Exit();
  });
  EXPECT_EQ(w.feedback_config.kiwa_number, "123");
  // The group is delivered to the window once.
  EXPECT_EQ(w.feedback_ready, 1);
  EXPECT_NE(BrowserLog().find(fetched.kiwa_group_link), std::string::npos);
}

TEST_F(InstallUITest, FramesShowTheStartCardAndTheQuitBox) {
  const auto frames = Artifacts() / "frames";
  std::filesystem::remove_all(frames);
  ::setenv("VELMORO_UI_FRAMES", frames.c_str(), 1);
  TestWindow w;
  Run(w, [&](ui::testing::Driver& d) {
    d.Close(kMain);
    ASSERT_TRUE(d.WaitForWindow(kBox));
    d.Click(kBox, "confirm_btn");
  });
  ::unsetenv("VELMORO_UI_FRAMES");
  bool start = false, box = false;
  for (const auto& e : std::filesystem::directory_iterator(frames)) {
    start |= e.path().filename().string().ends_with("_velmoro_install.png");
    box |= e.path().filename().string().ends_with("_velmoro_install_messagebox.png");
  }
  EXPECT_TRUE(start);
  EXPECT_TRUE(box);
}

TEST_F(InstallUITest, RepairStartsAtHalf) {
  // The threadsafe style runs the block in a fresh child process, so its registry writes, files
  // and exits stay out of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // An installation whose store library is missing, before the first question.
        ProductPaths::GetInstance().Init(L"Velmoro");
        auto& paths = ProductPaths::GetInstance();
        const std::wstring key = paths.GetRegistryKey(kComponentMain);
        WriteRegistryString(Hive::kCurrentUser, key, L"Version", L"5.1.2.3");
        WriteRegistryString(Hive::kLocalMachine, paths.product_key, L"Version", L"5.1.2.3");
        WriteRegistryString(Hive::kLocalMachine, paths.GetUninstallKey(), L"UninstallString", L"\"u.exe\"");
        WriteRegistryQword(Hive::kCurrentUser, key, L"BrandCode", 10);
        const std::wstring dir = paths.GetComponentInstallDir(kComponentMain);
        for (const wchar_t* exe : {L"\\VelmoroStore.exe", L"\\Velmoro.exe"}) {
          // Executables are created so the install folder looks populated for the repair check.
          const auto host = platform::ToHostPath(platform::Machine::Current(), dir + exe);
          std::filesystem::create_directories(host.parent_path());
          std::ofstream(host) << "x";
        }
        if (!IsReinstall()) _exit(2);
        bool ok = false;
        {
          // Gone before the exit: its feedback fetch is joined, not left to the exit.
          TestWindow w;
          if (!w.Create(nullptr, L"t", 0, 0)) _exit(3);
          ok = w.installing_precent_label->text() == L"50.00% 正在下载，请稍候..." &&
               w.installing_progress->value() == 50;
        }
        _exit(ok ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace windows_test
