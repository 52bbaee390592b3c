/*
 * Wraps the temporary file in a handle guarded by a recursive mutex, so methods that lock can call
 * one another, as rename_to does with close. Each failing file call leaves its code in a
 * per-thread slot read by last_error. Alongside sit path helpers that check a target path and
 * normalize it to a drive-rooted absolute form, a helper that creates a file of a set size,
 * UTF-8/UTF-16 converters that replace bad input with U+FFFD, and an ASCII case-insensitive
 * comparison.
 */
#include "tessera/target_file.h"

#include <string_view>
#include <vector>

namespace tessera {
namespace files = platform::files;

namespace {
thread_local int g_last_error = 0;

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Keeps a failure's code for last_error(); true when `error` is 0.
bool ok(uint32_t error) {
  // A zero code leaves the last failure in place, so a later success does not hide it.
  if (error) g_last_error = static_cast<int>(error);
  return error == 0;
}
}  // namespace

int last_error() { return g_last_error; }
void remember_error(uint32_t error) { ok(error); }

TargetFile::TargetFile(std::wstring path) : file_path(std::move(path)) {}

TargetFile::~TargetFile() { close(); }

bool TargetFile::open() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Opening an already open file fails without recording any error code.
  if (file_.is_open()) return false;
  return ok(file_.Open(file_path, files::File::Mode::kReadWrite));
}

void TargetFile::close() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ok(file_.Close());
}

bool TargetFile::is_open() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return file_.is_open();
}

int64_t TargetFile::size() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  uint64_t size = 0;
  // Uses the open handle when there is one, otherwise asks by path; -1 on failure.
  if (!ok(file_.is_open() ? file_.Size(&size) : files::FileSize(file_path, &size))) return -1;
  return static_cast<int64_t>(size);
}

bool TargetFile::rename_to(const std::wstring& new_path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  close();
  // The temporary file lies beside the target, so the move never leaves the drive.
  return ok(files::MoveFile(file_path, new_path, true));
}

int64_t TargetFile::write_at(int64_t offset, const void* data, int64_t length) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Returns the full length or 0, never a partial count, so any shortfall means nothing is counted
  // as written.
  if (!file_.is_open() || !data || length <= 0 || offset < 0) return 0;
  const std::string_view bytes(static_cast<const char*>(data), static_cast<size_t>(length));
  return ok(file_.WriteAt(static_cast<uint64_t>(offset), bytes)) ? length : 0;
}

bool validate_target_path(const std::wstring& path, std::wstring& absolute_path) {
  size_t slash = path.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  // Only the last component is checked for empty, dot names or reserved characters; earlier
  // components may hold ".." and are resolved below.
  if (name.empty() || name == L"." || name == L"..") return false;
  if (name.find_first_of(L"\"*/:<>?\\|") != std::wstring::npos) return false;
  // Read as the file facility reads it: an optional "\\?\" prefix, then a drive letter.
  std::wstring_view rest = path;
  if (rest.size() >= 4 && (rest.substr(0, 4) == L"\\\\?\\" || rest.substr(0, 4) == L"//?/")) rest.remove_prefix(4);
  const bool drive =
      rest.size() >= 2 && ((rest[0] >= L'A' && rest[0] <= L'Z') || (rest[0] >= L'a' && rest[0] <= L'z')) && rest[1] == L':';
  if (!drive) return false;
  // "." and ".." resolved as Windows resolves them: never above the drive's root.
  std::vector<std::wstring> parts;
  // Example: "C:\a\..\..\b.txt" keeps "a", pops it, ignores the second ".." at the root, and ends
  // as "C:\b.txt"; a path resolving to the bare root is rejected.
  for (size_t at = 2; at <= rest.size();) {
    size_t next = at;
    while (next < rest.size() && !is_separator(rest[next])) ++next;
    std::wstring part(rest.substr(at, next - at));
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(std::move(part));
    }
    at = next + 1;
  }
  if (parts.empty()) return false;
  // A stripped "\\?\" prefix is not put back, and forward slashes come out as backslashes.
  absolute_path = std::wstring(rest.substr(0, 2));
  for (const auto& part : parts) absolute_path += L"\\" + part;
  return true;
}

std::wstring parent_directory(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool create_fixed_size_file(const std::wstring& path, int64_t length) {
  if (length < 0) return false;
  std::wstring folder = parent_directory(path);
  if (!folder.empty() && !ok(files::CreateDirectories(folder))) return false;
  // Opened without truncating, so an existing file keeps its bytes.
  files::File file;
  if (!ok(file.Open(path, files::File::Mode::kOpenOrCreate))) return false;
  if (!ok(file.SetSize(static_cast<uint64_t>(length)))) return false;
  return ok(file.Close());
}

std::u16string utf8_to_utf16(const std::string& text) {
  std::u16string out;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.c_str());
  // The length stops at the first NUL, so anything after an embedded zero is dropped.
  size_t n = std::char_traits<char>::length(text.c_str());
  size_t i = 0;
  while (i < n) {
    uint32_t c = s[i];
    int extra = 0;
    if (c < 0x80) {
    } else if ((c & 0xE0) == 0xC0) {
      c &= 0x1F, extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      c &= 0x0F, extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      c &= 0x07, extra = 3;
    } else {
      // A byte that cannot start a sequence becomes U+FFFD and only that byte is consumed.
      out.push_back(0xFFFD), ++i;
      continue;
    }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    if (!ok) {
      // On a truncated or broken sequence only the lead byte is replaced; the following bytes are
      // decoded afresh.
      out.push_back(0xFFFD), ++i;
      continue;
    }
    i += 1 + extra;
    // Example: U+1F600 becomes 0xF600 after subtracting 0x10000, giving 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string utf16_to_utf8(const std::u16string& text) {
  std::string out;
  // A zero unit ends the conversion, mirroring the NUL stop above.
  for (size_t i = 0; i < text.size() && text[i] != 0; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // An unpaired surrogate becomes U+FFFD and is written as three bytes.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string to_lower(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(const std::string& a, const std::string& b) {
  // Only A to Z are folded; other bytes must match exactly, and the size check skips both copies
  // when lengths differ.
  return a.size() == b.size() && to_lower(a) == to_lower(b);
}

}  // namespace tessera
