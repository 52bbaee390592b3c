#include "platform/windows_errors.h"

#include <cerrno>
#include <utility>

namespace platform {
namespace {

// What Windows answers for the same cause. A link the platform refuses to follow
// (O_NOFOLLOW gives ELOOP) is an access refused, as for any entry the caller may not use.
constexpr std::pair<int, uint32_t> kErrnoToWindows[] = {
    {ENOENT, 2},          // ERROR_FILE_NOT_FOUND
    {ENOTDIR, 3},         // ERROR_PATH_NOT_FOUND: a part of the path is no folder
    {EMFILE, 4},          // ERROR_TOO_MANY_OPEN_FILES
    {ENFILE, 4},          //
    {EACCES, 5},          // ERROR_ACCESS_DENIED
    {EPERM, 5},           //
    {EISDIR, 5},          // a folder opened as a file
    {ELOOP, 5},           //
    {ENOMEM, 8},          // ERROR_NOT_ENOUGH_MEMORY
    {EXDEV, 17},          // ERROR_NOT_SAME_DEVICE
    {EROFS, 19},          // ERROR_WRITE_PROTECT
    {ETXTBSY, 32},        // ERROR_SHARING_VIOLATION: a running program written
    {EINVAL, 87},         // ERROR_INVALID_PARAMETER
    {ENOSPC, 112},        // ERROR_DISK_FULL
    {EDQUOT, 112},        // a quota is full: the disk is full for this user
    {ENAMETOOLONG, 123},  // ERROR_INVALID_NAME: a name past the file-name limit
    {ENOTEMPTY, 145},     // ERROR_DIR_NOT_EMPTY
    {EEXIST, 183},        // ERROR_ALREADY_EXISTS
    {ENOEXEC, 193},       // ERROR_BAD_EXE_FORMAT
    {EFBIG, 223},         // ERROR_FILE_TOO_LARGE
};

}  // namespace

uint32_t WindowsErrorFromErrno(int err, uint32_t other) {
  if (err == 0) return 0;
  for (const auto& [host, windows] : kErrnoToWindows)
    if (host == err) return windows;
  return other;
}

}  // namespace platform
