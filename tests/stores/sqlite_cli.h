// The sqlite3 command-line tool, as an independent reader and writer of the stores' files.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace stores_test {

// Runs `sql` through `sqlite3 -batch <file>`; its standard output and error.
std::string Sqlite(const std::filesystem::path& file, const std::string& sql);

// A sqlite3 process holding a write transaction on `file` until Release (or destruction).
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& file);
  ~LockHolder();
  // True once the transaction holds the write lock.
  bool locked() const { return locked_; }
  void Release();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  bool locked_ = false;
};

}  // namespace stores_test
