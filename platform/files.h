// The file facility: every file the rooms above platform/ read or write goes through
// here. Windows paths in (as the product writes them, "C:\..."), Windows error codes out:
// 0 on success, else ERROR_FILE_NOT_FOUND (2), ERROR_PATH_NOT_FOUND (3),
// ERROR_ACCESS_DENIED (5), ERROR_DISK_FULL (112), ERROR_DIR_NOT_EMPTY (145),
// ERROR_ALREADY_EXISTS (183), ERROR_INVALID_NAME (123) or ERROR_WRITE_FAULT (29).
// A path that is not an absolute drive path, or that holds a NUL, is ERROR_INVALID_NAME;
// anything that changes a file (write, rename, remove, create) through Z: is
// ERROR_ACCESS_DENIED, as Z: is the host's own tree and readable only.
// Any thread; no call keeps state between calls except the fault hook, which tests set
// while no other thread uses the facility, and File (below), an open file.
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
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidHandle = 6;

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
// A missing path is 0 (nothing left to remove). Any depth costs a few descriptors. A
// folder inside with another file system mounted on it stays whole (one log line names
// it), the rest goes, and the answer is ERROR_DIR_NOT_EMPTY.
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

// For a library that opens files by name itself (SQLite, the compression library): the
// host name of `path`, through the same mapping and checks as every call here (with
// `for_write`, Z: is refused). Empty when the path is refused; *error (when given) says why.
// The name is for handing to that library at once, never for building other paths.
std::string LibraryPath(std::wstring_view path, bool for_write, uint32_t* error = nullptr);

// CreateFileW's handle: one open file, for streamed and positioned reads and writes. The
// fault hook sees kOpen when it opens and kRead / kWrite (with the path it was opened by)
// before each read and write, so a test can fail a file half-way through. Calls on a
// closed File are ERROR_INVALID_HANDLE (6). ReadAt and WriteAt do not move the position
// and may run on several threads at once; everything else belongs to one thread at a time.
class File {
 public:
  enum class Mode {
    kRead,          // OPEN_EXISTING, read only
    kReadWrite,     // OPEN_EXISTING, read and written in place
    kCreate,        // CREATE_ALWAYS: created or truncated, written
    kCreateNew,     // CREATE_NEW: an existing file is ERROR_FILE_EXISTS (80)
    kOpenOrCreate,  // OPEN_ALWAYS: read and written, created empty when missing, never truncated
    kAppend,        // FILE_APPEND_DATA: every write lands at the end; created when missing
  };

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Closes what this File held first. A folder at `path` is ERROR_ACCESS_DENIED.
  uint32_t Open(std::wstring_view path, Mode mode);
  bool is_open() const { return fd_ >= 0; }
  const std::wstring& path() const { return path_; }

  // Up to `size` bytes from the position; fewer only at the end (*done 0 there).
  uint32_t Read(void* buffer, size_t size, size_t* done);
  // All of `bytes` at the position (at the end in kAppend), or an error.
  uint32_t Write(std::string_view bytes);
  uint32_t ReadAt(uint64_t offset, void* buffer, size_t size, size_t* done);
  uint32_t WriteAt(uint64_t offset, std::string_view bytes);
  // SetFilePointerEx from the start.
  uint32_t Seek(uint64_t offset);
  uint32_t Size(uint64_t* size) const;
  // SetEndOfFile at `size`: cut short, or grown with zeros.
  uint32_t SetSize(uint64_t size);
  // FlushFileBuffers: what was written reaches the disk.
  uint32_t Flush();
  // The close's own error (a write the kernel could not finish), 0 when nothing was open.
  uint32_t Close();

 private:
  int fd_ = -1;
  std::wstring path_;
};

// --- Who may write a file (for starting a program with the administrator's rights) ---
// Whether only the administrators could have written what lies at `path` (a link is
// followed): owned by the administrator (root) and writable by no group or other user, as
// a file whose ACL grants write to Administrators and SYSTEM alone. False when nothing can
// be read at the path.
bool OnlyAdministratorsWrite(std::wstring_view path);

// GetFileAttributesW, for the attributes the product asks about: FILE_ATTRIBUTE_READONLY
// when the owner may not write the file or folder (its mode, which an elevated process
// would otherwise write past), FILE_ATTRIBUTE_DIRECTORY for a folder, and
// FILE_ATTRIBUTE_NORMAL for a file with neither. A link is followed. A missing path is
// ERROR_FILE_NOT_FOUND, *attributes 0 on any error.
inline constexpr uint32_t kAttributeReadOnly = 0x1;
inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr uint32_t kAttributeNormal = 0x80;
uint32_t GetAttributes(std::wstring_view path, uint32_t* attributes);

}  // namespace platform::files
