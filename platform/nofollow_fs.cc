#include "platform/nofollow_fs.h"
#include "platform/host_path.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <set>
#include <utility>

#include "platform/log.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace platform::nofollow {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Folders a removal keeps open at most, however deep the tree: the deeper ones, since the
// walk works at the bottom; an ancestor closed on the way down is opened again on the way
// up through "..", checked to be the very folder it left.
constexpr size_t kOpenFolders = 8;
// Names a folder's listing holds at once; a larger folder is listed again once they are done.
constexpr size_t kListBatch = 100000;

Kind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return Kind::kFile;
  if (S_ISDIR(mode)) return Kind::kFolder;
  if (S_ISLNK(mode)) return Kind::kLink;
  return Kind::kOther;
}

// One removal of a tree, depth first, every step relative to a folder's descriptor: a link
// (or anything but a folder) is unlinked where it stands, never opened, and a folder is
// opened without following a link, so a link swapped in for a folder mid-walk is removed
// as a link. Each folder is listed once (once more when that listing removed something,
// which also catches what came meanwhile) and opened at most once per sub-folder it has,
// and a folder that stays (kept, refused, or not emptied) is never entered again, however
// many of the folders above it list it once more, so the time is linear in the entries.
// The walk stays on the mount of the folder holding the tree: a folder mounted inside (a
// bind mount, a share), the top itself included, is left whole, as Windows removes a mount
// point as a link and never walks the volume behind it. A mount made meanwhile over a
// folder the walk is below hides that folder from the walk's way back up: it is left with
// what it still holds, and the walk goes on above it.
class TreeRemoval {
 public:
  TreeRemoval(int anchor, const std::function<bool()>& keep_going, std::string_view shown_as)
      : anchor_(anchor), keep_going_(keep_going), shown_as_(shown_as) {}
  ~TreeRemoval() {
    for (Level& level : levels_) Close(level);
  }
  TreeRemoval(const TreeRemoval&) = delete;
  TreeRemoval& operator=(const TreeRemoval&) = delete;

  int Run(const std::string& name) {
    RemoveEntry(anchor_, name, DT_UNKNOWN, nullptr);
    while (!levels_.empty() && !abandoned_) {
      Level& top = levels_.back();
      if (!top.listed) {
        top.listed = true;
        top.removed_any = false;
        if (const int e = ListNames(top.fd, &top.pending)) Note(e);
        continue;
      }
      if (top.pending.empty()) {
        Leave();
        continue;
      }
      if (keep_going_ && !keep_going_()) {
        Note(ECANCELED);
        break;
      }
      const auto [entry, type] = std::move(top.pending.back());
      top.pending.pop_back();
      bool removed = false;
      RemoveEntry(top.fd, entry, type, &removed);
      // Only an entry removed at once counts here (the walk stays in this folder then); a
      // folder entered counts when the walk leaves it.
      if (removed) levels_.back().removed_any = true;
    }
    return error_;
  }

 private:
  struct Level {
    std::string name;  // in the folder above
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;
    std::vector<std::pair<std::string, unsigned char>> pending;  // listed, not yet removed
    bool listed = false;
    bool removed_any = false;  // since the last listing
  };

  void Note(int e) {
    if (error_ == 0) error_ = e;
  }

  void Close(Level& level) {
    if (level.fd >= 0) {
      ::close(level.fd);
      level.fd = -1;
      --open_;
    }
  }

  // The names in `dir` (a batch) from its start, read straight from the kernel through
  // the folder's own descriptor.
  int ListNames(int dir, std::vector<std::pair<std::string, unsigned char>>* out) {
    if (::lseek(dir, 0, SEEK_SET) < 0) return errno;
    buffer_.resize(32 * 1024);
    while (out->size() < kListBatch) {
      const ssize_t n = ::getdents64(dir, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ent = reinterpret_cast<const dirent64*>(buffer_.data() + at);
        at += ent->d_reclen;
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
        out->emplace_back(ent->d_name, ent->d_type);
      }
    }
    return 0;
  }

