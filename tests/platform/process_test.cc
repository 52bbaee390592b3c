#include "platform/process.h"
#include "platform/host_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/named_objects.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(ProcessFacts, IdsPathsAndCommandLine) {
  EXPECT_EQ(platform::CurrentProcessId(), static_cast<uint32_t>(getpid()));
  uint32_t other = 0;
  std::thread([&] { other = platform::CurrentThreadId(); }).join();
  EXPECT_NE(other, platform::CurrentThreadId());
  EXPECT_EQ(platform::ExecutableFileName(), L"platform_test");
  const std::wstring exe = platform::ExecutablePath();
  EXPECT_EQ(platform::ToHostPath(platform::Machine::Current(), exe), platform::ExecutableHostPath());
  // The command line starts with the executable's Windows path and splits back into argv.
  const auto args = platform::SplitCommandLine(platform::CommandLineW());
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args[0], exe);
}

TEST(ProcessFacts, ElevationCanBeOverridden) {
  platform::SetElevatedOverride(true);
  EXPECT_TRUE(platform::IsElevated());
  platform::SetElevatedOverride(false);
  EXPECT_FALSE(platform::IsElevated());
  platform::SetElevatedOverride(std::nullopt);
  EXPECT_EQ(platform::IsElevated(), geteuid() == 0);
}

}  // namespace

namespace {

// Another process's image by its id: a child's, ours, and none for a process that is gone.
TEST(ProcessFacts, ProcessImagePathNamesTheRunningImage) {
  EXPECT_EQ(platform::ProcessImagePath(platform::CurrentProcessId()), platform::ExecutablePath());
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  std::wstring image;
  for (int i = 0; i < 500 && !image.ends_with(L"\\sleep"); ++i) {
    ::usleep(10000);
    image = platform::ProcessImagePath(static_cast<uint32_t>(child));
  }
  EXPECT_EQ(image.rfind(L"Z:\\", 0), 0u);
  EXPECT_TRUE(image.ends_with(L"\\sleep")) << platform::WideToUtf8(image);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(platform::ProcessImagePath(static_cast<uint32_t>(child)), L"");
}

}  // namespace

namespace {

// What a started program holds, from its own /proc/self/fd: "fd target" lines, without the
// listing's own folder.
std::vector<std::string> HeldDescriptors(const std::string& listing) {
  std::vector<std::string> held;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    const size_t space = line.rfind(' ', arrow - 1);
    held.push_back(line.substr(space + 1, arrow - space - 1) + " " + target);
  }
  std::sort(held.begin(), held.end());
  return held;
}

// A started program gets its standard streams and nothing else, as CreateProcess without
// handle inheritance: not a file, a socket pair or a pipe this process opened without
// close-on-exec, whether its output is captured or not.
TEST(ChildProcesses, InheritOnlyTheirStandardStreams) {
  testing_support::TempDir dir;
  const int file = ::open("/dev/null", O_RDONLY);
  int pair[2] = {-1, -1}, pipe_fds[2] = {-1, -1};
  ASSERT_GE(file, 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::pipe(pipe_fds), 0);
  struct Case {
    const char* what;
    bool capture;
  };
  for (const Case& c : {Case{"output captured", true}, Case{"output to a file", false}}) {
    SCOPED_TRACE(c.what);
    const std::string out = (dir.path() / "fds.txt").string();
    platform::StartOptions options;
    options.capture_output = c.capture;
    const std::vector<std::string> argv =
        c.capture ? std::vector<std::string>{"/bin/ls", "-l", "/proc/self/fd"}
                  : std::vector<std::string>{"/bin/sh", "-c", "exec ls -l /proc/self/fd > '" + out + "'"};
    uint32_t error = 0;
    auto child = platform::ChildProcess::StartHost(argv, options, &error);
    ASSERT_TRUE(child) << error;
    ASSERT_EQ(child->Wait(60000), platform::ProcessWait::kExited);
    EXPECT_EQ(child->exit_code(), 0u);
    std::ifstream in(out);
    const auto held = HeldDescriptors(c.capture ? child->output() : std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_EQ(held.size(), 3u) << testing::PrintToString(held);
    for (int fd = 0; fd < 3; ++fd) EXPECT_TRUE(held[fd].starts_with(std::to_string(fd) + " ")) << held[fd];
    if (c.capture) {
      EXPECT_NE(held[1].find("pipe:"), std::string::npos) << held[1];
    }
  }
  for (int fd : {file, pair[0], pair[1], pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

}  // namespace

namespace {

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(e.path().filename()));
  // Without the listing's own descriptor, closed by now.
  std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });
  return fds;
}

