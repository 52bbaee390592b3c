// A fresh temporary folder per test, removed afterwards by the process that made it (a forked
// child that exits through static destructors leaves its parent's folder alone).
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  pid_t owner_;
};

// Reads a whole file; empty when missing.
std::string ReadFile(const std::filesystem::path& file);

// Writes a whole file, making its folders; `executable` gives it mode 0755.
void WriteFile(const std::filesystem::path& path, const std::string& text, bool executable = false);

// `s` as one word of a POSIX shell command line, whatever it holds.
std::string ShellQuote(const std::string& s);

// What a shell command prints on its standard output.
std::string CommandOutput(const std::string& command);

// The build tree (where VelmoroInstaller.exe and the tools are), for tests that run them.
std::filesystem::path BuildDir();

}  // namespace testing_support
