/*
 * Drives the tiny message box directly: Show opens it on the test thread, which blocks until it
 * closes and returns its close code, while a user script acts on it from a second thread through
 * the UI driver. The tests check the codes each way of closing gives, the button layout when only
 * one or no button text is given, the feedback link, a repeated click, and the reports the box
 * sends, which begin and end one exposure per button around any click.
 */
#include <algorithm>
#include <future>
#include <thread>

#include "platform/win.h"

#include "platform/text.h"
#include "config/global_config.h"
#include "src/wrapper/message_box.h"
#include "tests/windows/windows_fixture.h"

namespace windows_test {
namespace {

// The name the driver uses to find the box.
constexpr wchar_t kBox[] = L"velmoro_install_messagebox";

class MessageBoxTest : public WindowsTest {
 protected:
  // Shows a box on this (the UI) thread while `user` acts on another.
  int Show(const std::wstring& confirm, const std::wstring& cancel, std::function<void(ui::testing::Driver&)> user,
           KiwaGroupCfg group = {}) {
    // The script runs on its own thread because the box call below blocks this one until the box
    // closes.
    std::thread t([&] {
      ui::testing::Driver d;
      ASSERT_TRUE(d.WaitForWindow(kBox));
      user(d);
    });
    // An empty confirm or cancel text hides that button.
    const int code = ShowTinyMessageBox(nullptr, "quit_install_card", "none_card", L"下载提示",
                                        L"检测到有另一安装进程运行中。", group, confirm, cancel);
    t.join();
    return code;
  }
};

TEST_F(MessageBoxTest, CloseCodesByButton) {
  struct Case {
    const char* what;
    std::wstring confirm, cancel;
    std::function<void(ui::testing::Driver&)> act;
    int code;
  };
  auto click = [](const char* name) { return [=](ui::testing::Driver& d) { EXPECT_TRUE(d.Click(kBox, name)); }; };
  // Confirm gives 1, cancel 2, the close button 8, and a close request that uses no button 0.
  const Case cases[] = {
      {"confirm", L"退出", L"取消", click("confirm_btn"), 1},
      {"cancel", L"退出", L"取消", click("cancel_btn"), 2},
      {"close button", L"退出", L"取消", click("close_btn"), 8},
      {"confirm only, confirm", L"确认", L"", click("confirm_btn"), 1},
      {"confirm only, close button", L"确认", L"", click("close_btn"), 8},
      {"closed another way", L"确认", L"", [](ui::testing::Driver& d) { EXPECT_TRUE(d.Close(kBox)); }, 0},
      {"no buttons, close button", L"", L"", click("close_btn"), 8},
  };
  for (const auto& c : cases) {
    ReportMark mark;
    EXPECT_EQ(Show(c.confirm, c.cancel, c.act), c.code) << c.what;
    // One begin and one end for each of the box's three elements, around the click.
    auto names = mark.Names();
    // Three exposure begins and three ends, plus one click report when a button closed the box: 7
    // then, 6 for a plain close.
    ASSERT_GE(names.size(), 6u) << c.what;
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"pexo_imp quit_install_card/close_btn", "pexo_imp quit_install_card/confirm_btn",
                                        "pexo_imp quit_install_card/cancel_btn"}))
        << c.what;
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"pexo_imp_end quit_install_card/close_btn",
                                        "pexo_imp_end quit_install_card/confirm_btn",
                                        "pexo_imp_end quit_install_card/cancel_btn"}))
        << c.what;
    EXPECT_EQ(names.size(), c.code == 0 ? 6u : 7u) << c.what;
    for (auto& [event, p] : mark.Since()) {
      // Every report names the source card given to the box and the install page.
      EXPECT_EQ(p.at("source_card_id"), "none_card");
      EXPECT_EQ(p.at("page_id"), "popup_install");
    }
  }
}

TEST_F(MessageBoxTest, OneButtonMovesIntoThePlaceOfThePair) {
  std::optional<ui::testing::ControlState> confirm, cancel, title, content, link;
  std::optional<ui::testing::WindowState> window;
  Show(L"确认", L"", [&](ui::testing::Driver& d) {
    confirm = d.Get(kBox, "confirm_btn");
    cancel = d.Get(kBox, "cancel_btn");
    title = d.Get(kBox, "title_label");
    content = d.Get(kBox, "content_label");
    link = d.Get(kBox, "feedback_label");
    window = d.GetWindow(kBox);
    EXPECT_TRUE(d.Snapshot(kBox, Artifacts() / "message_box_one_button.png"));
    d.Click(kBox, "confirm_btn");
  });
  ASSERT_TRUE(confirm && cancel && title && content && link && window);
  EXPECT_TRUE(confirm->visible);
  EXPECT_EQ(confirm->text, L"确认");
  EXPECT_FALSE(cancel->visible);
  // 32 + 17 (icon) + 2 + 75 (link) + 130.
  EXPECT_EQ(confirm->rect.left, 256);
  EXPECT_EQ(title->text, L"下载提示");
  EXPECT_EQ(content->text, L"检测到有另一安装进程运行中。");
  EXPECT_TRUE(link->visible);
  // A single confirm button takes the pair's place; the size and icon are checked on the window
  // itself.
  EXPECT_EQ(window->width, 464);
  EXPECT_EQ(window->height, 220);
  EXPECT_EQ(window->icon, 101);
  EXPECT_EQ(window->title, L"ObriskLumo");
}