// Descriptors the machine's facilities hold while they work (the registry's SQLite file
// and its journal files, a file handle, shared memory, a named mutex's lock) are all
// close-on-exec, so no program started in between can take them along.
TEST(ChildProcesses, TheMachinesOwnDescriptorsAreCloseOnExec) {
  const std::set<int> before = OpenDescriptors();
  testing_support::IsolatedMachine m;
  const uint8_t one[4] = {1, 0, 0, 0};
  ASSERT_EQ(m.registry().CreateKey(platform::reg::Hive::kCurrentUser, L"SOFTWARE\\Fd"), platform::reg::kSuccess);
  ASSERT_EQ(m.registry().SetValue(platform::reg::Hive::kCurrentUser, L"SOFTWARE\\Fd", L"v", platform::reg::kRegDword, one),
            platform::reg::kSuccess);
  std::filesystem::create_directories(m.WritableFolder("fd"));
  platform::files::File file;
  ASSERT_EQ(file.Open(L"C:\\fd\\f.txt", platform::files::File::Mode::kCreate), 0u);
  platform::kobj::SharedMemory shm;
  ASSERT_TRUE(shm.Open("Local\\fd_test_shm", 4096));
  platform::kobj::NamedMutex mutex;
  ASSERT_TRUE(mutex.Open("Local\\fd_test_mutex"));
  size_t checked = 0;
  for (const int fd : OpenDescriptors()) {
    if (before.count(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    ++checked;
    std::error_code ec;
    EXPECT_TRUE(flags & FD_CLOEXEC) << fd << " -> " << std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  }
  EXPECT_GE(checked, 3u);
}

}  // namespace

namespace {

// The bits of SIGTERM, SIGINT and SIGHUP, and of SIGUSR1, in a /proc status mask.
constexpr uint64_t Bit(int signal) { return uint64_t{1} << (signal - 1); }
constexpr uint64_t kStopBits = Bit(SIGTERM) | Bit(SIGINT) | Bit(SIGHUP);

// One "Sig...:" mask of a /proc/<pid>/status text; all ones when the line is missing.
uint64_t StatusMask(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1), nullptr, 16);
  return ~uint64_t{0};
}

struct InheritedStops {
  const char* what;
  bool blocked;                  // the starting thread blocks the three (and SIGUSR1)
  void (*disposition)(int);      // this process's action for the three
};

void Noted(int) {}

// A started program gets the stop signals as a program started afresh: default action, not
// blocked, whatever this process does with them (nohup, a handler, a parent or a thread
// that blocks them); a signal the starting thread blocks besides them stays blocked.
TEST(ChildProcesses, TakeTheStopSignalsAsAFreshProgramDoes) {
  for (const InheritedStops& c : {InheritedStops{"default", false, SIG_DFL}, InheritedStops{"ignored", false, SIG_IGN},
                                  InheritedStops{"caught", false, Noted}, InheritedStops{"blocked", true, SIG_DFL},
                                  InheritedStops{"ignored and blocked", true, SIG_IGN},
                                  InheritedStops{"caught and blocked", true, Noted}}) {
    SCOPED_TRACE(c.what);
    std::string status;
    uint32_t error = 0;
    // On a thread of its own: its mask is the starting thread's, and this thread's stays.
    std::thread starter([&] {
      struct sigaction previous[3];
      const int stops[3] = {SIGTERM, SIGINT, SIGHUP};
      for (int i = 0; i < 3; ++i) {
        struct sigaction action {};
        action.sa_handler = c.disposition;
        sigemptyset(&action.sa_mask);
        ::sigaction(stops[i], &action, &previous[i]);
      }
      if (c.blocked) {
        sigset_t set;
        sigemptyset(&set);
        for (int s : stops) sigaddset(&set, s);
        sigaddset(&set, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
      }
      platform::StartOptions options;
      options.capture_output = true;
      // Not a shell: dash clears its mask at start.
      auto child = platform::ChildProcess::StartHost({"/bin/cat", "/proc/self/status"}, options, &error);
      if (child && child->Wait(60000) == platform::ProcessWait::kExited) status = child->output();
      for (int i = 0; i < 3; ++i) ::sigaction(stops[i], &previous[i], nullptr);
    });
    starter.join();
    ASSERT_FALSE(status.empty()) << error;
    EXPECT_EQ(StatusMask(status, "SigBlk") & kStopBits, 0u) << status;
    EXPECT_EQ(StatusMask(status, "SigIgn") & kStopBits, 0u) << status;
    EXPECT_EQ(StatusMask(status, "SigCgt") & kStopBits, 0u) << status;
    EXPECT_EQ(StatusMask(status, "SigBlk") & Bit(SIGUSR1), c.blocked ? Bit(SIGUSR1) : 0u) << status;
  }
}

}  // namespace
