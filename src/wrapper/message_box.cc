/*
 * Shows the installer's modal message box and reports on it. ShowTinyMessageBox logs the message,
 * starts the exposure report and creates the window hidden. It then fills the texts, hides each
 * button whose text is empty, centres the window and runs it modally. OnNotify maps the close,
 * confirm and cancel buttons to the modal results 8, 1 and 2 and reports each click. The feedback
 * icon and label join the box's group with diagnosis. The destructor ends the exposure report, so
 * every started exposure is ended when the box goes out of scope.
 */
#include "src/wrapper/message_box.h"

#include "common/logger.h"
#include "platform/text.h"
#include "report/page_report.h"
#include "config/global_config.h"

TinyMessageBox::TinyMessageBox(std::string card_id, std::string source_card_id)
    : card_id_(std::move(card_id)), source_card_id_(std::move(source_card_id)) {}

// The box is a local of ShowTinyMessageBox, so this also runs when Create fails and that function
// returns 0.
TinyMessageBox::~TinyMessageBox() {
  Destroy();
  ReportMessageBoxCardExposure(false, card_id_, source_card_id_);
}

void TinyMessageBox::InitControls() {
  SetIcon(101);
  close_btn = Find<ui::Button>("close_btn");
  confirm_btn = Find<ui::Button>("confirm_btn");
  cancel_btn = Find<ui::Button>("cancel_btn");
  title_label = Find<ui::Label>("title_label");
  content_label = Find<ui::Label>("content_label");
  feedback_icon = Find<ui::Button>("feedback_icon");
  feedback_label = Find<ui::Button>("feedback_label");
}

void TinyMessageBox::OnNotify(ui::Notification& n) {
  if (n.type != "click" || !n.sender) return;
  struct Closer {
    ui::Button* button;
    int code;
  };
  for (const Closer& c : {Closer{close_btn, 8}, Closer{confirm_btn, 1}, Closer{cancel_btn, 2}}) {
    // A control the skin lacks stays null and is skipped.
    if (n.sender != c.button || !c.button) continue;
    Close(c.code);
    ReportParams params;
    ReportMessageBoxClick(card_id_, source_card_id_, c.button->name(), params);
    // At once, so a second click before the box is gone does nothing.
    c.button->SetEnabled(false);
    return;
  }
  if ((n.sender == feedback_icon && feedback_icon) || (n.sender == feedback_label && feedback_label)) {
    JoinKiwaGroup(group, true);
    ReportParams params;
    ReportMessageBoxClick(card_id_, source_card_id_, n.sender->name(), params);
  }
}

int ShowTinyMessageBox(platform::WindowHandle parent, const std::string& card_id, const std::string& source_card_id,
                       const std::wstring& title, const std::wstring& content, const KiwaGroupCfg& group,
                       const std::wstring& confirm_text, const std::wstring& cancel_text) {
  LOG_WRITE("message box {}: {} {}", card_id, platform::WideToUtf8(title), platform::WideToUtf8(content));
  TinyMessageBox box(card_id, source_card_id);
  ReportMessageBoxCardExposure(true, card_id, source_card_id);
  const std::string& name = GlobalConfig::GetInstance()->install_config.display_name.value_or("");
  const std::wstring caption = name.empty() ? L"ObriskLumo" : platform::Utf8ToWide(name);
  // Created without the visible bit, so the texts, hidden buttons and centring are all set before
  // the box first appears.
  if (!box.Create(parent, caption, kBoxStyle & ~ui::kWsVisible, kBoxExStyle)) return 0;
  if (box.title_label) box.title_label->SetText(title);
  if (box.content_label) box.content_label->SetText(content);
  if (box.confirm_btn) {
    box.confirm_btn->SetText(confirm_text);
    if (confirm_text.empty()) box.confirm_btn->SetVisible(false);
  }
  if (box.cancel_btn) {
    box.cancel_btn->SetText(cancel_text);
    if (cancel_text.empty()) {
      box.cancel_btn->SetVisible(false);
      // With cancel hidden, confirm alone gets a padding of 130 on its first side.
      if (box.confirm_btn) box.confirm_btn->SetPadding({130, 0, 0, 0});
    }
  }
  // Set before ShowModal, so feedback clicks inside the modal loop use this group.
  box.group = group;
  box.CenterWindow();
  return box.ShowModal();
}
