#include "platform/private_profile.h"
#include "platform/host_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/codepage.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform {
namespace fs = std::filesystem;

namespace profile_text {
namespace {

constexpr std::wstring_view kBlanks = L" \t\r\v\f";

std::wstring_view Trim(std::wstring_view s) {
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::wstring_view::npos) return {};
  const size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

std::vector<std::wstring_view> SplitLines(std::wstring_view text) {
  std::vector<std::wstring_view> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find(L'\n', at);
    if (nl == std::wstring_view::npos) nl = text.size();
    std::wstring_view line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
    lines.push_back(line);
    at = nl + 1;
  }
  return lines;
}

// The section name of a "[name]" line; none for other lines. A line without its closing
// bracket still names a section, as Windows reads it.
std::optional<std::wstring_view> SectionName(std::wstring_view line) {
  line = Trim(line);
  if (line.empty() || line.front() != L'[') return std::nullopt;
  line.remove_prefix(1);
  const size_t close = line.find(L']');
  if (close != std::wstring_view::npos) line = line.substr(0, close);
  return Trim(line);
}

// Key and value of a "key=value" line; none for blank lines, comments and lines without '='.
bool SplitEntry(std::wstring_view line, std::wstring_view* key, std::wstring_view* value) {
  const std::wstring_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed.front() == L';') return false;
  const size_t eq = trimmed.find(L'=');
  if (eq == std::wstring_view::npos) return false;
  *key = Trim(trimmed.substr(0, eq));
  *value = Trim(trimmed.substr(eq + 1));
  return true;
}

}  // namespace

std::optional<std::wstring> Lookup(std::wstring_view text, std::wstring_view section, std::wstring_view key) {
  bool in_section = false;
  for (std::wstring_view line : SplitLines(text)) {
    if (const auto name = SectionName(line)) {
      if (in_section) return std::nullopt;  // only the first section of that name counts
      in_section = EqualsNoCase(*name, section);
      continue;
    }
    if (!in_section) continue;
    std::wstring_view k, v;
    if (!SplitEntry(line, &k, &v) || !EqualsNoCase(k, key)) continue;
    if (v.size() >= 2 && (v.front() == L'"' || v.front() == L'\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return std::wstring(v);
  }
  return std::nullopt;
}

std::wstring Store(std::wstring_view text, std::wstring_view section, std::wstring_view key,
                   std::wstring_view value) {
  std::vector<std::wstring> lines;
  for (std::wstring_view line : SplitLines(text)) lines.emplace_back(line);
  const std::wstring entry = std::wstring(key) + L"=" + std::wstring(value);

  size_t section_line = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto name = SectionName(lines[i]);
    if (name && EqualsNoCase(*name, section)) {
      section_line = i;
      break;
    }
  }
  if (section_line == lines.size()) {
    lines.push_back(L"[" + std::wstring(section) + L"]");
    lines.push_back(entry);
  } else {
    size_t last_content = section_line;  // the new key goes after the section's last entry
    size_t i = section_line + 1;
    bool replaced = false;
    for (; i < lines.size() && !SectionName(lines[i]); ++i) {
      std::wstring_view k, v;
      if (SplitEntry(lines[i], &k, &v) && EqualsNoCase(k, key)) {
        lines[i] = entry;
        replaced = true;
        break;
      }
      if (!Trim(lines[i]).empty()) last_content = i;
    }
    if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last_content + 1), entry);
  }
  std::wstring out;
  for (const auto& line : lines) out += line + L"\r\n";
  return out;
}

std::wstring DecodeFile(std::string_view bytes, bool* utf16) {
  const bool wide = bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE;
  if (utf16) *utf16 = wide;
  if (wide) {
    bytes.remove_prefix(2);
    return Utf16LeToWide(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() & ~size_t{1});
  }
  if (auto text = CodePageToWide(AnsiCodePage(), bytes)) return *text;
  std::wstring latin;  // unknown code page: keep the bytes one to a character
  for (char c : bytes) latin.push_back(static_cast<wchar_t>(static_cast<uint8_t>(c)));
  return latin;
}

std::string EncodeFile(std::wstring_view text, bool utf16) {
  if (!utf16) return WideToCodePage(AnsiCodePage(), text);
  std::string out = "\xFF\xFE";
  const auto bytes = WideToUtf16Le(text, false);
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return out;
}

}  // namespace profile_text

