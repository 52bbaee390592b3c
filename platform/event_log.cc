#include "platform/event_log.h"
#include "platform/event_log_host.h"
#include "platform/host_path.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/nofollow_fs.h"
#include "platform/text.h"

namespace platform::eventlog {

namespace fs = std::filesystem;

namespace {

// Lines longer than this are not events this stand-in wrote; they are skipped.
constexpr size_t kMaxLineBytes = 1 << 20;

// "YYYY-MM-DDTHH:MM:SS[.fff...]Z" -> ms since 1970; false for anything else.
bool ParseUtc(const std::string& text, int64_t* ms) {
  static const std::regex form(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?Z)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return false;
  struct tm tm {};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return false;
  const time_t seconds = ::timegm(&tm);
  int64_t fraction = 0;
  if (m[7].matched) {
    std::string digits = m[7].str();
    digits.resize(3, '0');
    fraction = std::stoi(digits.substr(0, 3));
  }
  *ms = static_cast<int64_t>(seconds) * 1000 + fraction;
  return true;
}

}  // namespace

fs::path ChannelFolder() {
  const fs::path folder = platform::HostRoot(Machine::Current()) / "eventlog";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    for (const char* channel : {"Application", "System"}) {
      const int fd = ::open((folder / channel).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  return folder;
}

uint32_t ExportLog(const std::wstring& channel, const std::wstring& query, const std::wstring& target,
                   uint32_t flags, uint64_t max_bytes) {
  if (flags != kExportChannelPath) return kErrorInvalidParameter;
  static const std::wregex form(LR"(Event\[System\[TimeCreated\[timediff\(@SystemTime\) <= (\d{1,15})\]\]\])");
  std::wsmatch m;
  if (!std::regex_match(query, m, form)) return kErrorInvalidQuery;
  const int64_t window_ms = std::stoll(m[1].str());

  const std::string name = WideToUtf8(channel);
  if (!nofollow::IsValidWindowsFileName(name)) return kErrorChannelNotFound;
  const nofollow::Fd folder(::open(ChannelFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || nofollow::KindAt(folder.get(), name) != nofollow::Kind::kFile) return kErrorChannelNotFound;
  const nofollow::Fd in(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return kErrorChannelNotFound;

  std::wstring parent;
  std::string file;
  if (!nofollow::SplitParent(target, &parent, &file)) return kErrorInvalidParameter;
  const nofollow::Fd out_dir = nofollow::OpenFolder(parent);
  if (!out_dir.valid()) return 3;  // ERROR_PATH_NOT_FOUND
  const int out = ::openat(out_dir.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) return errno == EEXIST ? kErrorFileExists : kErrorWriteFault;
  const nofollow::Fd out_fd(out);
  // The file we made, removed by name in the folder we made it in.
  auto too_big = [&]() {
    ::unlinkat(out_dir.get(), file.c_str(), 0);
    return kErrorDiskFull;
  };

  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string pending, chunk(64 * 1024, '\0'), output;
  bool overlong = false;
  auto take_line = [&](const std::string& line) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) return;
    const auto it = event.find("TimeCreated");
    int64_t created = 0;
    if (it == event.end() || !it->is_string() || !ParseUtc(it->get<std::string>(), &created)) return;
    if (now_ms - created > window_ms) return;
    output += line;
    output += '\n';
  };
  uint64_t written = 0;
  auto flush = [&]() {
    std::string_view rest(output);
    written += output.size();
    while (!rest.empty()) {
      const ssize_t n = ::write(out_fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    output.clear();
    return true;
  };
  for (;;) {
    const ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = chunk[static_cast<size_t>(i)];
      if (c == '\n') {
        if (!overlong) take_line(pending);
        pending.clear();
        overlong = false;
      } else if (!overlong) {
        pending.push_back(c);
        if (pending.size() > kMaxLineBytes) overlong = true, pending.clear();
      }
    }
    if (written + output.size() > max_bytes) return too_big();
    if (output.size() > (1 << 20) && !flush()) return kErrorWriteFault;
  }
  if (!overlong && !pending.empty()) take_line(pending);
  if (written + output.size() > max_bytes) return too_big();
  if (!flush()) return kErrorWriteFault;
  return 0;
}

}  // namespace platform::eventlog
