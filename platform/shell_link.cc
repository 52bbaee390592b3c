/*
 * Builds and reads shell link files. SerializeShellLink lays out the fixed header, then a LinkInfo
 * block that holds the target both in the ANSI code page and in UTF-16, then the counted comment,
 * arguments and icon texts. ParseShellLink walks the same blocks back, with every read bounded by
 * Reader. SaveShellLink serializes, writes the bytes to a temporary file beside the link and
 * renames it into place. LoadShellLink reads at most about 1 MiB and hands it to the parser, and
 * paths are mapped to host files through the current Machine.
 */
#include "platform/shell_link.h"
#include "platform/host_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/codepage.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The first field of every link must hold this size, and the LinkInfo block starts right after it.
constexpr uint32_t kHeaderSize = 0x4C;
// The 16 bytes the header carries after its size field; the parser rejects a file whose bytes
// differ.
constexpr uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// LinkFlags.
constexpr uint32_t kHasLinkTargetIdList = 0x1;
constexpr uint32_t kHasLinkInfo = 0x2;
constexpr uint32_t kHasName = 0x4;
constexpr uint32_t kHasRelativePath = 0x8;
constexpr uint32_t kHasWorkingDir = 0x10;
constexpr uint32_t kHasArguments = 0x20;
constexpr uint32_t kHasIconLocation = 0x40;
constexpr uint32_t kIsUnicode = 0x80;
// LinkInfo.
constexpr uint32_t kVolumeIdAndLocalBasePath = 0x1;
constexpr uint32_t kLinkInfoHeaderWithUnicode = 0x24;
constexpr uint32_t kDriveFixed = 3;
constexpr uint32_t kFileAttributeArchive = 0x20;
constexpr size_t kMaxCount = 0xFFFF;

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Patch32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Needs a letter, a colon and a backslash at the start, e.g. "C:\x", and no NUL anywhere; "C:"
// alone, relative and UNC paths are refused.
bool IsDrivePath(const std::wstring& p) {
  return p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' &&
         p[2] == L'\\' && p.find(L'\0') == std::wstring::npos;
}

// A counted UTF-16 string of the string data, without a NUL. The shell takes these texts
// as C strings, so a NUL ends one.
bool PutCounted(std::vector<uint8_t>& b, const std::wstring& text) {
  const std::vector<uint8_t> units = WideToUtf16Le(std::wstring_view(text).substr(0, text.find(L'\0')), false);
  // The count is in UTF-16 units, half the byte count, so a text of 65536 units fails instead of
  // wrapping the 16-bit field.
  if (units.size() / 2 > kMaxCount) return false;
  Put16(b, static_cast<uint16_t>(units.size() / 2));
  b.insert(b.end(), units.begin(), units.end());
  return true;
}

// Converts host time to FILETIME ticks of 100 ns: one second plus 500 ns becomes kEpochDiff +
// 10000000 + 5. Times before the Unix epoch become 0.
uint64_t FileTimeOf(const struct timespec& ts) {
  constexpr uint64_t kEpochDiff = 116444736000000000ull;
  if (ts.tv_sec < 0) return 0;
  return kEpochDiff + static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

// Little-endian reads over the parser's input; U16 and U32 rely on the caller having checked Has
// first.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  // Compares n against size - at instead of computing at + n, so huge offsets taken from the file
  // cannot wrap around.
  bool Has(size_t at, size_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  uint16_t U16(size_t at) const { return static_cast<uint16_t>(b_[at] | (b_[at + 1] << 8)); }
  uint32_t U32(size_t at) const {
    return static_cast<uint32_t>(b_[at]) | (static_cast<uint32_t>(b_[at + 1]) << 8) |
           (static_cast<uint32_t>(b_[at + 2]) << 16) | (static_cast<uint32_t>(b_[at + 3]) << 24);
  }
  // A NUL-terminated narrow string starting at `at` and ending before `end`.
  std::optional<std::string> Narrow(size_t at, size_t end) const {
    for (size_t i = at; i < end; ++i) {
      if (b_[i] == 0) return std::string(reinterpret_cast<const char*>(b_.data() + at), i - at);
    }
    return std::nullopt;
  }
  // Scans in two-byte steps from `at` for a zero unit before `end`; an unterminated string gives
  // none rather than running past the block.
  std::optional<std::wstring> Wide(size_t at, size_t end) const {
    for (size_t i = at; i + 1 < end; i += 2) {
      if (b_[i] == 0 && b_[i + 1] == 0) return Utf16LeToWide(b_.data() + at, i - at);
    }
    return std::nullopt;
  }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }

 private:
  std::span<const uint8_t> b_;
};

}  // namespace

