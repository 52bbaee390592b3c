// Helpers of the diagnosis tests: files on the test machine and the 7z tool's view of an
// archive.
#pragma once
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

namespace diag_test {

namespace fs = std::filesystem;

inline std::string Quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; its exit status, and its output in `out` when given.
inline int Run(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  const int status = ::pclose(pipe);
  if (out) *out = text;
  return status;
}

inline void WriteBytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The item paths of a 7z archive as `7z l -slt` lists them; fails the test when the
// tool cannot read it.
inline std::multiset<std::string> ArchiveNames(const fs::path& archive) {
  std::string out;
  EXPECT_EQ(Run("7z l -slt " + Quote(archive), &out), 0) << out;
  std::multiset<std::string> names;
  const size_t start = out.find("----------");
  if (start == std::string::npos) return names;
  size_t at = start;
  while ((at = out.find("\nPath = ", at)) != std::string::npos) {
    at += 8;
    names.insert(out.substr(at, out.find('\n', at) - at));
  }
  return names;
}

// `7z t` passes and `7z x` into `into` works.
inline void TestAndExtract(const fs::path& archive, const fs::path& into) {
  std::string out;
  EXPECT_EQ(Run("7z t " + Quote(archive), &out), 0) << out;
  fs::create_directories(into);
  EXPECT_EQ(Run("cd " + Quote(into) + " && 7z x -y " + Quote(archive), &out), 0) << out;
}

}  // namespace diag_test
