// The folder picker: a small modal window with a path edit, OK and Cancel.
#pragma once
#include <optional>
#include <string>

#include "platform/ui/window.h"

class FolderPicker : public ui::Window {
 public:
  std::wstring GetWindowClassName() const override { return L"velmoro_folder_picker"; }
  std::string GetSkinFile() const override { return "velmoro_install_folder_picker.xml"; }
  ~FolderPicker() override { Destroy(); }
  void InitWindow() override;
  void Notify(ui::Notification& n) override;
  ui::Control* DefaultButton() const override { return ok_btn; }
  ui::Control* CancelButton() const override { return cancel_btn; }

  ui::Edit* path_edit = nullptr;
  ui::Button* ok_btn = nullptr;
  ui::Button* cancel_btn = nullptr;
};

// The chosen folder as an absolute Windows path (drive or UNC), or nothing when the user
// cancelled or typed something else. The box opens with `folder` in its path field, ready
// for typing. UI thread; modal over `owner`.
std::optional<std::wstring> ShowFolderPicker(ui::WindowHandle owner, const std::wstring& folder = L"");
