// The installer's small modal message box.
#pragma once
#include <string>

#include "platform/ui/window.h"
#include "src/wrapper/kiwa_group_cfg.h"

class TinyMessageBox : public ui::Window {
 public:
  TinyMessageBox(std::string card_id, std::string source_card_id);
  ~TinyMessageBox() override;  // ends the exposure report

  std::wstring GetWindowClassName() const override { return L"velmoro_install_messagebox"; }
  std::string GetSkinFile() const override { return "velmoro_install_messagebox.xml"; }
  void InitWindow() override { InitControls(); }
  void Notify(ui::Notification& n) override { OnNotify(n); }
  // Enter confirms; Escape cancels, or closes a box without a cancel button.
  ui::Control* DefaultButton() const override { return confirm_btn; }
  ui::Control* CancelButton() const override {
    return cancel_btn && cancel_btn->IsShown() ? static_cast<ui::Control*>(cancel_btn) : close_btn;
  }

  void InitControls();
  void OnNotify(ui::Notification& n);

  ui::Button* close_btn = nullptr;
  ui::Button* confirm_btn = nullptr;
  ui::Button* cancel_btn = nullptr;
  ui::Label* title_label = nullptr;
  ui::Label* content_label = nullptr;
  ui::Button* feedback_icon = nullptr;
  ui::Button* feedback_label = nullptr;
  KiwaGroupCfg group;

 private:
  std::string card_id_;
  std::string source_card_id_;
};

// Window style of the boxes: WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU |
// WS_CLIPSIBLINGS | WS_CLIPCHILDREN, and WS_EX_WINDOWEDGE.
inline constexpr uint32_t kBoxStyle = 0x96C80000;
inline constexpr uint32_t kBoxExStyle = 0x100;

// Shows the box modally over `parent` (may be null) on the calling thread, which
// becomes the UI thread. Returns 1 confirm, 2 cancel, 8 the close button, 0 any other
// close. An empty button text hides that button.
int ShowTinyMessageBox(platform::WindowHandle parent, const std::string& card_id, const std::string& source_card_id,
                       const std::wstring& title, const std::wstring& content, const KiwaGroupCfg& group,
                       const std::wstring& confirm_text, const std::wstring& cancel_text);
