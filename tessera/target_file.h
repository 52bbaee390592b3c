// The pre-sized temporary file slices write into, and the engine's small path and text helpers.
// Paths are Windows paths ("C:\..."), opened through the file facility; errors are the
// facility's Windows codes, kept per thread for last_error().
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/files.h"

namespace tessera {

class TargetFile {
 public:
  explicit TargetFile(std::wstring file_path);
  virtual ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // Opens the existing file for reading and writing; false when already open or not openable.
  bool open();
  void close();
  bool is_open();
  // Length of the file; -1 when it cannot be read.
  int64_t size();
  // Closes the file and moves it over `new_path` (replacing it). The object keeps its old path.
  bool rename_to(const std::wstring& new_path);
  // Writes all of `length` bytes at `offset`; returns `length`, or 0 on bad arguments or a
  // failed write (whose bytes then count as not written).
  int64_t write_at(int64_t offset, const void* data, int64_t length);

  const std::wstring& path() const { return file_path; }
  // The open file, for positioned reads (a hash) that leave the writes undisturbed.
  platform::files::File& file() { return file_; }
  std::recursive_mutex& lock() { return lock_; }

 private:
  std::wstring file_path;
  platform::files::File file_;
  std::recursive_mutex lock_;
};

// Checks a target path and resolves "." and ".." in it; false for a path without a drive
// ("C:\...", also after "\\?\"), and for an empty file name or one holding any of the
// characters "*/:<>?\| (the path need not exist). '/' is read as '\'.
bool validate_target_path(const std::wstring& path, std::wstring& absolute_path);
// Text before the last separator; empty when there is none.
std::wstring parent_directory(const std::wstring& path);
// Creates (or keeps) the file and sets its length; missing folders are created.
bool create_fixed_size_file(const std::wstring& path, int64_t length);
std::u16string utf8_to_utf16(const std::string& text);
std::string utf16_to_utf8(const std::u16string& text);
std::string to_lower(const std::string& text);
bool iequals(const std::string& a, const std::string& b);

// The Windows error code of the last failed file call on this thread, for reports.
int last_error();
// Keeps `error` (non-zero) as the thread's last error.
void remember_error(uint32_t error);

}  // namespace tessera