std::optional<std::vector<uint8_t>> SerializeShellLink(const ShellLink& link) {
  if (!IsDrivePath(link.target_path)) return std::nullopt;
  uint32_t flags = kHasLinkInfo | kIsUnicode;
  if (!link.description.empty()) flags |= kHasName;
  if (!link.arguments.empty()) flags |= kHasArguments;
  if (!link.icon_path.empty()) flags |= kHasIconLocation;

  // The target's facts, as the shell records them when it resolves the path.
  uint32_t attributes = 0;
  uint64_t mtime = 0;
  uint64_t size = 0;
  // When the target cannot be mapped or stat fails, attributes, times and size stay zero and the
  // link is still built.
  const fs::path host = platform::ToHostPath(Machine::Current(), link.target_path);
  struct stat st {};
  if (!host.empty() && ::stat(host.c_str(), &st) == 0) {
    attributes = S_ISDIR(st.st_mode) ? 0x10 : kFileAttributeArchive;
    mtime = FileTimeOf(st.st_mtim);
    size = static_cast<uint64_t>(st.st_size);
  }

  std::vector<uint8_t> b;
  Put32(b, kHeaderSize);
  b.insert(b.end(), std::begin(kLinkClsid), std::end(kLinkClsid));
  Put32(b, flags);
  Put32(b, attributes);
  Put64(b, mtime);  // creation
  Put64(b, mtime);  // access
  Put64(b, mtime);  // write
  // The header's size field is 32 bits, so larger files are stored as 0xFFFFFFFF.
  Put32(b, size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size));
  // A negative index is stored as its two's-complement bits and comes back unchanged through
  // ParseShellLink.
  Put32(b, static_cast<uint32_t>(link.icon_index));
  Put32(b, link.show_command);
  Put16(b, 0);  // hot key
  Put16(b, 0);
  Put32(b, 0);
  Put32(b, 0);

  // LinkInfo with a VolumeID and the local base path, narrow in the ANSI code page and
  // in UTF-16, and an empty common path suffix.
  const size_t info = b.size();
  const std::string base_ansi = WideToCodePage(AnsiCodePage(), link.target_path);
  const std::vector<uint8_t> base_wide = WideToUtf16Le(link.target_path, true);
  // Offsets count from the start of LinkInfo: the 0x24-byte header, the 17-byte VolumeID, the ANSI
  // base path and its NUL, one NUL for the empty suffix, the UTF-16 base, then a two-byte empty
  // wide suffix. For a 4-byte ANSI path, base_offset is 53, suffix_offset 58 and base_wide_offset
  // 59.
  const uint32_t volume_offset = kLinkInfoHeaderWithUnicode;
  const uint32_t volume_size = 0x10 + 1;  // header and an empty label
  const uint32_t base_offset = volume_offset + volume_size;
  const uint32_t suffix_offset = base_offset + static_cast<uint32_t>(base_ansi.size()) + 1;
  const uint32_t base_wide_offset = suffix_offset + 1;
  const uint32_t suffix_wide_offset = base_wide_offset + static_cast<uint32_t>(base_wide.size());
  const uint32_t info_size = suffix_wide_offset + 2;
  Put32(b, info_size);
  Put32(b, kLinkInfoHeaderWithUnicode);
  Put32(b, kVolumeIdAndLocalBasePath);
  Put32(b, volume_offset);
  Put32(b, base_offset);
  Put32(b, 0);  // no network location
  Put32(b, suffix_offset);
  Put32(b, base_wide_offset);
  Put32(b, suffix_wide_offset);
  Put32(b, volume_size);
  Put32(b, kDriveFixed);
  Put32(b, 0);     // serial number
  Put32(b, 0x10);  // label offset
  b.push_back(0);  // empty label
  b.insert(b.end(), base_ansi.begin(), base_ansi.end());
  b.push_back(0);
  b.push_back(0);  // empty suffix
  b.insert(b.end(), base_wide.begin(), base_wide.end());
  Put16(b, 0);  // empty wide suffix
  // If the appended bytes differ from the computed size, the offsets above would point at the
  // wrong bytes, so the link is refused.
  if (b.size() - info != info_size) return std::nullopt;
  Patch32(b, info, info_size);

  // The parser reads the texts in this order: comment, relative path, working directory,
  // arguments, icon.
  if ((flags & kHasName) && !PutCounted(b, link.description)) return std::nullopt;
  if ((flags & kHasArguments) && !PutCounted(b, link.arguments)) return std::nullopt;
  if ((flags & kHasIconLocation) && !PutCounted(b, link.icon_path)) return std::nullopt;
  Put32(b, 0);  // terminal block
  return b;
}

