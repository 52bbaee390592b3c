// Everything under a folder and what each entry is, to show what a run made, changed or
// removed there.
#pragma once
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"

namespace testing_support {

// Every entry under `root` and what it is: a folder, a file's bytes, a link's target.
inline std::map<std::string, std::string> Listing(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = fs::relative(it->path(), root).string();
    if (it->is_symlink(ec)) out[name] = "link to " + fs::read_symlink(it->path(), ec).string();
    else if (it->is_directory(ec)) out[name] = "folder";
    else if (it->is_fifo(ec)) out[name] = "FIFO";  // reading it would wait for a writer
    else if (!it->is_regular_file(ec)) out[name] = "other";
    else out[name] = "file " + ReadFile(it->path());
  }
  return out;
}

// What `after` made, changed and lost against `before`, a line each; empty when alike.
inline std::string ListingDifference(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [name, what] : after) {
    const auto was = before.find(name);
    if (was == before.end()) out += "made: " + name + "\n";
    else if (was->second != what) out += "changed: " + name + "\n";
  }
  for (const auto& [name, what] : before)
    if (!after.count(name)) out += "gone: " + name + "\n";
  return out;
}

}  // namespace testing_support
