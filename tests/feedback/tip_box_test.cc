// The feedback tip box, driven as a user would: its close codes, what each button
// starts, and its reports.
#include <thread>

#include "platform/ui/testing.h"
#include "report/report.h"
#include "src/tool/feedback.h"
#include "src/wrapper/feedback_tip_box.h"
#include "tests/support/artifacts.h"
#include "tests/feedback/feedback_fixture.h"

namespace feedback_test {
namespace {

// kBox is the window the driver waits for; kCard is the card_id of the box's reports, which
// BoxReports filters on.
constexpr wchar_t kBox[] = L"velmoro_install_feedback_box";
constexpr char kCard[] = "install_feedback_tip_card";

class TipBoxTest : public FeedbackTest {
 protected:
  // Shows the box on this (the UI) thread while `user` acts on another.
  int Show(std::function<void(ui::testing::Driver&)> user) {
    // The user thread waits for the box window before acting. ShowFeedbackTipBox runs the box's
    // modal loop on this thread and returns its close code only once the box is gone. The
    // reference capture of `user` stays valid because join comes before Show returns.
    std::thread t([&] {
      ui::testing::Driver d;
      ASSERT_TRUE(d.WaitForWindow(kBox));
      user(d);
    });
    const int code = ShowFeedbackTipBox(nullptr, "installing_card", group);
    t.join();
    return code;
  }
  // The reports of the box since `from`: (event, element, setup or "-").
  std::vector<std::tuple<std::string, std::string, std::string>> BoxReports(size_t from) {
    // Each box report must name installing_card as its source, as Show passes it. A setup value,
    // where present, records the diagnosis option at the click: "enable" when selected, "disable"
    // when cleared.
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    const auto sent = velmoro_report::Reporter::GetInstance().Sent();
    for (size_t i = from; i < sent.size(); ++i) {
      const auto& [event, p] = sent[i];
      if (!p.count("card_id") || p.at("card_id") != kCard) continue;
      EXPECT_EQ(p.at("source_card_id"), "installing_card");
      out.emplace_back(event, p.at("element_id"), p.count("setup") ? p.at("setup") : "-");
    }
    return out;
  }
  size_t Mark() { return velmoro_report::Reporter::GetInstance().Sent().size(); }

  KiwaGroupCfg group = [] {
    KiwaGroupCfg g;
    g.kiwa_group_link = "https://kiwa.example/join?group_code=99";
    return g;
  }();
};

using Reports = std::vector<std::tuple<std::string, std::string, std::string>>;

// One report per button, in the order close, join, forum.
Reports Exposures(const char* event) {
  return {{event, "close_btn", "-"}, {event, "joinkiwa_btn", "-"}, {event, "forum_btn", "-"}};
}

// Showing the box reports all three exposures and closing it reports all three ends, with the
// clicks between. ClosedAnotherWay shows the pair with no click at all.
Reports Around(const Reports& clicks) {
  Reports all = Exposures("pexo_imp");
  all.insert(all.end(), clicks.begin(), clicks.end());
  const Reports end = Exposures("pexo_imp_end");
  all.insert(all.end(), end.begin(), end.end());
  return all;
}

// The option is selected by default, so joining starts an upload at kNoon's path, copies its text,
// opens the group link and closes with code 1.
TEST_F(TipBoxTest, JoinWithTheOptionSelected) {
  const size_t from = Mark();
  const int code = Show([&](ui::testing::Driver& d) {
    EXPECT_TRUE(d.Get(kBox, "diagnosis_option")->selected);  // the skin's choice
    EXPECT_TRUE(d.Click(kBox, "joinkiwa_btn"));
  });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(BrowserLog(), group.kiwa_group_link + "\n");
  const std::string path = "velmoro/diagnosis/2026/12/12/" + DeviceId() + "/" + std::to_string(kNoon) + ".7z";
  EXPECT_EQ(UploadedPaths(), std::multiset<std::string>{path});
  EXPECT_EQ(ClipboardText(), "Diagnosis Path: " + path + "\nChannel Id: 2000\ncode-0-d0-0-d1-0-d2-0-d3-0");
  EXPECT_EQ(BoxReports(from), Around({{"pexo_clck", "joinkiwa_btn", "enable"}}));
}

TEST_F(TipBoxTest, ForumWithTheOptionCleared) {
  const size_t from = Mark();
  const int code = Show([&](ui::testing::Driver& d) {
    EXPECT_TRUE(d.Click(kBox, "diagnosis_option"));
    // Lets the toggle's handling finish before the option's state is read.
    EXPECT_TRUE(d.Idle());
    EXPECT_FALSE(d.Get(kBox, "diagnosis_option")->selected);
    EXPECT_TRUE(d.Click(kBox, "forum_btn"));
  });
  // The forum button closes with 2 and, with the option cleared, opens the page without uploading
  // or copying.
  EXPECT_EQ(code, 2);
  const std::string log = BrowserLog();
  EXPECT_EQ(log.rfind("https://support.example/product/300815?nickname=", 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_TRUE(UploadedPaths().empty());
  EXPECT_FALSE(ClipboardText().has_value());
  // Toggling the option reports nothing.
  EXPECT_EQ(BoxReports(from), Around({{"pexo_clck", "forum_btn", "disable"}}));
}

TEST_F(TipBoxTest, CloseButton) {
  const size_t from = Mark();
  // The close button ends the box with 8, while closing the window another way gives 0.
  EXPECT_EQ(Show([&](ui::testing::Driver& d) { EXPECT_TRUE(d.Click(kBox, "close_btn")); }), 8);
  EXPECT_EQ(BoxReports(from), Around({{"pexo_clck", "close_btn", "-"}}));
  EXPECT_EQ(BrowserLog(), "");
  EXPECT_TRUE(UploadedPaths().empty());
}

TEST_F(TipBoxTest, ClosedAnotherWay) {
  const size_t from = Mark();
  EXPECT_EQ(Show([&](ui::testing::Driver& d) { EXPECT_TRUE(d.Close(kBox)); }), 0);
  EXPECT_EQ(BoxReports(from), Around({}));
}

TEST_F(TipBoxTest, LooksAsTheSkinSays) {
  Show([&](ui::testing::Driver& d) {
    EXPECT_EQ(d.Get(kBox, "content_label")->text, L"若您在使用过程中遇到问题，请加入官方频道，工作人员将会为您解决问题。");
    EXPECT_EQ(d.Get(kBox, "joinkiwa_btn")->text, L"加频道反馈");
    EXPECT_EQ(d.Get(kBox, "forum_btn")->text, L"去论坛反馈");
    // Saves an image of the box as a test artifact for inspection; nothing compares it.
    EXPECT_TRUE(d.Snapshot(kBox, testing_support::Artifacts() / "feedback_tip_box.png"));
    d.Click(kBox, "close_btn");
  });
}

}  // namespace
}  // namespace feedback_test
