// The pre-sized temporary file slices write into, and the engine's small path and text helpers.
// Paths are host paths in UTF-8 with '/' as separator.
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace tessera {

class TargetFile {
 public:
  explicit TargetFile(std::string file_path);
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
  bool rename_to(const std::string& new_path);
  // Writes at `offset` and flushes; returns the bytes written (0 on bad arguments or a failed seek).
  int64_t write_at(int64_t offset, const void* data, int64_t length);

  // Someone else moved the stream (a hash read it to the end): the next write must seek.
  void forget_position() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    position = -1;
  }

  const std::string& path() const { return file_path; }
  FILE* handle() { return file; }
  std::recursive_mutex& lock() { return lock_; }
  int64_t current_position() const { return position; }

 private:
  int64_t position = 0;
  std::string file_path;
  FILE* file = nullptr;
  std::recursive_mutex lock_;
};

// Checks a target path and makes it absolute; false for an empty file name or one holding any of
// the characters "*/:<>?\| (the path need not exist).
bool validate_target_path(const std::string& path, std::string& absolute_path);
// Text before the last separator; empty when there is none.
std::string parent_directory(const std::string& path);
bool create_directories_utf8(const std::string& folder);
FILE* open_file_utf8(const std::string& path, const std::string& mode);
// Creates (or keeps) the file and sets its length; missing folders are created.
bool create_fixed_size_file(const std::string& path, int64_t length);
std::u16string utf8_to_utf16(const std::string& text);
std::string utf16_to_utf8(const std::u16string& text);
std::string to_lower(const std::string& text);
bool iequals(const std::string& a, const std::string& b);

// The last error of the file layer, for reports.
int last_error();

}  // namespace tessera
