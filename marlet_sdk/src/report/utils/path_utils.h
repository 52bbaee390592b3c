// Windows path helpers of the report SDK's settings and profile files. Reentrant; the
// folder functions touch the machine root's file layer, nothing throws.
#pragma once
#include <string>

namespace utils {

// The user's roaming application-data folder, created when missing. Empty when there is
// no such folder and it cannot be made: callers then keep nothing on disk (a relative
// path would land wherever the process happens to run).
std::wstring GetAppDataPath();
// Every folder of `path` exists (made as needed). False for an empty text, a path whose
// first backslash stands at index 0 or 1, or a folder that cannot be made.
bool CreateDirectoryTree(const std::wstring& path);
// The folder holding the file `file_path` exists (made as needed).
bool CreateParentDirectory(const std::wstring& file_path);
// NormalizePath, then a trailing backslash unless there is one.
void AppendBackslash(std::wstring& path);
// '/' becomes '\', and every run of backslashes becomes one.
void NormalizePath(std::wstring& path);

}  // namespace utils
