// Real installer processes in one machine root: a second installer gives way to the first
// while the first lives, and not after it was killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/named_objects.h"
#include "tests/support/installer_services.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

pid_t Spawn(const fs::path& root, std::vector<std::string> args) {
  testing_support::UseServiceStandIn();
  const std::string exe = (testing_support::BuildDir() / "VelmoroInstaller.exe").string();
  args.insert(args.begin(), "--disable-self-update=1");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VELMORO_MACHINE_ROOT", root.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunInstaller(const fs::path& root, std::vector<std::string> args) {
  const pid_t pid = Spawn(root, std::move(args));
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) ADD_FAILURE() << "installer ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A frozen installer may have been caught inside a lock it shares with the others (a
// message channel's mutex), which no check from outside can see. Then the installer run
// beside it cannot end: the frozen one is killed (its robust locks are recovered), and
// the scenario is replayed in a fresh root.
struct FrozenInsideALock {};

int RunBeside(pid_t frozen, const fs::path& root, std::vector<std::string> args) {
  const pid_t pid = Spawn(root, std::move(args));
  int status = 0;
  for (int tick = 0; tick < 600; ++tick) {  // a minute, far beyond a normal run
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (!WIFEXITED(status)) ADD_FAILURE() << "installer ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::usleep(100 * 1000);
  }
  ::kill(frozen, SIGKILL);
  ::waitpid(frozen, &status, 0);
  ::waitpid(pid, &status, 0);
  throw FrozenInsideALock{};
}

// Whether some process holds the presence object `name` of the machine at `root`. Object
// names are per machine root: look with that root's namespace, then return to our own.
bool HeldIn(const fs::path& root, const std::string& name) {
  const char* own = std::getenv("VELMORO_MACHINE_ROOT");
  const std::string saved = own ? own : "";
  ::setenv("VELMORO_MACHINE_ROOT", root.c_str(), 1);
  platform::kobj::SetNamespaceTagForTesting("");
  const bool held = platform::kobj::PresenceObject::Exists(name);
  if (own) {
    ::setenv("VELMORO_MACHINE_ROOT", saved.c_str(), 1);
  } else {
    ::unsetenv("VELMORO_MACHINE_ROOT");
  }
  platform::kobj::SetNamespaceTagForTesting("");
  return held;
}

// A process frozen while it holds a write lock (a registry transaction, an object's creation
// gate, the machine root's lock) would stall everyone else: only a process holding read
// locks alone may stay frozen.
bool HoldsNoWriteLock(pid_t pid) {
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fdinfo";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("lock:") && line.find(" WRITE ") != std::string::npos) return false;
  }
  return !ec;
}

// Starts an installer and freezes it (SIGSTOP) once it holds `mutex`, so it stays "running"
// for as long as the test needs. A run that ends before it can be frozen is started again.
pid_t StartHolding(const fs::path& root, const std::vector<std::string>& args, const std::string& mutex) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const pid_t pid = Spawn(root, args);
    while (true) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // finished too soon
      if (!HeldIn(root, mutex)) continue;
      ::kill(pid, SIGSTOP);
      if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) break;
      if (HoldsNoWriteLock(pid)) return pid;
      ::kill(pid, SIGCONT);
      ::usleep(500);
    }
  }
  return -1;
}

void Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  Reap(pid);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SingleInstance : public ::testing::Test {
 protected:
  // A second installer's box waits for its user: the script confirms it.
  void SetUp() override {
    std::ofstream(script_.path() / "confirm.jsonl") << (
                               "{\"op\":\"wait\",\"window\":\"velmoro_install_messagebox\"}\n"
                               "{\"op\":\"click\",\"window\":\"velmoro_install_messagebox\",\"control\":\"confirm_btn\"}\n");
    ::setenv("VELMORO_UI_SCRIPT", (script_.path() / "confirm.jsonl").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VELMORO_UI_SCRIPT"); }
  testing_support::TempDir script_;

  // Runs `scenario` in a fresh machine root, again when a frozen installer blocked it.
  template <typename F>
  void Replay(F scenario) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      dir_ = std::make_unique<testing_support::TempDir>();
      try {
        scenario(dir_->path());
        return;
      } catch (const FrozenInsideALock&) {
      }
    }
    FAIL() << "every attempt froze an installer inside a shared lock";
  }

  std::string Log() const {
    fs::path log;
    for (const auto& e : fs::recursive_directory_iterator(dir_->path()))
      if (e.path().filename() == "velmoro_install.log") log = e.path();
    return testing_support::ReadFile(log);
  }
  // Error events with code 101 (the refusal's box reports 101 on its page events too).
  size_t Refusals() const {
    size_t n = 0;
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);)
      n += line.find("report pexo_error: ") != std::string::npos && line.find("\"error_code\":\"101\"") != std::string::npos;
    return n;
  }
  size_t Boxes() const { return Count(Log(), "message box quit_install_card"); }
  size_t Runs() const { return Count(Log(), "]: NotifyStart"); }

  std::unique_ptr<testing_support::TempDir> dir_;
};

TEST_F(SingleInstance, SecondInstallerGivesWayUntilTheFirstIsKilled) {
  Replay([&](const fs::path& root) {
    const pid_t first = StartHolding(root, {"--force-channel=2100"}, "Global\\VelmoroInstaller.exe");
    ASSERT_GT(first, 0);
    const size_t runs = Runs();

    // A second full installer (another channel, too) shows the box, reports 101, exits 0.
    EXPECT_EQ(RunBeside(first, root, {"--force-channel=2200"}), 0);
    EXPECT_EQ(Refusals(), 1u) << Log();
    EXPECT_EQ(Boxes(), 1u);
    // The notice's box is a quit card opened from no card.
    size_t notices = 0;
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);) {
      notices += line.find("report pexo_imp: ") != std::string::npos &&
                 line.find("\"card_id\":\"quit_install_card\"") != std::string::npos &&
                 line.find("\"source_card_id\":\"none_card\"") != std::string::npos &&
                 line.find("\"error_code\":\"101\"") != std::string::npos &&
                 line.find("\"page_id\":\"popup_install\"") != std::string::npos;
    }
    EXPECT_EQ(notices, 3u) << Log();  // close, confirm and cancel buttons
    // A silent one shows no box.
    EXPECT_EQ(RunBeside(first, root, {"--mode=2"}), 0);
    EXPECT_EQ(Refusals(), 2u);
    EXPECT_EQ(Boxes(), 1u);
    EXPECT_EQ(Runs(), runs);

    Kill(first);
    EXPECT_FALSE(HeldIn(root, "Global\\VelmoroInstaller.exe"));
    EXPECT_EQ(RunInstaller(root, {"--mode=2"}), 0);
    EXPECT_EQ(Refusals(), 2u);
    EXPECT_EQ(Runs(), runs + 1);
  });
}

TEST_F(SingleInstance, DownloadOnlyInstallersAreKeptApartByChannel) {
  Replay([&](const fs::path& root) {
    // Installers run elevated here (as root), so the download-only mutex is global.
    const pid_t first = StartHolding(root, {"--mode=2", "--install-action=1", "--force-channel=1234"},
                                     "Global\\VelmoroInstaller.exe-1234");
    ASSERT_GT(first, 0);
    const size_t runs = Runs();
    EXPECT_EQ(RunBeside(first, root, {"--mode=2", "--install-action=1", "--force-channel=1235"}), 0);
    EXPECT_EQ(Refusals(), 0u);
    EXPECT_EQ(Runs(), runs + 1);
    // A full installer uses its own mutex.
    EXPECT_EQ(RunBeside(first, root, {"--mode=2", "--force-channel=1234"}), 0);
    EXPECT_EQ(Refusals(), 0u);
    EXPECT_EQ(RunBeside(first, root, {"--mode=2", "--install-action=1", "--force-channel=1234"}), 0);
    EXPECT_EQ(Refusals(), 1u);
    EXPECT_EQ(Runs(), runs + 2);
    Kill(first);
  });
}

}  // namespace
