// Link targets that wander: "x/../y/../" repeated to about 1 KB (the longest target the
// 7z tool stores), then a name. Made on disk in a source folder for the tool to pack
// with -snl.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

namespace testing_support {

// In `src`: the file f, the folders x and y, a chain of 39 links c1 -> ... -> c39 -> f and
// `links` links l0, l1, ... into c1, every target wandering first: following any l<i>
// passes 40 links in all, each hundreds of components long.
inline void MakeWanderingLinks(const std::filesystem::path& src, int links) {
  namespace fs = std::filesystem;
  std::string wander;
  while (wander.size() < 1000) wander += "x/../y/../";
  fs::create_directories(src / "x");
  fs::create_directories(src / "y");
  std::ofstream(src / "f") << "file";
  std::ofstream(src / "x" / "in-x") << "x";
  std::ofstream(src / "y" / "in-y") << "y";
  constexpr int kChain = 39;
  for (int i = 1; i <= kChain; ++i) {
    fs::create_symlink(wander + (i == kChain ? "f" : "c" + std::to_string(i + 1)), src / ("c" + std::to_string(i)));
  }
  for (int i = 0; i < links; ++i) fs::create_symlink(wander + "c1", src / ("l" + std::to_string(i)));
}

}  // namespace testing_support
