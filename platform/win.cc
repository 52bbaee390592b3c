#include "platform/win.h"
#include "platform/host_path.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/machine.h"
#include "platform/resource_table.h"
#include "platform/text.h"

namespace platform {
namespace {
thread_local int t_com_depth = 0;
thread_local ComApartment t_com_apartment = ComApartment::kNone;
}  // namespace

long CoInitializeEx(void*, uint32_t coinit) {
  const ComApartment want =
      (coinit & kCoinitApartmentThreaded) ? ComApartment::kSingleThreaded : ComApartment::kMultithreaded;
  if (t_com_depth == 0) {
    t_com_apartment = want;
    t_com_depth = 1;
    return kS_OK;
  }
  if (t_com_apartment != want) return kRPC_E_CHANGED_MODE;
  ++t_com_depth;
  return kS_FALSE;
}

void CoUninitialize() {
  if (t_com_depth > 0 && --t_com_depth == 0) t_com_apartment = ComApartment::kNone;
}

ComApartment CurrentComApartment() { return t_com_apartment; }

int ComInitCount() { return t_com_depth; }

namespace {

struct LocalWindow {
  std::wstring class_name, title;
  WindowHost* host;
};

std::mutex g_windows_mu;
std::map<uint32_t, LocalWindow> g_windows;
uint32_t g_next_id = 1;

// A handle is the owner's process id above a per-process number.
WindowHandle MakeHandle(uint32_t pid, uint32_t id) {
  return reinterpret_cast<WindowHandle>(static_cast<uintptr_t>(uint64_t(pid) << 32 | id));
}
uint32_t HandlePid(WindowHandle h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h) >> 32); }
uint32_t HandleId(WindowHandle h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }

std::filesystem::path WindowsDir() { return platform::HostRoot(Machine::Current()) / "windows"; }

bool Matches(const std::wstring& cls, const std::wstring& title, const wchar_t* want_cls, const wchar_t* want_title) {
  if (want_cls && *want_cls && cls != want_cls) return false;
  if (want_title && *want_title && title != want_title) return false;
  return true;
}

// Rewrites this process's list; called with g_windows_mu held.
void WriteListLocked() {
  std::error_code ec;
  const auto dir = WindowsDir();
  std::filesystem::create_directories(dir, ec);
  const auto path = dir / (std::to_string(getpid()) + ".list");
  if (g_windows.empty()) {
    std::filesystem::remove(path, ec);
    return;
  }
  const auto tmp = dir / (std::to_string(getpid()) + ".list.tmp");
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& [id, w] : g_windows) {
      // Tabs and line breaks cannot appear in names that other processes parse.
      auto clean = [](std::string s) {
        for (char& c : s)
          if (c == '\t' || c == '\n' || c == '\r') c = ' ';
        return s;
      };
      out << id << '\t' << clean(WideToUtf8(w.class_name)) << '\t' << clean(WideToUtf8(w.title)) << '\n';
    }
  }
  std::filesystem::rename(tmp, path, ec);
}

// The lock on a command file, waiting at most about `limit_ms`: its holder keeps it for
// one short step (a line written, a file read), but may be a frozen process.
bool LockFile(int fd, int limit_ms) {
  for (int waited = 0;; ++waited) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (waited >= limit_ms) return false;
    usleep(1000);
  }
}

bool ProcessAlive(uint32_t pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// Another live process's listed windows; lines that do not parse are skipped.
std::vector<std::pair<uint32_t, LocalWindow>> ReadList(uint32_t pid) {
  std::vector<std::pair<uint32_t, LocalWindow>> out;
  std::ifstream in(WindowsDir() / (std::to_string(pid) + ".list"));
  std::string line;
  while (out.size() < 256 && std::getline(in, line)) {
    if (line.size() > 4096) continue;
    const auto t1 = line.find('\t');
    const auto t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    char* end = nullptr;
    const unsigned long id = std::strtoul(line.c_str(), &end, 10);
    if (end != line.c_str() + t1 || id == 0 || id > UINT32_MAX) continue;
    out.push_back({static_cast<uint32_t>(id),
                   {Utf8ToWide(line.substr(t1 + 1, t2 - t1 - 1)), Utf8ToWide(line.substr(t2 + 1)), nullptr}});
  }
  return out;
}

bool SendForeign(WindowHandle window, const std::string& command) {
  const uint32_t pid = HandlePid(window);
  if (!ProcessAlive(pid)) return false;
  bool listed = false;
  for (const auto& [id, w] : ReadList(pid)) listed |= id == HandleId(window);
  if (!listed) return false;
  const auto path = WindowsDir() / (std::to_string(pid) + ".cmd");
  const std::string line = command + " " + std::to_string(HandleId(window)) + "\n";
  // The owner takes the file by renaming it and reads it under the same lock, so a line
  // goes only into a file still under its name while we hold the lock: one the owner took
  // between our open and our lock would be read already (or never).
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (!LockFile(fd, 5000)) {
      close(fd);
      return false;
    }
    struct stat held {}, named {};
    if (fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      close(fd);
      return ok;
    }
    close(fd);
  }
  return false;
}

WindowHost* LocalHost(WindowHandle window) {
  if (HandlePid(window) != static_cast<uint32_t>(getpid())) return nullptr;
  std::lock_guard lock(g_windows_mu);
  auto it = g_windows.find(HandleId(window));
  return it == g_windows.end() ? nullptr : it->second.host;
}

}  // namespace