  // Removes `name` in `dir` when it is no folder, or enters it when it is one (its removal
  // then comes when the walk leaves it). The listing's type is only a hint: the kernel
  // decides at the moment of each call.
  void RemoveEntry(int dir, const std::string& name, unsigned char type, bool* removed) {
    if (type != DT_DIR && type != DT_UNKNOWN) {
      if (::unlinkat(dir, name.c_str(), 0) == 0) {
        if (removed) *removed = true;
        return;
      }
      if (errno == ENOENT) return;
      if (errno != EISDIR) return Note(errno);
    }
    const int fd = ::openat(dir, name.c_str(), kFolderFlags);
    if (fd < 0) {
      // ELOOP: a link; ENOTDIR: a file or a device. Either goes as it stands.
      if (errno == ELOOP || errno == ENOTDIR) {
        if (::unlinkat(dir, name.c_str(), 0) == 0) {
          if (removed) *removed = true;
        } else if (errno != ENOENT) {
          Note(errno);
        }
      } else if (errno != ENOENT) {
        Note(errno);
      }
      return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      Note(errno);
      ::close(fd);
      return;
    }
    if (stays_.count({st.st_dev, st.st_ino})) {
      // Left already with what it holds, its fault noted: entering it again would only walk
      // down to the same again.
      ::close(fd);
      return;
    }
    const MountId mount = MountOf(fd, st);
    if (levels_.empty()) {
      // The top is compared with the folder holding it: a top that is a mount point has
      // another device, or (a bind mount of the same file system) another mount.
      struct stat anchor_st;
      if (::fstat(anchor_, &anchor_st) != 0) {
        Note(errno);
        ::close(fd);
        return;
      }
      if (mount != MountOf(anchor_, anchor_st)) {
        ::close(fd);
        return KeepMounted(0, name, st, kMountedThere);
      }
      top_mount_ = mount;
    } else if (mount != top_mount_) {
      ::close(fd);
      return KeepMounted(levels_.size(), name, st, kMountedThere);
    }
    Level level;
    level.name = name;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    level.fd = fd;
    levels_.push_back(std::move(level));
    ++open_;
    if (open_ > kOpenFolders) Close(levels_[levels_.size() - open_]);
  }

  // The folder on top is done: it goes from the folder above. When it is not empty after
  // all (a batch's end, or names that came meanwhile) and its last listing removed
  // something, it is listed again instead.
  void Leave() {
    const size_t index = levels_.size() - 1;
    int parent = anchor_;
    if (index > 0) {
      if (levels_[index - 1].fd < 0) {
        switch (Reopen(index - 1)) {
          case Reached::kOpen:
            break;
          case Reached::kCovered:
            return;  // the walk goes on above the covered folder
          case Reached::kGone:
            // The folder above is no longer where the walk left it: nothing above is touched.
            abandoned_ = true;
            return Note(ENOENT);
        }
      }
      parent = levels_[index - 1].fd;
    }
    Level& done = levels_[index];
    bool removed = false;
    if (::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) == 0) {
      removed = true;
    } else if (errno == ENOTEMPTY && done.removed_any) {
      done.listed = false;
      return;
    } else if (errno == ENOTDIR) {
      // Something else took the folder's name meanwhile (a link): it goes as it stands.
      removed = ::unlinkat(parent, done.name.c_str(), 0) == 0;
      if (!removed && errno != ENOENT) Note(errno);
    } else if (errno == EBUSY) {
      // A mount made over the folder while the walk was inside it: what the walk reached
      // through its own descriptor is gone, the mount point stays.
      KeepIfMounted(parent, index, done.name);
      stays_.emplace(done.dev, done.ino);
    } else if (errno != ENOENT) {
      Note(errno);
      stays_.emplace(done.dev, done.ino);
    }
    Close(done);
    levels_.pop_back();
    if (removed && !levels_.empty()) levels_.back().removed_any = true;
  }

  // What tells one mount from another: the device, and the mount's own id where the kernel
  // gives it, since a bind mount of the tree's own file system has the tree's device.
  using MountId = std::pair<dev_t, uint64_t>;
  static MountId MountOf(int fd, const struct stat& st) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID))
      return {st.st_dev, sx.stx_mnt_id};
    return {st.st_dev, 0};
  }

  static constexpr std::string_view kMountedThere = "another file system is mounted there";
  static constexpr std::string_view kMountedMeanwhile = "another file system was mounted over it during the removal";

  // A folder on another mount than the walk's: never entered, named once in the log however
  // often a listing meets it (`depth` levels of the walk hold it, none for the top), and the
  // removal ends with the folder it could not empty, as Windows answers a folder that is not
  // empty.
  void KeepMounted(size_t depth, const std::string& name, const struct stat& st, std::string_view why) {
    Note(ENOTEMPTY);
    if (!kept_.emplace(st.st_dev, st.st_ino).second) return;
    std::string path;
    if (depth == 0) {
      path = shown_as_.empty() ? name : std::string(shown_as_);
    } else {
      path = shown_as_.empty() ? levels_.front().name : std::string(shown_as_);
      for (size_t i = 1; i < depth; ++i) path += "\\" + levels_[i].name;
      path += "\\" + name;
    }
    platform::Log("removal: " + path + " left in place: " + std::string(why));
  }

  // A folder the kernel would not remove as busy: kept as a mounted one when it is one.
  void KeepIfMounted(int parent, size_t depth, const std::string& name) {
    const int fd = ::openat(parent, name.c_str(), kFolderFlags);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && MountOf(fd, st) != top_mount_) {
      KeepMounted(depth, name, st, kMountedMeanwhile);
    } else {
      Note(EBUSY);
    }
    if (fd >= 0) ::close(fd);
  }

  bool Same(int fd, const Level& level) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == level.dev && st.st_ino == level.ino;
  }

  enum class Reached { kOpen, kCovered, kGone };

  // Opens the folder at `index` again from its sub-folder's "..", or, when that is no
  // longer it (the sub-folder was moved, or a mount was made over the folder since: ".."
  // leads onto what is mounted there), down from the anchor by name, each step checked
  // against the folder recorded on the way down. kGone when neither way reaches it: it
  // stays closed. kCovered when the way down meets a mount over one of the walk's folders:
  // that folder is left with what it holds, the walk's levels from it down are dropped and
  // the one above it is open again.
  Reached Reopen(size_t index) {
    Level& up = levels_[index];
    int fd = ::openat(levels_[index + 1].fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && !Same(fd, up)) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      // Every folder down to this one is closed (the open ones are the deepest).
      int at = anchor_;
      for (size_t i = 0; i <= index; ++i) {
        const int next = ::openat(at, levels_[i].name.c_str(), kFolderFlags);
        if (next >= 0 && !Same(next, levels_[i])) {
          struct stat st;
          const bool covered = ::fstat(next, &st) == 0 && MountOf(next, st) != top_mount_;
          ::close(next);
          if (covered) {
            Cover(i, at, st);
            return Reached::kCovered;
          }
          if (at != anchor_) ::close(at);
          return Reached::kGone;
        }
        if (at != anchor_) ::close(at);
        if (next < 0) return Reached::kGone;
        at = next;
      }
      fd = at;
    }
    up.fd = fd;
    ++open_;
    return Reached::kOpen;
  }

  // The walk's folder at `index` has a mount over it (`mounted` is what is there now) and
  // `above` is the folder holding it, open (the anchor for the top): the walk drops the
  // levels from `index` down, what they still hold stays, and goes on at `above`.
  void Cover(size_t index, int above, const struct stat& mounted) {
    const std::string name = levels_[index].name;
    for (size_t i = index; i < levels_.size(); ++i) Close(levels_[i]);
    levels_.resize(index);
    if (index > 0) {
      levels_[index - 1].fd = above;
      ++open_;
    }
    KeepMounted(index, name, mounted, kMountedMeanwhile);
  }

  int anchor_;
  const std::function<bool()>& keep_going_;
  std::string_view shown_as_;
  MountId top_mount_{};
  std::set<std::pair<dev_t, ino_t>> kept_;   // mounted folders met, each logged once
  std::set<std::pair<dev_t, ino_t>> stays_;  // folders the walk left with what they hold
  std::vector<Level> levels_;
  size_t open_ = 0;
  int error_ = 0;
  bool abandoned_ = false;
  std::vector<char> buffer_;
};

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

