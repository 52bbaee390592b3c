/*
 * Checks the report events that the page report functions send, by opening a ReportMark before a
 * call and comparing the events recorded since then. Each Expected row names an event with its
 * card/element and lists the params that must carry a given value and the params that must be
 * absent. Check matches rows to events by position, so both the order and the count of events are
 * part of each expectation. The params come from fields of the GlobalConfig singleton, such as
 * error_code, duration, install_ui and install_config, so each test sets those fields before it
 * calls.
 */
#include "report/page_report.h"
#include "config/global_config.h"
#include "tests/windows/windows_fixture.h"

namespace windows_test {
namespace {

class PageReportTest : public WindowsTest {};

// "event card/element" and the parameters a row checks.
struct Expected {
  // Event name, a space, then card/element, in the form that ReportMark::Names returns.
  std::string name;
  ReportParams params;  // each must be present with this value
  // Parameter keys that the event must not carry at all.
  std::vector<std::string> absent;
};

// names[i] and sent[i] describe the same event, so one index walks both the names and the params.
void Check(const ReportMark& mark, const std::vector<Expected>& want) {
  auto names = mark.Names();
  auto sent = mark.Since();
  // ASSERT returns from Check when the counts differ, so the loop below never indexes past the end
  // of sent.
  ASSERT_EQ(names.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(names[i], want[i].name) << i;
    for (auto& [k, v] : want[i].params) {
      // Asserted before at(), because at() throws when the key is missing.
      ASSERT_TRUE(sent[i].second.count(k)) << want[i].name << " lacks " << k;
      EXPECT_EQ(sent[i].second.at(k), v) << want[i].name << " " << k;
    }
    for (auto& k : want[i].absent) EXPECT_FALSE(sent[i].second.count(k)) << want[i].name << " has " << k;
  }
}

TEST_F(PageReportTest, CardExposureEndByPageAndCard) {
  auto* g = GlobalConfig::GetInstance();
  // error_code 7 shows up as "7", and authorize_checked true makes authorize_option carry setup
  // "enable".
  g->error_code = 7;
  // In the expectations the duration is divided by 10000 with truncation: 123456789 becomes
  // "12345" here, and 20000 becomes "2" in the message box test.
  g->duration = 123456789;  // 12345 ms
  g->authorize_checked = true;
  // Turns only the desktop link off, so desktop_link_option reports "disable" while the other two
  // options report "enable".
  g->install_config.create_desktop_link = 0;
  struct Case {
    int install_ui;
    CurrentCard card;
    std::vector<Expected> want;
  };
  // Used as an absent list, for rows that must carry no legacy key.
  const std::vector<std::string> no_legacy{"legacy"};
  // With install_ui 0, a card flagged true puts legacy "1" on every element. A card flagged false
  // puts legacy "0" only on its close and mini buttons. With install_ui 1, the start card uses
  // page_id popup_sdk_install instead of popup_install. quit_install_card, the misspelt
  // "install_start_car" and the custom card under ui 1 send nothing, which is checked as an empty
  // list.
  const Case cases[] = {
      {0, {"install_start_card", true},
       {{"pexo_imp_end install_start_card/close_btn", {{"legacy", "1"}, {"page_id", "popup_install"}}, {}},
        {"pexo_imp_end install_start_card/mini_btn", {{"legacy", "1"}}, {}},
        {"pexo_imp_end install_start_card/install_btn", {{"legacy", "1"}}, {}},
        {"pexo_imp_end install_start_card/authorize_option", {{"legacy", "1"}, {"setup", "enable"}}, {}},
        {"pexo_imp_end install_start_card/terms_label", {{"legacy", "1"}}, {"setup"}},
        {"pexo_imp_end install_start_card/expand_btn", {{"legacy", "1"}}, {"error_code"}}}},
      {0, {"custom_install_card", false},
       {{"pexo_imp_end custom_install_card/browse_btn", {}, {"setup", "legacy"}},
        {"pexo_imp_end custom_install_card/start_menu_option", {{"setup", "enable"}}, no_legacy},
        {"pexo_imp_end custom_install_card/desktop_link_option", {{"setup", "disable"}}, no_legacy},
        {"pexo_imp_end custom_install_card/auto_start_option", {{"setup", "enable"}}, no_legacy}}},
      {0, {"installing_card", false},
       {{"pexo_imp_end installing_card/close_btn", {{"legacy", "0"}, {"error_code", "7"}, {"duration_time", "12345"}}, {}},
        {"pexo_imp_end installing_card/mini_btn", {{"legacy", "0"}, {"error_code", "7"}}, {}},
        {"pexo_imp_end installing_card/feedback_icon", {{"duration_time", "12345"}}, no_legacy},
        {"pexo_imp_end installing_card/feedback_label", {{"error_code", "7"}}, no_legacy}}},
      {0, {"install_complete_card", true},
       {{"pexo_imp_end install_complete_card/close_btn", {{"legacy", "1"}}, {"error_code"}},
        {"pexo_imp_end install_complete_card/mini_btn", {{"legacy", "1"}}, {}},
        {"pexo_imp_end install_complete_card/complete_btn", {{"legacy", "1"}}, {}}}},
      {0, {"quit_install_card", false}, {}},
      {0, {"install_start_car", false}, {}},
      {1, {"install_start_card", false},
       {{"pexo_imp_end install_start_card/install_btn", {{"legacy", "0"}, {"page_id", "popup_sdk_install"}}, {}},
        {"pexo_imp_end install_start_card/cancel_btn", {{"legacy", "0"}}, {}},
        {"pexo_imp_end install_start_card/authorize_option", {{"setup", "enable"}}, {}},
        {"pexo_imp_end install_start_card/terms_label", {}, {}},
        {"pexo_imp_end install_start_card/close_btn", {}, {}}}},
      {1, {"installing_card", false},
       {{"pexo_imp_end installing_card/none_element", {{"error_code", "7"}, {"duration_time", "12345"}}, no_legacy},
        {"pexo_imp_end installing_card/close_btn", {{"error_code", "7"}}, no_legacy}}},
      {1, {"custom_install_card", false}, {}},
  };
  // Each case gets a fresh ReportMark, so it sees only its own events. install_ui is set before
  // the call because the call reads it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.card.name) + " ui " + std::to_string(c.install_ui));
    g->install_ui = c.install_ui;
    ReportMark mark;
    ReportCardExposureEnd(c.card);
    Check(mark, c.want);
  }
}

// error_code is set to a non-zero value, so its absence proves that begin events leave it out.
TEST_F(PageReportTest, BeginsCarryNoRunFigures) {
  GlobalConfig::GetInstance()->error_code = 5;
  ReportMark mark;
  ReportInstallingCardExposure(true);
  for (auto& [event, p] : mark.Since()) {
    EXPECT_EQ(event, "pexo_imp");
    EXPECT_FALSE(p.count("error_code"));
    EXPECT_FALSE(p.count("duration_time"));
  }
  // Checked after the loop because a loop over no events would pass without checking anything.
  EXPECT_EQ(mark.Since().size(), 4u);
}

// error_code -3 becomes "-3", and duration 20000 becomes "2" on the one click that carries
// duration_time.
TEST_F(PageReportTest, MessageBoxCardsAndClicks) {
  GlobalConfig::GetInstance()->error_code = -3;
  GlobalConfig::GetInstance()->duration = 20000;
  ReportMark mark;
  // true sends pexo_imp begin events and false sends pexo_imp_end events. In both, the third
  // argument becomes source_card_id.
  ReportMessageBoxCardExposure(true, "install_feedback_tip_card", "installing_card");
  ReportMessageBoxCardExposure(false, "install_ssd_tip_card", "custom_install_card");
  ReportParams click;
  // The params map is taken by reference and filled with what was sent; this is checked after
  // Check.
  ReportMessageBoxClick("quit_install_card", "installing_card", "confirm_btn", click);
  ReportParams cancel;
  ReportMessageBoxClick("quit_install_card", "installing_card", "cancel_btn", cancel);
  ReportParams other;
  ReportMessageBoxClick("install_ssd_tip_card", "custom_install_card", "confirm_btn", other);
  const ReportParams from_tip{{"source_card_id", "installing_card"}, {"error_code", "-3"}};
  const ReportParams from_custom{{"source_card_id", "custom_install_card"}, {"error_code", "-3"}};
  // Only the confirm click on quit_install_card carries duration_time. The same confirm element on
  // the ssd tip card instead carries the source card and the error code.
  Check(mark, {
                  {"pexo_imp install_feedback_tip_card/close_btn", from_tip, {}},
                  {"pexo_imp install_feedback_tip_card/joinkiwa_btn", from_tip, {}},
                  {"pexo_imp install_feedback_tip_card/forum_btn", from_tip, {}},
                  {"pexo_imp_end install_ssd_tip_card/close_btn", from_custom, {"duration_time"}},
                  {"pexo_imp_end install_ssd_tip_card/confirm_btn", from_custom, {}},
                  {"pexo_imp_end install_ssd_tip_card/cancel_btn", from_custom, {}},
                  {"pexo_clck quit_install_card/confirm_btn", {{"duration_time", "2"}, {"error_code", "-3"}}, {}},
                  {"pexo_clck quit_install_card/cancel_btn", {}, {"duration_time"}},
                  {"pexo_clck install_ssd_tip_card/confirm_btn", from_custom, {"duration_time"}},
              });
  // The caller's map holds what was sent.
  EXPECT_EQ(click.at("card_id"), "quit_install_card");
  EXPECT_EQ(click.at("page_id"), "popup_install");
}

// The caller's setup param passes through beside legacy "1". Title buttons with false get legacy
// "0". The SDK installing card's begin events get no legacy.
TEST_F(PageReportTest, ClicksAndTitleButtons) {
  ReportMark mark;
  ReportParams p{{"setup", "enable"}};
  ReportClickWithLegacy("install_start_card", "install_btn", true, p);
  ReportTitleButtonsExposure(true, "install_complete_card", false);
  ReportSdkInstallingCardExposure(true);
  Check(mark, {
                  {"pexo_clck install_start_card/install_btn", {{"legacy", "1"}, {"setup", "enable"}}, {}},
                  {"pexo_imp install_complete_card/close_btn", {{"legacy", "0"}}, {}},
                  {"pexo_imp install_complete_card/mini_btn", {{"legacy", "0"}}, {}},
                  {"pexo_imp installing_card/none_element", {}, {"legacy", "error_code"}},
                  {"pexo_imp installing_card/close_btn", {}, {"legacy"}},
              });
}

}  // namespace
}  // namespace windows_test