WindowHandle RegisterWindow(const std::wstring& class_name, const std::wstring& title, WindowHost* host) {
  std::lock_guard lock(g_windows_mu);
  const uint32_t id = g_next_id++;
  g_windows[id] = {class_name, title, host};
  WriteListLocked();
  return MakeHandle(static_cast<uint32_t>(getpid()), id);
}

void UnregisterWindow(WindowHandle window) {
  if (HandlePid(window) != static_cast<uint32_t>(getpid())) return;
  std::lock_guard lock(g_windows_mu);
  if (g_windows.erase(HandleId(window))) WriteListLocked();
}

WindowHandle FindWindowW(const wchar_t* class_name, const wchar_t* title) {
  {
    std::lock_guard lock(g_windows_mu);
    for (const auto& [id, w] : g_windows)
      if (Matches(w.class_name, w.title, class_name, title)) return MakeHandle(static_cast<uint32_t>(getpid()), id);
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(WindowsDir(), ec)) {
    const auto name = entry.path().filename().string();
    if (!name.ends_with(".list")) continue;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(name.c_str(), &end, 10);
    if (end != name.c_str() + name.size() - 5 || pid == static_cast<unsigned long>(getpid()) || pid > UINT32_MAX)
      continue;
    if (!ProcessAlive(static_cast<uint32_t>(pid))) continue;
    for (const auto& [id, w] : ReadList(static_cast<uint32_t>(pid)))
      if (Matches(w.class_name, w.title, class_name, title)) return MakeHandle(static_cast<uint32_t>(pid), id);
  }
  return nullptr;
}

bool ShowWindow(WindowHandle window, int show_command) {
  if (!window) return false;
  if (WindowHost* host = LocalHost(window)) {
    host->Show(window, show_command);
    return true;
  }
  if (HandlePid(window) == static_cast<uint32_t>(getpid())) return false;
  return SendForeign(window, "show" + std::to_string(show_command));
}

bool SetForegroundWindow(WindowHandle window) {
  if (!window) return false;
  if (WindowHost* host = LocalHost(window)) {
    host->Foreground(window);
    return true;
  }
  if (HandlePid(window) == static_cast<uint32_t>(getpid())) return false;
  return SendForeign(window, "fg");
}

void ApplyWindowCommands() {
  const auto dir = WindowsDir();
  const auto path = dir / (std::to_string(getpid()) + ".cmd");
  const auto taken = dir / (std::to_string(getpid()) + ".cmd.taken");
  std::string text;
  {
    // One taker at a time: a second rename would replace a taken file not read yet.
    static std::mutex taking;
    std::lock_guard take(taking);
    // A file taken before but not read (a sender held it) first, then the current one.
    for (int round = 0; round < 2; ++round) {
      struct stat st {};
      std::error_code ec;
      if (lstat(taken.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) std::filesystem::remove_all(taken, ec);
      // Renamed first, so a command appended meanwhile lands in a new file for next time.
      if (lstat(taken.c_str(), &st) != 0 && rename(path.c_str(), taken.c_str()) != 0) break;
      const int fd = open(taken.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) break;
      // A sender that opened the file before the rename finishes its line (or sees the
      // file taken and writes to the next one) before this lock is ours. Held, the file
      // waits for the next call rather than this thread for another process.
      if (!LockFile(fd, 0)) {
        close(fd);
        break;
      }
      char buffer[4096];
      for (ssize_t n; text.size() < (1u << 20) && (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
          if (errno == EINTR) continue;
          break;
        }
        text.append(buffer, static_cast<size_t>(n));
      }
      close(fd);
      std::filesystem::remove(taken, ec);
    }
  }
  std::istringstream in(text);
  std::string line;
  int lines = 0;
  while (lines++ < 1024 && std::getline(in, line)) {
    std::istringstream parts(line);
    std::string command;
    uint32_t id = 0;
    if (!(parts >> command >> id)) continue;
    const WindowHandle window = MakeHandle(static_cast<uint32_t>(getpid()), id);
    if (command == "fg") {
      SetForegroundWindow(window);
    } else if (command.starts_with("show") && command.size() <= 6) {
      const int cmd = std::atoi(command.c_str() + 4);
      ShowWindow(window, cmd);
    }
  }
}

bool OpenUrlInBrowser(const std::wstring& url) {
  const std::wstring scheme = FoldCase(url.substr(0, 8));
  if (!scheme.starts_with(L"http://") && !scheme.starts_with(L"https://")) return false;
  for (wchar_t c : url)
    if (c < 0x20 || c == 0x7f) return false;
  const auto path = platform::HostRoot(Machine::Current()) / "browser.log";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string line = WideToUtf8(url) + "\n";
  const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok;
}

std::span<const uint8_t> FindResourceData(const std::wstring& type, int id) {
  if (velmoro_resource_table == nullptr) return {};  // this binary carries no resources
  const std::string want = WideToUtf8(type);
  for (const ResourceEntry* e = velmoro_resource_table; e->type != nullptr; ++e) {
    // Resource types compare without regard to case, as FindResource does.
    if (e->id == id && EqualsNoCase(Utf8ToWide(e->type), Utf8ToWide(want)))
      return {e->begin, static_cast<size_t>(e->end - e->begin)};
  }
  return {};
}

}  // namespace platform
