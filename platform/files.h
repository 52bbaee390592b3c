// The file facility: every file the rooms above platform/ read or write goes through
// here. Windows paths in (as the product writes them, "C:\..."), Windows error codes out:
// 0 on success, else ERROR_FILE_NOT_FOUND (2), ERROR_PATH_NOT_FOUND (3),
// ERROR_ACCESS_DENIED (5), ERROR_DISK_FULL (112), ERROR_DIR_NOT_EMPTY (145),
// ERROR_ALREADY_EXISTS (183), ERROR_INVALID_NAME (123) or ERROR_WRITE_FAULT (29).
// A path that is not an absolute drive path, or that holds a NUL, is ERROR_INVALID_NAME;
// anything that changes a file (write, rename, remove, create) through Z: is
// ERROR_ACCESS_DENIED, as Z: is the host's own tree and readable only.
// Any thread; no call keeps state between calls except the fault hook, which tests set
// while no other thread uses the facility.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::files {

inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorWriteFault = 29;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorAlreadyExists = 183;

// The operations the fault hook sees.
enum class Op { kOpen, kRead, kWrite, kRename, kRemove, kList, kCreateFolder, kFreeSpace };

// Tests: called before each operation with the operation and its (first) Windows path;
// a non-zero answer makes the operation fail with that code before it touches the host.
// One hook for every file operation of the process; an empty hook removes it.
using FaultHook = std::function<uint32_t(Op op, std::wstring_view path)>;
void SetFaultHookForTesting(FaultHook hook);

enum class Kind { kMissing, kFile, kFolder, kOther };

// What lies at `path` (a link is followed). kMissing for an invalid path as well.
Kind KindOf(std::wstring_view path);
inline bool FileExists(std::wstring_view path) { return KindOf(path) == Kind::kFile; }
inline bool FolderExists(std::wstring_view path) { return KindOf(path) == Kind::kFolder; }

// The whole file into *out (replaced). More than `limit` bytes is ERROR_FILE_TOO_LARGE
// (223) with *out left empty, so a hostile file cannot exhaust memory.
inline constexpr uint32_t kErrorFileTooLarge = 223;
uint32_t ReadFile(std::wstring_view path, std::string* out, uint64_t limit = UINT64_MAX);

// Creates or truncates the file and writes `bytes`. The parent folder must exist.
uint32_t WriteFile(std::wstring_view path, std::string_view bytes);
// Appends `bytes`, creating the file when missing.
uint32_t AppendFile(std::wstring_view path, std::string_view bytes);
// Writes `bytes` to a fresh file beside `path` and renames it over `path`: a reader sees
// the old content or the new, never a part.
uint32_t ReplaceFile(std::wstring_view path, std::string_view bytes);

// MoveFileExW: renames a file or folder. Without `replace`, an existing target is
// ERROR_ALREADY_EXISTS. Both paths must be on one drive.
uint32_t MoveFile(std::wstring_view from, std::wstring_view to, bool replace);
// DeleteFileW: a file (a link itself, never what it points to). A missing file is 2.
uint32_t DeleteFile(std::wstring_view path);
// RemoveDirectoryW: an empty folder only.
uint32_t RemoveDirectory(std::wstring_view path);
// A file, or a folder with everything in it; links inside are removed, never entered.
// A missing path is 0 (nothing left to remove).
uint32_t RemoveTree(std::wstring_view path);
// CreateDirectoryW: one folder; a missing parent is ERROR_PATH_NOT_FOUND, anything
// already at the path ERROR_ALREADY_EXISTS.
uint32_t CreateDirectory(std::wstring_view path);
// SHCreateDirectoryEx: the folder and its missing parents. An existing folder is 0.
uint32_t CreateDirectories(std::wstring_view path);

struct Entry {
  std::wstring name;
  Kind kind = Kind::kOther;  // a link counts as kOther, never followed
  uint64_t size = 0;         // files only
};
// The entries of the folder ("." and ".." left out), sorted by name; at most `limit`.
uint32_t ListFolder(std::wstring_view path, std::vector<Entry>* out, size_t limit = 100000);

// GetFileSizeEx of a file.
uint32_t FileSize(std::wstring_view path, uint64_t* size);

// GetDiskFreeSpaceExW of the drive holding `path`: the bytes free to the caller, from the
// machine's drive table.
uint32_t FreeSpace(std::wstring_view path, uint64_t* free_bytes);

}  // namespace platform::files
