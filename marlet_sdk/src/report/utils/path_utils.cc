/*
 * Builds and checks Windows folder paths. NormalizePath turns slashes into backslashes and
 * collapses runs of them. CreateDirectoryTree walks a normalized path one backslash at a time and
 * makes each missing folder in turn, so every parent exists before its child.
 */
#include "marlet_sdk/src/report/utils/path_utils.h"

#include "platform/files.h"
#include "platform/machine.h"

namespace utils {

namespace {

bool IsDirectory(const std::wstring& path) { return platform::files::FolderExists(path); }

// CreateDirectoryW: the parent must exist; Z: (the host's root) is refused.
bool CreateOneDirectory(const std::wstring& path) {
  const uint32_t error = platform::files::CreateDirectory(path);
  // An entry that already exists counts as success only when it is a folder, not a file of that
  // name.
  return error == 0 || (error == platform::files::kErrorAlreadyExists && IsDirectory(path));
}

}  // namespace

std::wstring GetAppDataPath() {
  std::wstring path = platform::Machine::Current().KnownFolderPath(platform::KnownFolder::kRoamingAppData);
  if (path.empty()) return path;
  if (!IsDirectory(path)) CreateDirectoryTree(path);
  // Checked again after creation, so a tree that could not be made gives an empty path.
  return IsDirectory(path) ? path : std::wstring();
}

void NormalizePath(std::wstring& path) {
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  std::wstring out;
  out.reserve(path.size());
  for (wchar_t c : path)
    if (!(c == L'\\' && !out.empty() && out.back() == L'\\')) out.push_back(c);
  path = std::move(out);
}

void AppendBackslash(std::wstring& path) {
  NormalizePath(path);
  if (path.empty() || path.back() != L'\\') path.push_back(L'\\');
}

bool CreateDirectoryTree(const std::wstring& path) {
  if (path.empty()) return false;
  std::wstring p = path;
  NormalizePath(p);
  const size_t first = p.find(L'\\');
  // For example, "\x" and "a\x" are refused, while "C:\x" passes with its first backslash at index
  // 2.
  if (first == std::wstring::npos || first < 2) return false;
  // The trailing backslash makes the loop also visit the full path itself.
  AppendBackslash(p);
  for (size_t at = p.find(L'\\'); at != std::wstring::npos; at = p.find(L'\\', at + 1)) {
    const std::wstring folder = p.substr(0, at);
    if (folder.size() == 2 && folder[1] == L':') continue;  // the drive itself
    if (!IsDirectory(folder) && !CreateOneDirectory(folder)) return false;
  }
  return true;
}

bool CreateParentDirectory(const std::wstring& file_path) {
  std::wstring p = file_path;
  NormalizePath(p);
  const size_t last = p.rfind(L'\\');
  // A bare file name has no folder to make.
  if (last == std::wstring::npos) return false;
  return CreateDirectoryTree(p.substr(0, last));
}

}  // namespace utils
