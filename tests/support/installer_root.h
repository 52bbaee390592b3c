// For tests that run the real installer in a machine root of their own: where that run
// leaves its log, its files and its links, as host paths.
#pragma once
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/machine.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace testing_support {

// The installer's log in `root` (every run appends to it); empty before the first run.
inline std::string InstallerLog(const std::filesystem::path& root) {
  platform::Machine m(root);
  return ReadFile(platform::ToHostPath(m, m.TempPath() + L"Obrisk\\Velmoro\\velmoro_install.log"));
}

inline std::filesystem::path HostPath(const std::filesystem::path& root, const std::wstring& path) {
  return platform::ToHostPath(platform::Machine(root), path);
}

inline std::filesystem::path KnownFolderHost(const std::filesystem::path& root, platform::KnownFolder folder) {
  platform::Machine m(root);
  return platform::ToHostPath(m, m.KnownFolderPath(folder));
}

// Shell links (.lnk) anywhere under `folder`.
inline size_t CountLinks(const std::filesystem::path& folder) {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (e.path().extension() == ".lnk") ++n;
  }
  return n;
}

}  // namespace testing_support
