/*
 * Starts host programs with posix_spawn and tracks them as Windows-style children; finds processes
 * by name and reads CPU times from /proc; answers regsvr32 runs by appending them to a log under
 * the host root. Start maps a Windows program path to the host and hands the argument vector to
 * StartHost, which may route output through a pipe that Wait and DrainOutput empty. Children
 * released before they are reaped go onto a shared orphan list under g_orphans_mu, which the next
 * StartHost reaps.
 */
#include "platform/child_process.h"
#include "platform/host_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/windows_errors.h"

// Passed to posix_spawn, so each child gets this process's environment as it stands when it is
// started.
extern char** environ;

namespace fs = std::filesystem;

namespace platform {
namespace {

// Other: a device attached to the system is not functioning.
uint32_t WindowsError(int err) { return WindowsErrorFromErrno(err, 31); }

// Returns -1 when the system call is missing or fails; Wait then polls every 10 ms instead of
// waking on the process's end.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

// Owns one file-actions object for the lifetime of a single spawn.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&a_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&a_); }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

// A program started here hears a session's end and an interrupt (SIGTERM, SIGINT, SIGHUP)
// as a program started afresh does: with their default action and not blocked, whatever
// this process inherited (nohup, a parent that blocked them) or whatever the starting
// thread blocks. Its other signals keep the starting thread's mask.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&a_);
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    // The mask starts from the calling thread's blocked set, so only these three signals are
    // forced unblocked.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&mask, signal);
    ::posix_spawnattr_setsigdefault(&a_, &stops);
    ::posix_spawnattr_setsigmask(&a_, &mask);
    ::posix_spawnattr_setflags(&a_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&a_); }
  const posix_spawnattr_t* get() const { return &a_; }

 private:
  posix_spawnattr_t a_;
};

// Children let go before they ended, reaped later so they do not stay zombies.
std::mutex g_orphans_mu;
std::vector<pid_t> g_orphans;

// An entry goes once waitpid reaps it, or once ECHILD shows it is no longer a child of this
// process.
void ReapOrphans() {
  std::lock_guard lock(g_orphans_mu);
  std::erase_if(g_orphans, [](pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(std::wstring_view program, const std::vector<std::wstring>& args,
                                                  const StartOptions& options, uint32_t* error) {
  // regsvr32 has no twin here: its runs go to the recorder, as RegisterComDll's do.
  if (FoldCase(program) == L"c:\\windows\\system32\\regsvr32.exe") {
    bool unregister = false;
    std::vector<std::wstring> paths;
    for (const auto& a : args) {
      const std::wstring folded = FoldCase(a);
      if (folded == L"/s") continue;
      if (folded == L"/u") {
        unregister = true;
      } else {
        paths.push_back(a);
      }
    }
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->exit_code_ = paths.size() == 1 ? Regsvr32(paths[0], unregister) : 1u;  // 1: bad arguments
    if (error) *error = 0;
    return child;
  }
  const fs::path host = platform::ToHostPath(Machine::Current(), program);
  if (host.empty()) {
    if (error) *error = program.empty() ? 87 : 2;
    return nullptr;
  }
  std::vector<std::string> argv{host.string()};
  for (const auto& a : args) argv.push_back(WideToUtf8(a));
  return StartHost(argv, options, error);
}

std::unique_ptr<ChildProcess> ChildProcess::StartHost(const std::vector<std::string>& argv,
                                                      const StartOptions& options, uint32_t* error) {
  uint32_t dummy = 0;
  if (!error) error = &dummy;
  *error = 0;
  // argv[0] must be an absolute host path; any argument holding a NUL is refused because c_str()
  // would cut it short.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    *error = 87;
    return nullptr;
  }
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) {
      *error = 87;
      return nullptr;
    }
  }
  // Reaps children dropped by earlier destructors so they do not linger as zombies.
  ReapOrphans();
  SpawnActions actions;
  int pipe_fds[2] = {-1, -1};
  if (options.capture_output) {
    // Both ends are close-on-exec; dup2 onto 1 and 2 gives the child copies without that flag, so
    // only stdout and stderr reach the pipe.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      *error = WindowsError(errno);
      return nullptr;
    }
    ::posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], 2);
  }
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  std::string dir;
  if (!options.working_directory.empty()) {
    dir = platform::ToHostPath(Machine::Current(), options.working_directory).string();
    if (dir.empty()) {
      // Both pipe ends are closed on each early return after the pipe is made.
      if (pipe_fds[0] >= 0) ::close(pipe_fds[0]), ::close(pipe_fds[1]);
      *error = 267;  // the directory name is invalid
      return nullptr;
    }
    ::posix_spawn_file_actions_addchdir_np(actions.get(), dir.c_str());
  }
  // As CreateProcess without handle inheritance: the child gets its standard streams and
  // nothing else, whatever a library or another thread opened without close-on-exec.
  if (::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]), ::close(pipe_fds[1]);
    *error = WindowsError(ENOMEM);
    return nullptr;
  }
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const SpawnAttributes attributes;
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), actions.get(), attributes.get(), cargv.data(), environ);
  // The parent drops its write end right away, so a read returns 0 once the child and any
  // descendants holding the pipe have closed it.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    *error = WindowsError(rc);
    return nullptr;
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = static_cast<uint32_t>(pid);
  child->pidfd_ = OpenPidFd(pid);
  child->out_fd_ = pipe_fds[0];
  // Non-blocking so DrainOutput can read until EAGAIN without stalling Wait.
  if (child->out_fd_ >= 0) ::fcntl(child->out_fd_, F_SETFL, O_NONBLOCK);
  return child;
}