namespace {

bool IsDrivePath(std::wstring_view path) {
  return path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/') &&
         path.find(L'\0') == std::wstring_view::npos;
}

fs::path HostPath(std::wstring_view path, bool for_write) {
  if (!IsDrivePath(path)) return {};
  if (for_write && (path[0] == L'Z' || path[0] == L'z')) return {};
  return platform::ToHostPath(Machine::Current(), path);
}

enum class ReadResult { kOk, kMissing, kFailed };

ReadResult ReadBytes(const fs::path& host, std::string* out) {
  out->clear();
  if (host.empty()) return ReadResult::kFailed;
  std::error_code ec;
  const auto status = fs::status(host, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return ReadResult::kFailed;
  if (!fs::exists(status)) return ReadResult::kMissing;
  if (!fs::is_regular_file(status)) return ReadResult::kFailed;
  std::ifstream in(host, std::ios::binary);
  if (!in) return ReadResult::kFailed;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    out->append(buf, static_cast<size_t>(in.gcount()));
    if (out->size() > kProfileFileMax) return ReadResult::kFailed;
  }
  return in.bad() ? ReadResult::kFailed : ReadResult::kOk;
}

std::wstring CutToBuffer(std::wstring value, size_t buffer_chars) {
  const size_t nul = value.find(L'\0');
  if (nul != std::wstring::npos) value.resize(nul);
  const size_t room = buffer_chars == 0 ? 0 : buffer_chars - 1;
  if (value.size() > room) value.resize(room);
  return value;
}

std::wstring Ansi(std::string_view text) { return CodePageToWide(AnsiCodePage(), text).value_or(L""); }

}  // namespace

std::wstring GetPrivateProfileStringW(std::wstring_view section, std::wstring_view key,
                                      std::wstring_view default_value, size_t buffer_chars,
                                      std::wstring_view file) {
  std::string bytes;
  std::optional<std::wstring> value;
  if (ReadBytes(HostPath(file, false), &bytes) == ReadResult::kOk)
    value = profile_text::Lookup(profile_text::DecodeFile(bytes), section, key);
  return CutToBuffer(value ? *value : std::wstring(default_value), buffer_chars);
}

std::string GetPrivateProfileStringA(std::string_view section, std::string_view key,
                                     std::string_view default_value, size_t buffer_bytes, std::string_view file) {
  const std::wstring value =
      GetPrivateProfileStringW(Ansi(section), Ansi(key), Ansi(default_value), kProfileFileMax, Ansi(file));
  std::string out = WideToCodePage(AnsiCodePage(), value);
  const size_t room = buffer_bytes == 0 ? 0 : buffer_bytes - 1;
  if (out.size() > room) out.resize(room);
  return out;
}

int GetPrivateProfileIntW(std::wstring_view section, std::wstring_view key, int default_value,
                          std::wstring_view file) {
  std::string bytes;
  std::optional<std::wstring> value;
  if (ReadBytes(HostPath(file, false), &bytes) == ReadResult::kOk)
    value = profile_text::Lookup(profile_text::DecodeFile(bytes), section, key);
  if (!value) return default_value;
  size_t i = 0;
  bool negative = false;
  if (i < value->size() && ((*value)[i] == L'-' || (*value)[i] == L'+')) negative = (*value)[i++] == L'-';
  int64_t n = 0;
  for (; i < value->size() && (*value)[i] >= L'0' && (*value)[i] <= L'9'; ++i) {
    n = n * 10 + ((*value)[i] - L'0');
    if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;  // saturate instead of overflowing
  }
  return static_cast<int>(negative ? -n : n);
}

bool WritePrivateProfileStringW(std::wstring_view section, std::wstring_view key, std::wstring_view value,
                                std::wstring_view file) {
  const fs::path host = HostPath(file, true);
  if (host.empty()) return false;
  std::string bytes;
  const ReadResult read = ReadBytes(host, &bytes);
  if (read == ReadResult::kFailed) return false;  // never replace what could not be read
  bool utf16 = false;
  const std::wstring text = read == ReadResult::kOk ? profile_text::DecodeFile(bytes, &utf16) : std::wstring();
  return ReplaceFileContents(file, profile_text::EncodeFile(profile_text::Store(text, section, key, value), utf16));
}

bool ReplaceFileContents(std::wstring_view windows_path, std::string_view bytes) {
  const fs::path host = HostPath(windows_path, true);
  if (host.empty() || !host.has_filename()) return false;
  std::error_code ec;
  if (!fs::is_directory(host.parent_path(), ec)) return false;
  const fs::path temp = host.parent_path() / (host.filename().string() + ".~" + std::to_string(CurrentProcessId()) +
                                              "-" + std::to_string(CurrentThreadId()));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      out.close();
      fs::remove(temp, ec);
      return false;
    }
  }
  fs::rename(temp, host, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return false;
  }
  return true;
}

bool FolderLock::Lock(std::wstring_view folder) {
  Unlock();
  const fs::path host = HostPath(folder, false);
  if (host.empty()) return false;
  const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void FolderLock::Unlock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