namespace {

// The folder through the write mapping (never Z:, the host's own files) when `for_write`.
Fd OpenMappedFolder(std::wstring_view path, bool create, bool for_write) {
  if (path.size() < 3 || path[1] != L':' || (path[2] != L'\\' && path[2] != L'/')) return {};
  const Machine& machine = Machine::Current();
  const std::wstring drive(path.substr(0, 3));
  const fs::path host = for_write ? platform::ToHostPathForWrite(machine, path) : platform::ToHostPath(machine, path);
  const fs::path root = for_write ? platform::ToHostPathForWrite(machine, drive) : platform::ToHostPath(machine, drive);
  if (host.empty() || root.empty()) return {};
  const fs::path rel = host.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return {};
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return {};
  for (const fs::path& part : rel) {
    const std::string name = part.string();
    if (name == "." || name.empty()) continue;
    if (name == "..") return {};
    Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() && create && errno == ENOENT) {
      if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return {};
      next = Fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.valid()) return {};
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

Fd OpenFolder(std::wstring_view path, bool create) { return OpenMappedFolder(path, create, create); }

Fd OpenFolderAt(int dir, const std::string& name) {
  return Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Kind KindAt(int dir, const std::string& name, uint64_t* size) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kMissing;
  if (size) *size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return KindOfMode(st.st_mode);
}

bool SplitParent(std::wstring_view path, std::wstring* parent, std::string* name) {
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.remove_suffix(1);
  const size_t cut = path.find_last_of(L"\\/");
  if (cut == std::wstring_view::npos || cut + 1 >= path.size() || cut < 2) return false;
  *parent = std::wstring(path.substr(0, cut == 2 ? 3 : cut));
  *name = WideToUtf8(path.substr(cut + 1));
  return !name->empty() && *name != "." && *name != "..";
}

Kind KindOf(std::wstring_view path, uint64_t* size) {
  std::wstring parent;
  std::string name;
  if (!SplitParent(path, &parent, &name)) return Kind::kMissing;
  const Fd dir = OpenFolder(parent);
  if (!dir.valid()) return Kind::kMissing;
  return KindAt(dir.get(), name, size);
}

std::vector<Entry> List(int dir, size_t limit) {
  std::vector<Entry> out;
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return out;
  }
  while (out.size() < limit) {
    const dirent* ent = ::readdir(d);
    if (!ent) break;
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    Entry e{name};
    e.kind = KindAt(dir, name, &e.size);
    if (e.kind == Kind::kMissing) continue;  // gone meanwhile
    out.push_back(std::move(e));
  }
  ::closedir(d);
  return out;
}

int RemoveTreeAt(int dir, const std::string& name, const std::function<bool()>& keep_going,
                 std::string_view shown_as) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return EINVAL;
  TreeRemoval removal(dir, keep_going, shown_as);
  return removal.Run(name);
}

