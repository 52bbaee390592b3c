// The modal box the full window opens from its feedback link: join the feedback group or
// go to the forum, optionally with a diagnosis upload and its details on the clipboard.
#pragma once
#include <string>

#include "platform/ui/window.h"
#include "src/wrapper/kiwa_group_cfg.h"

class FeedbackTipBox : public ui::Window {
 public:
  explicit FeedbackTipBox(std::string source_card_id);
  ~FeedbackTipBox() override;  // ends the exposure report

  std::wstring GetWindowClassName() const override { return L"velmoro_install_feedback_box"; }
  std::string GetSkinFile() const override { return "velmoro_install_feedback_box.xml"; }
  void InitWindow() override { InitControls(); }
  void Notify(ui::Notification& n) override { OnNotify(n); }
  ui::Control* DefaultButton() const override { return joinkiwa_btn; }
  ui::Control* CancelButton() const override { return close_btn; }

  void InitControls();
  void OnNotify(ui::Notification& n);
  void OnClickJoinKiwa();
  void OnClickForum();

  ui::Button* close_btn = nullptr;
  ui::Button* joinkiwa_btn = nullptr;
  ui::Button* forum_btn = nullptr;
  ui::Option* diagnosis_option = nullptr;
  ui::Label* content_label = nullptr;
  KiwaGroupCfg group;

 private:
  bool DiagnosisChosen() const { return diagnosis_option && diagnosis_option->selected(); }
  void ReportChoice(const char* element);

  std::string card_id_ = "install_feedback_tip_card";
  std::string source_card_id_;
};

// Shows the box modally over `parent` on the calling thread (the UI thread). Returns 1
// join, 2 forum, 8 the close button, 0 any other close.
int ShowFeedbackTipBox(platform::WindowHandle parent, const std::string& source_card_id, const KiwaGroupCfg& group);