ChildProcess::~ChildProcess() {
  // A child still running (waitpid returns 0) is queued for ReapOrphans; one that just ended is
  // reaped by this waitpid call.
  if (!exit_code_) {
    int status = 0;
    if (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == 0) {
      std::lock_guard lock(g_orphans_mu);
      g_orphans.push_back(static_cast<pid_t>(pid_));
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Reads until EAGAIN, appending to output_; on end of file the descriptor is closed and set to -1,
// which stops later polling of it.
void ChildProcess::DrainOutput(bool until_eof) {
  if (out_fd_ < 0) return;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {  // every writer closed it
      ::close(out_fd_);
      out_fd_ = -1;
    }
    // EAGAIN: nothing more now. A grandchild may keep the pipe open; the child's end is
    // what was asked for, so stop there.
    (void)until_eof;
    return;
  }
}

ProcessWait ChildProcess::Wait(uint32_t timeout_ms) {
  if (exit_code_) return ProcessWait::kExited;
  using Clock = std::chrono::steady_clock;
  // Wait reaps with WNOHANG in a loop, sleeping in poll on the pidfd and the output pipe between
  // tries, and empties the pipe after each pass so a child writing a lot never blocks on a full
  // pipe.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == static_cast<pid_t>(pid_)) {
      DrainOutput(true);
      // A child ended by a signal reports 128 plus its number: SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status))
                                     : 128u + static_cast<uint32_t>(WTERMSIG(status));
      return ProcessWait::kExited;
    }
    if (r < 0 && errno != EINTR) return ProcessWait::kFailed;
    int wait_ms = 10;
    if (timeout_ms != kWaitInfinite) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        DrainOutput(false);
        return ProcessWait::kTimeout;
      }
      // With 2500 ms left, a pidfd lets one poll sleep up to 1000 ms since the pidfd wakes it at
      // exit; without one it sleeps 10 ms a pass.
      wait_ms = static_cast<int>(std::min<long long>(left, pidfd_ >= 0 ? 1000 : 10));
    } else if (pidfd_ >= 0) {
      wait_ms = 1000;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (n == 0) {
      timespec ts{0, static_cast<long>(wait_ms) * 1000000L};
      ::nanosleep(&ts, nullptr);
    } else {
      ::poll(fds, n, wait_ms);
    }
    DrainOutput(false);
  }
}