bool RemoveAt(int dir, const std::string& name, const std::function<bool()>& keep_going, std::string_view shown_as) {
  return RemoveTreeAt(dir, name, keep_going, shown_as) == 0;
}

bool Remove(std::wstring_view path, const std::function<bool()>& keep_going) {
  std::wstring parent;
  std::string name;
  if (!SplitParent(path, &parent, &name)) return false;
  // Removing is writing: a drive without a write mapping (Z:) is refused.
  if (platform::ToHostPathForWrite(Machine::Current(), parent).empty()) return false;
  const Fd dir = OpenMappedFolder(parent, false, true);
  if (!dir.valid()) return true;  // nothing can lie there, or not reachable without a link
  return RemoveAt(dir.get(), name, keep_going, WideToUtf8(path));
}

int64_t CopyFileAt(int src, const std::string& name, int dst, const std::string& dst_name, uint64_t max_bytes,
                   const std::function<bool()>& keep_going) {
  // Non-blocking, so a FIFO planted under a log's name cannot hold the copy forever.
  Fd in(::openat(src, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return -1;
  struct stat st;
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > max_bytes && ::lseek(in.get(), static_cast<off_t>(size - max_bytes), SEEK_SET) < 0) return -1;
  Fd out(::openat(dst, dst_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return -1;
  std::array<char, 64 * 1024> buffer;
  uint64_t left = std::min(size, max_bytes);
  uint64_t written = 0;
  // A file that grows while it is copied gives no more than it had when opened.
  while (left > 0) {
    if (keep_going && !keep_going()) {
      ::unlinkat(dst, dst_name.c_str(), 0);
      return -1;
    }
    const ssize_t n = ::read(in.get(), buffer.data(), static_cast<size_t>(std::min<uint64_t>(left, buffer.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::unlinkat(dst, dst_name.c_str(), 0);
      return -1;
    }
    if (n == 0) break;
    if (!WriteAll(out.get(), buffer.data(), static_cast<size_t>(n))) {
      ::unlinkat(dst, dst_name.c_str(), 0);
      return -1;
    }
    left -= static_cast<uint64_t>(n);
    written += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(written);
}

bool IsValidWindowsFileName(std::string_view utf8) {
  if (utf8.empty() || utf8 == "." || utf8 == "..") return false;
  const std::wstring wide = Utf8ToWide(utf8);
  if (wide.empty() || WideToUtf8(wide) != utf8) return false;  // not valid UTF-8
  size_t units = 0;
  for (wchar_t c : wide) {
    units += c > 0xFFFF ? 2 : 1;
    if (c < 0x20 || std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos) return false;
  }
  // Windows counts UTF-16 units; the host's own limit (NAME_MAX) counts the UTF-8 bytes,
  // three for each CJK character: a name past either is never made.
  if (units > 255 || utf8.size() > NAME_MAX) return false;
  if (wide.back() == L' ' || wide.back() == L'.') return false;
  // Device names stay devices whatever extension follows them.
  std::wstring stem = wide.substr(0, wide.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  for (wchar_t& c : stem) c = static_cast<wchar_t>(std::towupper(c));
  static const std::array<std::wstring_view, 6> kDevices = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  if (std::find(kDevices.begin(), kDevices.end(), stem) != kDevices.end()) return false;
  // COM and LPT with any digit, the superscript ones included.
  constexpr std::wstring_view kPortDigits = L"0123456789\u00B9\u00B2\u00B3";
  if (stem.size() == 4 && (stem.starts_with(L"COM") || stem.starts_with(L"LPT")) &&
      kPortDigits.find(stem[3]) != std::wstring_view::npos)
    return false;
  return true;
}

Fd CreateFile(std::wstring_view path) {
  std::wstring parent;
  std::string name;
  if (!SplitParent(path, &parent, &name)) return {};
  const Fd dir = OpenMappedFolder(parent, false, true);
  if (!dir.valid()) return {};
  return Fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace platform::nofollow
