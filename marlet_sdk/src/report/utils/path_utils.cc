#include "marlet_sdk/src/report/utils/path_utils.h"

#include <filesystem>
#include <system_error>

#include "platform/machine.h"

namespace utils {
namespace fs = std::filesystem;

namespace {

bool IsDirectory(const std::wstring& path) {
  const fs::path host = platform::Machine::Current().ToHostPath(path);
  std::error_code ec;
  return !host.empty() && fs::is_directory(host, ec);
}

// CreateDirectoryW: the parent must exist; Z: (the host's root) is read-only.
bool CreateOneDirectory(const std::wstring& path) {
  if (path.size() >= 2 && path[1] == L':' && (path[0] == L'Z' || path[0] == L'z')) return false;
  const fs::path host = platform::Machine::Current().ToHostPath(path);
  if (host.empty()) return false;
  std::error_code ec;
  return fs::create_directory(host, ec) || fs::is_directory(host, ec);
}

}  // namespace

std::wstring GetAppDataPath() {
  std::wstring path = platform::Machine::Current().KnownFolderPath(platform::KnownFolder::kRoamingAppData);
  if (path.empty()) return path;
  if (!IsDirectory(path)) CreateDirectoryTree(path);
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
  if (first == std::wstring::npos || first < 2) return false;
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
  if (last == std::wstring::npos) return false;
  return CreateDirectoryTree(p.substr(0, last));
}

}  // namespace utils
