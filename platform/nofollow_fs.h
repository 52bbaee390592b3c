// File operations that never follow a symbolic link: folders are opened one component
// at a time below the drive root, and every entry is looked at, copied or removed
// relative to its folder's descriptor. For trees that someone else may have planted
// links into (temporary and data folders).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::nofollow {

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

enum class Kind { kMissing, kFile, kFolder, kLink, kOther };

struct Entry {
  std::string name;  // as stored (UTF-8)
  Kind kind = Kind::kOther;
  uint64_t size = 0;  // regular files only
};

// The folder at the Windows path `path`; invalid when any component below the drive
// root is a link or not a folder. With `create`, missing folders are made (0755).
Fd OpenFolder(std::wstring_view path, bool create = false);
// The sub-folder `name` of `dir`; invalid for a link or anything but a folder.
Fd OpenFolderAt(int dir, const std::string& name);
// What `name` in `dir` is, the link itself when it is one.
Kind KindAt(int dir, const std::string& name, uint64_t* size = nullptr);
// What lies at the Windows path (through OpenFolder of its parent).
Kind KindOf(std::wstring_view path, uint64_t* size = nullptr);
// The entries of `dir` ("." and ".." left out), in the order the folder lists them;
// at most `limit` of them.
std::vector<Entry> List(int dir, size_t limit = 100000);
// Removes `name` from `dir`: a file or a link itself, or a folder with everything in it
// (links inside are removed, never entered, also one put in place of a folder during the
// removal). The product's trees are removed by this one walk: a few descriptors
// whatever the depth, time linear in the entries. A folder that another file system is
// mounted on (another device or another mount than `dir`'s, a bind mount included), the
// tree's top as well as one inside, is never entered: it stays whole, one log line
// (platform/log.h) names it, `shown_as` standing for `name` there (the tree's Windows path;
// `name` when empty), the rest of the tree goes, and the folders holding it stay with
// ENOTEMPTY. A mount made during the removal over a folder the walk is already below hides
// that folder from the walk: it stays with what the walk had not removed yet, one line says
// so, and the same holds for the rest. 0, or the errno of the first thing that stayed
// (ECANCELED when `keep_going`, asked before each entry, returned false).
int RemoveTreeAt(int dir, const std::string& name, const std::function<bool()>& keep_going = {},
                 std::string_view shown_as = {});
// RemoveTreeAt; false when something stayed.
bool RemoveAt(int dir, const std::string& name, const std::function<bool()>& keep_going = {},
              std::string_view shown_as = {});
// The same for a Windows path, through the write mapping: false on Z: (the host's own
// files), which is never changed.
bool Remove(std::wstring_view path, const std::function<bool()>& keep_going = {});
// Copies the regular file `name` of `src` to the new file `dst_name` in `dst` (never
// replacing anything); a file longer than `max_bytes` gives its last `max_bytes`.
// Bytes written, or -1 (nothing is left behind on failure). `keep_going`, asked between
// blocks, ends a long copy early when it returns false (also -1).
int64_t CopyFileAt(int src, const std::string& name, int dst, const std::string& dst_name, uint64_t max_bytes,
                   const std::function<bool()>& keep_going = {});
// Splits a Windows path into its parent folder and its last component (UTF-8).
bool SplitParent(std::wstring_view path, std::wstring* parent, std::string* name);

// A name Windows accepts for a file: no control characters, none of <>:"/\|?*, not
// "." or "..", no trailing blank or dot, no device name whatever its extension (CON,
// CONIN$, NUL, COM0 to COM9, LPT¹, ...), at most 255 UTF-16 units, valid UTF-8, and no
// longer than the host takes a name (255 bytes of UTF-8).
bool IsValidWindowsFileName(std::string_view utf8);

// Creates or truncates the file at the Windows path, for writing: through the write
// mapping (Z: refused), no folder on the way and not the file itself a link. Invalid when
// refused or when it cannot be made.
Fd CreateFile(std::wstring_view path);
// All of `bytes` at the descriptor's position; false when a write fails (part may be written).
bool WriteAll(int fd, std::string_view bytes);

}  // namespace platform::nofollow
