// For tests that run the real installer in a machine root of their own: where that run
// leaves its log, its files and its links, as host paths.
#pragma once
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/machine.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace testing_support {

// The installer's log in `root` (every run appends to it); empty before the first run.
inline std::string InstallerLog(const std::filesystem::path& root) {
  platform::Machine m(root);
  return ReadFile(platform::ToHostPath(m, m.TempPath() + L"Obrisk\\Velmoro\\velmoro_install.log"));
}

// When the log line holding `pos` was written, from its "[MM-DD HH:MM:SS.mmm]" prefix (local
// time, this year); empty without such a line.
inline std::optional<std::chrono::system_clock::time_point> LogLineTime(const std::string& log, size_t pos) {
  if (pos == std::string::npos || pos >= log.size()) return std::nullopt;
  const size_t newline = log.rfind('\n', pos);
  const size_t open = newline == std::string::npos ? 0 : newline + 1;
  std::tm tm{};
  int millis = 0;
  if (std::sscanf(log.c_str() + open, "[%d-%d %d:%d:%d.%d]", &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &millis) != 6)
    return std::nullopt;
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  tm.tm_year = today.tm_year;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millis);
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

// The built installer placed in `folder` (a hard link where the file system allows, else a
// copy) with `helpers` beside it, each a shell script (name, body): the run takes its
// helper programs (velmoro-glprobe, ...) from beside its executable. The placed path.
inline std::filesystem::path PlaceInstaller(const std::filesystem::path& folder,
                                            const std::vector<std::pair<std::string, std::string>>& helpers) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const fs::path built = BuildDir() / "VelmoroInstaller.exe";
  const fs::path placed = folder / built.filename();
  std::error_code ec;
  fs::create_hard_link(built, placed, ec);
  if (ec) fs::copy_file(built, placed, fs::copy_options::overwrite_existing);
  for (const auto& [name, body] : helpers) WriteFile(folder / name, "#!/bin/sh\n" + body + "\n", true);
  return placed;
}

// A velmoro-glprobe that never answers, as a driver that hangs: each start appends its pid
// to `starts`, then it sleeps. For PlaceInstaller.
inline std::pair<std::string, std::string> HungGlProbe(const std::filesystem::path& starts) {
  return {"velmoro-glprobe", "echo $$ >> " + ShellQuote(starts.string()) + "\nexec sleep 600"};
}

// The pids HungGlProbe's `starts` holds, one per start.
inline std::vector<int> HelperStarts(const std::filesystem::path& starts) {
  std::vector<int> pids;
  const std::string text = ReadFile(starts);
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty()) pids.push_back(std::stoi(line));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return pids;
}

}  // namespace testing_support