TEST_F(MessageBoxTest, NoTextsNoButtons) {
  Show(L"", L"", [&](ui::testing::Driver& d) {
    EXPECT_FALSE(d.Get(kBox, "confirm_btn")->visible);
    EXPECT_FALSE(d.Get(kBox, "cancel_btn")->visible);
    EXPECT_TRUE(d.Get(kBox, "close_btn")->visible);
    EXPECT_TRUE(d.Get(kBox, "feedback_icon")->visible);
    // Clicking a hidden button fails.
    EXPECT_FALSE(d.Click(kBox, "confirm_btn"));
    EXPECT_TRUE(d.Snapshot(kBox, Artifacts() / "message_box_no_buttons.png"));
    d.Click(kBox, "close_btn");
  });
}

TEST_F(MessageBoxTest, FeedbackLinkOpensTheGroupAndKeepsTheBox) {
  KiwaGroupCfg group;
  // The link is opened as given, once per click.
  group.kiwa_group_link = "https://kiwa.example/join?group_code=42";
  ReportMark mark;
  const int code = Show(
      L"确认", L"",
      [&](ui::testing::Driver& d) {
        EXPECT_TRUE(d.Click(kBox, "feedback_label"));
        EXPECT_TRUE(d.Click(kBox, "feedback_icon"));
        EXPECT_TRUE(d.Idle());
        EXPECT_TRUE(d.GetWindow(kBox)->visible);
        d.Click(kBox, "confirm_btn");
      },
      group);
  EXPECT_EQ(code, 1);
  // Each of the two clicks writes the link on its own line, and the box stays open after both.
  EXPECT_EQ(BrowserLog(), group.kiwa_group_link + "\n" + group.kiwa_group_link + "\n");
  auto names = mark.Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "pexo_clck quit_install_card/feedback_label"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "pexo_clck quit_install_card/feedback_icon"), 1);
}

TEST_F(MessageBoxTest, ASecondClickBeforeTheBoxIsGoneDoesNothing) {
  ReportMark mark;
  std::vector<bool> clicks;
  const int code = Show(L"退出", L"取消", [&](ui::testing::Driver& d) {
    // Both clicks reach the box before its close request is handled.
    std::promise<void> done;
    // Both clicks run in one UI task, so the box cannot handle its first close request in between.
    ui::PostTask([&] {
      auto* box = ui::FromHandle(platform::FindWindowW(kBox, nullptr));
      clicks.push_back(box->Click(box->FindControl("confirm_btn")));
      clicks.push_back(box->Click(box->FindControl("confirm_btn")));
      done.set_value();
    });
    done.get_future().wait();
  });
  EXPECT_EQ(code, 1);
  // The first click is accepted and the second refused, so the code stays 1 and only one click is
  // reported.
  EXPECT_EQ(clicks, (std::vector<bool>{true, false}));
  auto names = mark.Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "pexo_clck quit_install_card/confirm_btn"), 1);
}

TEST_F(MessageBoxTest, QuitConfirmCarriesTheDuration) {
  // With install_ui 1 the page becomes the SDK install page, and every report carries the error
  // code.
  GlobalConfig::GetInstance()->error_code = 101;
  GlobalConfig::GetInstance()->install_ui = 1;
  ReportMark mark;
  Show(L"确认", L"", [](ui::testing::Driver& d) { d.Click(kBox, "confirm_btn"); });
  bool seen = false;
  for (auto& [event, p] : mark.Since()) {
    EXPECT_EQ(p.at("page_id"), "popup_sdk_install");
    EXPECT_EQ(p.at("error_code"), "101");
    if (event == "pexo_clck") {
      seen = true;
      // Only the click report carries a duration, here "0".
      EXPECT_EQ(p.at("duration_time"), "0");
    } else {
      EXPECT_FALSE(p.count("duration_time"));
    }
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace windows_test
