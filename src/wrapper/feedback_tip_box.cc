#include "src/wrapper/feedback_tip_box.h"

#include "platform/text.h"
#include "report/page_report.h"
#include "config/global_config.h"
#include "src/tool/feedback.h"
#include "src/wrapper/message_box.h"

namespace {
const char* SetupText(bool diagnosis) { return diagnosis ? "enable" : "disable"; }
}  // namespace

FeedbackTipBox::FeedbackTipBox(std::string source_card_id) : source_card_id_(std::move(source_card_id)) {}

FeedbackTipBox::~FeedbackTipBox() {
  Destroy();
  ReportMessageBoxCardExposure(false, card_id_, source_card_id_);
}

void FeedbackTipBox::InitControls() {
  SetIcon(101);
  close_btn = Find<ui::Button>("close_btn");
  joinkiwa_btn = Find<ui::Button>("joinkiwa_btn");
  forum_btn = Find<ui::Button>("forum_btn");
  diagnosis_option = Find<ui::Option>("diagnosis_option");
  content_label = Find<ui::Label>("content_label");
}

void FeedbackTipBox::OnNotify(ui::Notification& n) {
  if (n.type != "click" || !n.sender) return;
  if (n.sender == close_btn && close_btn) {
    Close(8);
    ReportParams params;
    ReportMessageBoxClick(card_id_, source_card_id_, "close_btn", params);
  } else if (n.sender == joinkiwa_btn && joinkiwa_btn) {
    OnClickJoinKiwa();
  } else if (n.sender == forum_btn && forum_btn) {
    OnClickForum();
  }
}

void FeedbackTipBox::ReportChoice(const char* element) {
  ReportParams params{{"setup", SetupText(DiagnosisChosen())}};
  ReportMessageBoxClick(card_id_, source_card_id_, element, params);
}

// The close request goes first: the page opens while the box is still up, and the box
// disappears right after.
void FeedbackTipBox::OnClickJoinKiwa() {
  Close(1);
  JoinKiwaGroup(group.kiwa_group_link, DiagnosisChosen());
  ReportChoice("joinkiwa_btn");
}

void FeedbackTipBox::OnClickForum() {
  Close(2);
  OpenFeedbackForum(DiagnosisChosen());
  ReportChoice("forum_btn");
}

int ShowFeedbackTipBox(platform::WindowHandle parent, const std::string& source_card_id, const KiwaGroupCfg& group) {
  FeedbackTipBox box(source_card_id);
  ReportMessageBoxCardExposure(true, "install_feedback_tip_card", source_card_id);
  const std::string& name = GlobalConfig::GetInstance()->install_config.display_name.value_or("");
  const std::wstring caption = name.empty() ? L"ObriskLumo" : platform::Utf8ToWide(name);
  if (!box.Create(parent, caption, kBoxStyle & ~ui::kWsVisible, kBoxExStyle)) return 0;
  box.group = group;
  box.CenterWindow();
  return box.ShowModal();
}