bool ChildProcess::Kill() {
  // Returns false once an exit status has been taken; otherwise true when SIGKILL was delivered.
  if (exit_code_) return false;
  return ::kill(static_cast<pid_t>(pid_), SIGKILL) == 0;
}

namespace {

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string ProcessFileName(const std::string& pid) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + pid + "/exe", ec);
  if (!ec && !exe.empty()) {
    std::string name = exe.filename().string();
    // A replaced executable reads "name (deleted)"; it is still that program.
    constexpr std::string_view kDeleted = " (deleted)";
    // "/usr/bin/tool (deleted)" yields "tool"; a name that is only the suffix is kept as read.
    if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    return name;
  }
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::string argv0;
  std::getline(in, argv0, '\0');
  // Falls back to argv[0] when /proc/<pid>/exe cannot be read.
  if (argv0.empty()) return {};
  // Windows programs started through a loader may show a Windows path.
  const size_t slash = argv0.find_last_of("/\\");
  return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

}  // namespace

// Compares file names with ASCII case folding against every numeric /proc entry and returns the
// matching pids in ascending order.
std::vector<uint32_t> FindProcessesByName(std::wstring_view file_name) {
  std::vector<uint32_t> out;
  if (file_name.empty()) return out;
  const std::string want = Lower(WideToUtf8(file_name));
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string pid = e->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (Lower(ProcessFileName(pid)) == want) out.push_back(static_cast<uint32_t>(std::stoul(pid)));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
uint64_t TicksTo100ns(uint64_t ticks) {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  // With 100 ticks a second each tick is 100000 units of 100 ns, so 250 ticks give 25000000, or
  // 2.5 s.
  return ticks * (10000000ull / static_cast<uint64_t>(hz > 0 ? hz : 100));
}
}  // namespace

bool GetSystemTimes(SystemTimes* out) {
  std::ifstream in("/proc/stat");
  std::string cpu;
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  if (!(in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) || cpu != "cpu")
    return false;
  out->user = TicksTo100ns(user + nice);
  // Kernel time includes idle and iowait, as Windows GetSystemTimes counts it; user folds in nice
  // time.
  out->kernel = TicksTo100ns(system + idle + iowait + irq + softirq + steal);
  out->idle = TicksTo100ns(idle + iowait);
  return true;
}

bool GetProcessTimes(uint32_t pid, uint64_t* kernel, uint64_t* user) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  uint64_t utime = 0, stime = 0;
  // Counting starts at field 3 (the state) just after ')'; field 14 is utime and 15 is stime, both
  // in clock ticks.
  for (int i = 3; i <= 15; ++i) {
    if (!(rest >> field)) return false;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  *user = TicksTo100ns(utime);
  *kernel = TicksTo100ns(stime);
  return true;
}

uint64_t TickCount64() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  // CLOCK_BOOTTIME keeps counting through suspend, giving milliseconds since boot.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

namespace {
std::mutex g_regsvr_mu;
fs::path Regsvr32Log() { return platform::HostRoot(Machine::Current()) / "regsvr32.log"; }
}  // namespace

uint32_t Regsvr32(std::wstring_view dll_path, bool unregister) {
  const fs::path host = platform::ToHostPath(Machine::Current(), dll_path);
  std::error_code ec;
  // The file's existence is checked before taking the lock; only the log append is serialized.
  const bool exists = !host.empty() && fs::is_regular_file(host, ec);
  std::lock_guard lock(g_regsvr_mu);
  std::ofstream out(Regsvr32Log(), std::ios::app);
  out << (unregister ? "unregister " : "register ") << WideToUtf8(dll_path) << '\n';
  // Every call is logged whether or not the file exists; only the return value depends on it.
  return exists ? 0 : 3;
}

// Returns one "register <path>" or "unregister <path>" line per logged call, in the order they
// were written.
std::vector<std::string> Regsvr32Calls() {
  std::lock_guard lock(g_regsvr_mu);
  std::ifstream in(Regsvr32Log());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace platform
