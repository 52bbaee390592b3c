// The full window's feedback link opens the tip box; its own click is reported after the
// box has closed.
#include <algorithm>
#include <thread>

#include "platform/ui/testing.h"
#include "report/report.h"
#include "config/global_config.h"
#include "src/wrapper/install_window.h"
#include "tests/feedback/feedback_fixture.h"
#include "tests/windows/windows_fixture.h"

namespace feedback_test {
namespace {

constexpr wchar_t kMain[] = L"velmoro_install";
constexpr wchar_t kTipBox[] = L"velmoro_install_feedback_box";
constexpr wchar_t kQuitBox[] = L"velmoro_install_messagebox";

class InstallWindowLinkTest : public FeedbackTest {
 protected:
  void SetUp() override {
    FeedbackTest::SetUp();
    InstallUI::SetFeedbackFetcherForTesting([](const std::string&) { return KiwaGroupCfg{}; });  // no network
    GlobalConfig::GetInstance()->install_dir = L"C:\\Program Files\\Velmoro";
  }
};

TEST_F(InstallWindowLinkTest, FeedbackLinkOpensTheTipBox) {
  auto w = std::make_shared<InstallWindow>();
  w->SetEngine(std::make_unique<windows_test::ScriptedEngine>(1));
  std::vector<std::string> order;
  const size_t from = velmoro_report::Reporter::GetInstance().Sent().size();
  std::thread user([&] {
    ui::testing::Driver d(std::chrono::seconds(10));
    [&] {
      ASSERT_TRUE(d.WaitForWindow(kMain));
      d.Click(kMain, "authorize_option");
      ASSERT_TRUE(d.Click(kMain, "install_btn"));
      // The handler runs the box's modal loop, so the click is not answered before the box
      // closes: no need to wait for that answer.
      ui::testing::Driver(std::chrono::milliseconds(100)).Click(kMain, "feedback_label");
      ASSERT_TRUE(d.WaitForWindow(kTipBox));
      ASSERT_TRUE(d.Click(kTipBox, "close_btn"));
      ASSERT_TRUE(d.WaitForWindowGone(kTipBox));
      EXPECT_TRUE(d.Close(kMain));
      ASSERT_TRUE(d.WaitForWindow(kQuitBox));
      d.Click(kQuitBox, "confirm_btn");
    }();
    // Whatever happened above, the window must end for Exec to return.
    if (!d.WaitForWindowGone(kMain)) ui::PostTask([&w] { w->Destroy(); });
  });
  w->Exec();
  user.join();
  const auto sent = velmoro_report::Reporter::GetInstance().Sent();
  for (size_t i = from; i < sent.size(); ++i) {
    const auto& [event, p] = sent[i];
    if (event != "pexo_clck") continue;
    order.push_back(p.at("card_id") + "/" + p.at("element_id") +
                    (p.count("source_card_id") ? " from " + p.at("source_card_id") : ""));
  }
  const auto at = [&](const std::string& what) {
    return std::find(order.begin(), order.end(), what) - order.begin();
  };
  const auto box_close = at("install_feedback_tip_card/close_btn from installing_card");
  const auto link = at("installing_card/feedback_label");
  ASSERT_LT(box_close, static_cast<long>(order.size())) << ::testing::PrintToString(order);
  ASSERT_LT(link, static_cast<long>(order.size())) << ::testing::PrintToString(order);
  EXPECT_LT(box_close, link);
}

}  // namespace
}  // namespace feedback_test
