// Private-profile ("ini") files at Windows paths in the machine root, as
// GetPrivateProfileString, GetPrivateProfileInt and WritePrivateProfileString treat them:
// section and key names match case-blind (the first match wins), blanks around keys and
// values are dropped, a value wrapped in matching quotes loses them, reads are cut to the
// buffer size less one character. A file that starts with the UTF-16LE mark is read and
// written as UTF-16LE, any other as text in the ANSI code page.
//
// Writes change only the one line (or add it at the end of its section, or add the section
// at the end of the file), keep every other line and end every line with CR LF; the new
// file replaces the old one by rename, so a reader never sees half a file. The folder must
// exist. Files over 1 MiB are treated as unreadable and never rewritten; a path that is
// not an absolute drive path (or is on the read-only Z:) reads as missing and cannot be
// written.
//
// The functions are reentrant; concurrent writers of one file need a FolderLock around
// their read-modify-write. Nothing throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

namespace profile_text {
// The value of `key` in `section` of the file text; none when absent.
std::optional<std::wstring> Lookup(std::wstring_view text, std::wstring_view section, std::wstring_view key);
// The text with `key` of `section` set to `value`, every line ending in CR LF.
std::wstring Store(std::wstring_view text, std::wstring_view section, std::wstring_view key,
                   std::wstring_view value);
// File bytes to text and back (UTF-16LE with its mark, else the ANSI code page).
std::wstring DecodeFile(std::string_view bytes, bool* utf16 = nullptr);
std::string EncodeFile(std::wstring_view text, bool utf16);
}  // namespace profile_text

inline constexpr size_t kProfileFileMax = 1u << 20;

// `buffer_chars` counts the terminating NUL: at most buffer_chars - 1 characters come back
// (nothing for a buffer of 0).
std::wstring GetPrivateProfileStringW(std::wstring_view section, std::wstring_view key,
                                      std::wstring_view default_value, size_t buffer_chars,
                                      std::wstring_view file);
// ANSI forms: texts and the path in the ANSI code page; the buffer counts bytes.
std::string GetPrivateProfileStringA(std::string_view section, std::string_view key,
                                     std::string_view default_value, size_t buffer_bytes, std::string_view file);
// The value's leading decimal number (an optional sign, then digits; 0 when there are none);
// `default_value` when the key is missing.
int GetPrivateProfileIntW(std::wstring_view section, std::wstring_view key, int default_value,
                          std::wstring_view file);
bool WritePrivateProfileStringW(std::wstring_view section, std::wstring_view key, std::wstring_view value,
                                std::wstring_view file);

// Replaces the file at a Windows path with `bytes` through a temporary file in the same
// folder and a rename. False (and the old file untouched) on failure.
bool ReplaceFileContents(std::wstring_view windows_path, std::string_view bytes);

// An exclusive lock on a folder at a Windows path, held between processes (flock on the
// folder, as LockFileEx on a file that is never replaced); released by Unlock, by the
// destructor, or when the process dies. Not recursive within a process either: two
// FolderLocks on one folder exclude each other, also in one thread.
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock() { Unlock(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Blocks until held. False when the folder cannot be opened.
  bool Lock(std::wstring_view folder);
  void Unlock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform
