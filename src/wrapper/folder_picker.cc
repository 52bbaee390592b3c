#include "src/wrapper/folder_picker.h"

#include <cwctype>

void FolderPicker::InitWindow() {
  path_edit = Find<ui::Edit>("path_edit");
  ok_btn = Find<ui::Button>("ok_btn");
  cancel_btn = Find<ui::Button>("cancel_btn");
}

void FolderPicker::Notify(ui::Notification& n) {
  if (n.type != "click" || !n.sender) return;
  if (n.sender == ok_btn) Close(1);
  if (n.sender == cancel_btn) Close(2);
}

namespace {

bool IsFileSystemPath(const std::wstring& p) {
  if (p.size() > 259) return false;  // what fits the picker's 260-character buffer
  for (wchar_t c : p)
    if (c < 0x20 || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' || c == L'|') return false;
  const bool drive = p.size() >= 3 && std::iswalpha(p[0]) && p[1] == L':' && p[2] == L'\\';
  const bool unc = p.size() > 2 && p[0] == L'\\' && p[1] == L'\\' && p[2] != L'\\';
  return drive || unc;
}

}  // namespace

std::optional<std::wstring> ShowFolderPicker(ui::WindowHandle owner, const std::wstring& folder) {
  FolderPicker picker;
  if (!picker.Create(owner, L"选择文件夹", 0, 0)) return std::nullopt;
  picker.SetIcon(101);
  if (picker.path_edit) {
    picker.path_edit->SetText(folder);
    picker.SetFocus(picker.path_edit);
  }
  picker.CenterWindow();
  const int code = picker.ShowModal();
  const std::wstring path = picker.path_edit ? picker.path_edit->text() : L"";
  if (code != 1 || !IsFileSystemPath(path)) return std::nullopt;
  std::wstring out = path;
  while (out.size() > 3 && out.back() == L'\\') out.pop_back();
  return out;
}