std::optional<ShellLink> ParseShellLink(std::span<const uint8_t> bytes) {
  const Reader r(bytes);
  if (!r.Has(0, kHeaderSize) || r.U32(0) != kHeaderSize || std::memcmp(r.data() + 4, kLinkClsid, 16) != 0) {
    return std::nullopt;
  }
  ShellLink link;
  // Flags follow the size and identifier (4 + 16 = 20). Icon index (56) and show command (60)
  // follow the attributes, the three FILETIMEs and the file size.
  const uint32_t flags = r.U32(20);
  link.icon_index = static_cast<int32_t>(r.U32(56));
  link.show_command = r.U32(60);
  size_t at = kHeaderSize;
  // An ID list is skipped by its 16-bit size; a size running past the input is caught by the next
  // Has check.
  if (flags & kHasLinkTargetIdList) {
    if (!r.Has(at, 2)) return std::nullopt;
    at += 2 + r.U16(at);
  }
  if (!(flags & kHasLinkInfo)) return std::nullopt;
  if (!r.Has(at, 0x1C)) return std::nullopt;
  const uint32_t info_size = r.U32(at);
  const uint32_t info_header = r.U32(at + 4);
  // The block must fit the input and its header must lie between 0x1C and the whole block, so
  // every field read below lies inside the bytes.
  if (info_size < 0x1C || !r.Has(at, info_size) || info_header < 0x1C || info_header > info_size) return std::nullopt;
  const size_t info_end = at + info_size;
  if (!(r.U32(at + 8) & kVolumeIdAndLocalBasePath)) return std::nullopt;
  const uint32_t base_offset = r.U32(at + 16);
  const uint32_t suffix_offset = r.U32(at + 24);
  std::optional<std::wstring> target;
  // Headers of 0x24 bytes or more carry UTF-16 offsets, which are used. Shorter ones fall back to
  // the narrow fields, decoded with the ANSI code page.
  if (info_header >= kLinkInfoHeaderWithUnicode) {
    const uint32_t base_wide = r.U32(at + 28);
    const uint32_t suffix_wide = r.U32(at + 32);
    // Each offset must start inside the block, and the string readers stop at info_end.
    if (base_wide >= info_size || suffix_wide >= info_size) return std::nullopt;
    auto base = r.Wide(at + base_wide, info_end);
    auto suffix = r.Wide(at + suffix_wide, info_end);
    if (!base || !suffix) return std::nullopt;
    target = *base + *suffix;
  } else {
    if (base_offset >= info_size || suffix_offset >= info_size) return std::nullopt;
    auto base = r.Narrow(at + base_offset, info_end);
    auto suffix = r.Narrow(at + suffix_offset, info_end);
    if (!base || !suffix) return std::nullopt;
    auto wide = CodePageToWide(AnsiCodePage(), *base + *suffix);
    if (!wide) return std::nullopt;
    target = *wide;
  }
  link.target_path = *target;
  at = info_end;

  // Reads one counted string at `at` and advances past it. In a non-Unicode link the units are
  // single bytes, so the same count covers half as many bytes.
  auto counted = [&](std::wstring* out) -> bool {
    if (!r.Has(at, 2)) return false;
    const size_t units = r.U16(at);
    const size_t width = (flags & kIsUnicode) ? 2 : 1;
    if (!r.Has(at + 2, units * width)) return false;
    // A NUL inside the counted units ends the text, as it ends it for the writer.
    if (width == 2) {
      *out = Utf16LeToWide(r.data() + at + 2, units * 2);
    } else {
      std::string narrow(reinterpret_cast<const char*>(r.data() + at + 2), units);
      narrow.resize(std::min(narrow.size(), narrow.find('\0')));
      *out = CodePageToWide(AnsiCodePage(), narrow).value_or(std::wstring());
    }
    at += 2 + units * width;
    return true;
  };
  // Relative path and working directory are read only to step over them.
  std::wstring ignored;
  if ((flags & kHasName) && !counted(&link.description)) return std::nullopt;
  if ((flags & kHasRelativePath) && !counted(&ignored)) return std::nullopt;
  if ((flags & kHasWorkingDir) && !counted(&ignored)) return std::nullopt;
  if ((flags & kHasArguments) && !counted(&link.arguments)) return std::nullopt;
  if ((flags & kHasIconLocation) && !counted(&link.icon_path)) return std::nullopt;
  return link;
}

bool SaveShellLink(const ShellLink& link, const std::wstring& link_path) {
  const auto bytes = SerializeShellLink(link);
  if (!bytes) return false;
  const fs::path host = platform::ToHostPathForWrite(Machine::Current(), link_path);
  if (host.empty() || host.filename().empty()) return false;
  // Written beside the link and renamed over it: the rename replaces a file or a link
  // but fails on a folder, which stays.
  const fs::path temp = host.string() + ".tmp-" + std::to_string(::getpid());
  // O_NOFOLLOW refuses to write through a symbolic link at the temporary name; the pid keeps
  // processes from sharing one temporary file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    // An interrupted write is retried. An error or a zero-byte write ends the loop, and the short
    // count fails below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool closed = ::close(fd) == 0;
  if (done != bytes->size() || !closed) {
    ::unlink(temp.c_str());
    return false;
  }
  struct stat st {};
  // lstat looks at the link path itself, so a folder there is kept, while a symbolic link, even to
  // a folder, is replaced by the rename.
  if ((::lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) || ::rename(temp.c_str(), host.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

std::optional<ShellLink> LoadShellLink(const std::wstring& link_path) {
  const fs::path host = platform::ToHostPath(Machine::Current(), link_path);
  if (host.empty()) return std::nullopt;
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  // Reading stops once more than 1 MiB has gathered; such a file, or a read error, gives none.
  constexpr size_t kMaxLinkFile = 1 << 20;
  uint8_t buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && bytes.size() <= kMaxLinkFile) bytes.insert(bytes.end(), buf, buf + n);
  ::close(fd);
  if (n < 0 || bytes.size() > kMaxLinkFile) return std::nullopt;
  return ParseShellLink(bytes);
}

}  // namespace platform
