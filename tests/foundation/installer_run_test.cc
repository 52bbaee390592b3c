// Runs the real installer executable in a fresh machine root.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <fstream>
#include <regex>

#include "platform/machine.h"
#include "platform/named_objects.h"
#include "platform/registry.h"
#include "src/boot/startup.h"
#include "tests/support/installer_services.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace fs = std::filesystem;

namespace {

// Runs the built installer as a child whose VELMORO_MACHINE_ROOT is root, so its machine lives
// under that folder, and returns its exit code, 127 when execv fails, or -1 when the child did not
// exit normally.
int RunInstaller(const fs::path& root, std::vector<std::string> args) {
  testing_support::UseServiceStandIn();
  const std::string exe = (testing_support::BuildDir() / "VelmoroInstaller.exe").string();
  const pid_t pid = fork();
  if (pid == 0) {
    // Set only in the child, so the test process keeps its own environment.
    setenv("VELMORO_MACHINE_ROOT", root.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    // The pointers lead into args, which stay alive until execv replaces the process image.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // _exit skips the exit handlers and buffered output copied from the test process.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstallerRun, SilentRunLogsBetweenBannersAndAppends) {
  testing_support::TempDir dir;
  // "--mode 2" and "--mode=2" are both accepted; the log must show each run's arguments as given.
  ASSERT_EQ(RunInstaller(dir.path(), {"--mode", "2", "--disable-self-update=1", "--force-channel=2100"}), 0);
  ASSERT_EQ(RunInstaller(dir.path(), {"--mode=2", "--app-id", "a b"}), 0);

  platform::Machine m(dir.path());
  const fs::path log = platform::ToHostPath(m, m.TempPath() + L"Obrisk\\Velmoro\\velmoro_install.log");
  const std::string text = testing_support::ReadFile(log);
  const std::string time = R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";
  // One run's block: two blank lines, a rule of 65 '=', the start banner, the Initialize line
  // whose quoted program path is followed by the captured arguments, any lines taken lazily, then
  // the end banner and rule.
  const std::regex run(R"(\n\n={65}\n)" + time + R"( log start\n)" + time +
                       R"(\[\d+\.\d+\]\[Initialize\]: \[cmd\]: "[^"]*VelmoroInstaller\.exe" ([^\n]*)\n(?:[^\n]*\n)*?)" +
                       time + R"( log end\n={65}\n)");
  std::vector<std::string> command_lines;
  for (std::sregex_iterator it(text.begin(), text.end(), run), end; it != end; ++it) command_lines.push_back((*it)[1]);
  // The argument holding a space is logged with quotes around it, so the logged line splits back
  // into the same arguments.
  EXPECT_EQ(command_lines, (std::vector<std::string>{"--mode 2 --disable-self-update=1 --force-channel=2100",
                                                     "--mode=2 --app-id \"a b\""}))
      << text;
  // The first run logs the default channel 2000 being forced to 2100.
  EXPECT_NE(text.find("[ForceChannel][Origin]:2000 [Force]: 2100"), std::string::npos);

  // A new install records its channel (low 32 bits) in HKLM; the second run wrote the default.
  platform::reg::Value v;
  ASSERT_EQ(m.registry().QueryValue(platform::reg::Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"ChannelId", &v),
            platform::reg::kSuccess);
  EXPECT_EQ(v.type, platform::reg::kRegQword);
  EXPECT_EQ(v.data, platform::reg::QwordData(2000));
  ASSERT_EQ(m.registry().QueryValue(platform::reg::Hive::kCurrentUser, L"SOFTWARE\\Obrisk\\Velmoro\\Env", L"svid", &v),
            platform::reg::kSuccess);
  EXPECT_EQ(v.data.size(), 66u);  // 32 characters and a NUL, UTF-16LE
}

}  // namespace

namespace {

// Runs the velmoro-reg tool on root through the shell, with stderr merged into stdout, and returns
// everything it printed, or an empty string when popen fails; args are pasted in unchanged, so
// callers single-quote keys holding backslashes or spaces.
std::string RunReg(const fs::path& root, const std::string& args) {
  const std::string cmd = (testing_support::BuildDir() / "velmoro-reg").string() + " --root '" + root.string() + "' " + args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

TEST(RegTool, AddQueryDeleteLikeRegExe) {
  testing_support::TempDir dir;
  platform::Machine{dir.path()};  // the tool works on a machine root a run made
  EXPECT_NE(RunReg(dir.path(), "add 'HKCU\\Software\\T' /v Count /t REG_QWORD /d 5 /f").find("successfully"), std::string::npos);
  RunReg(dir.path(), "add 'HKCU\\Software\\T\\Sub' /v Name /d 'a b' /f");
  // The hive name is matched in any case, and /s lists the subkey under its parent, each value on
  // a four-space indented line.
  const std::string q = RunReg(dir.path(), "query 'hkcu\\Software\\T' /s");
  EXPECT_NE(q.find("HKEY_CURRENT_USER\\Software\\T\n    Count    REG_QWORD    0x5\n"), std::string::npos) << q;
  EXPECT_NE(q.find("HKEY_CURRENT_USER\\Software\\T\\Sub\n    Name    REG_SZ    a b\n"), std::string::npos) << q;
  // Data that is not a number for REG_DWORD is refused.
  EXPECT_NE(RunReg(dir.path(), "add 'HKCU\\Software\\T' /v Bad /t REG_DWORD /d x").find("ERROR"), std::string::npos);
  RunReg(dir.path(), "delete 'HKCU\\Software\\T' /f");
  // Deleting the key with /f removes its subkey too, so querying it fails.
  EXPECT_NE(RunReg(dir.path(), "query 'HKCU\\Software\\T'").find("ERROR"), std::string::npos);
}

TEST(InstallerRun, InstallResourcesInUseByAnotherInstallerAreKept) {
  testing_support::TempDir dir;
  // A first run seeds the machine and its folders.
  ASSERT_EQ(RunInstaller(dir.path(), {"--mode=2", "--disable-self-update=1"}), 0);
  platform::Machine m(dir.path());
  const fs::path resources = platform::ToHostPath(m, m.TempPath() + L"Obrisk\\Velmoro\\install-resources");
  // The folder is made in case the first run left none.
  fs::create_directories(resources);
  const fs::path library = resources / "7z.dll";

  // Another installer runs and uses the folder (a forked process marking it as used).
  int ready[2];
  // The child writes one byte once it holds the mark; reading it first keeps the installer from
  // starting before the folder is marked as used.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    // Named objects are per machine root, as the installer's are.
    ::setenv("VELMORO_MACHINE_ROOT", dir.path().c_str(), 1);
    platform::kobj::SetNamespaceTagForTesting("");
    platform::kobj::PresenceObject in_use;
    bool existed = false;
    // 'y' only when Hold succeeded.
    const char r = in_use.Hold(kInstallResourcesInUse, &existed) ? 'y' : 'n';
    (void)!::write(ready[1], &r, 1);
    while (true) ::pause();
  }
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ASSERT_EQ(r, 'y');
  // Written only after the mark exists, so a run that removed it would be ignoring the mark.
  std::ofstream(library) << "in use";
  EXPECT_EQ(RunInstaller(dir.path(), {"--mode=2", "--disable-self-update=1"}), 0);
  EXPECT_EQ(testing_support::ReadFile(library), "in use");

  // Once it has gone, the next installer empties what it left.
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(RunInstaller(dir.path(), {"--mode=2", "--disable-self-update=1"}), 0);
  EXPECT_FALSE(fs::exists(library));
}

}  // namespace
