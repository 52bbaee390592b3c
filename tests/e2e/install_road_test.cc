// Whole runs of the real installer executable as a user meets them, each in a fresh
// machine root against the service stand-in on loopback, with 7z archives made here by
// the 7z tool: a component type the build does not know, a stop while the update service
// fails, a cached component list the service no longer announces, a second installer
// refused while the first runs, a failed run over an earlier installation, the links after
// a failed run, and machine roots that cannot hold a machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "ipc/ipc.h"
#include "platform/machine.h"
#include "platform/named_objects.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/child_wait.h"
#include "tests/support/service_process.h"
#include "tests/support/installer_root.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_listing.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::reg::Hive;
using testing_support::Listing;
using testing_support::ListingDifference;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr char kVersion[] = "5.2.0.1";
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Obrisk\\Velmoro";
constexpr char kUpdatePath[] = "/v3/zozode_client_update";

constexpr auto& Quote = testing_support::ShellQuote;

// What an outside tool prints for `command` (stdout only).
constexpr auto& Output = testing_support::CommandOutput;

// Bounds a hang only: a loaded machine takes tens of seconds to reach a setup.
bool WaitForFile(const fs::path& file) {
  for (int i = 0; i < 6000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(file);
}

std::string Md5Of(const fs::path& file) { return Output("md5sum " + Quote(file.string())).substr(0, 32); }

void Pack(const fs::path& src, const fs::path& archive) {
  fs::create_directories(archive.parent_path());
  fs::remove(archive);
  const std::string cmd = "cd " + Quote(src.string()) + " && 7z a -bd -y -mx=1 " + Quote(archive.string()) + " . >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class InstallRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<testing_support::ServiceProcess>(
        testing_support::ServiceOptions{.files = work_.path() / "files"});
    Publish();
  }

  // The main package: the files the install stage waits for, and a setup program that
  // copies the programs into the versioned folder and records the version as the real one
  // does, then ends with `setup_exit`. `seed` changes the payload (and so the MD5).
  json MainPackage(int seed = 7, int setup_exit = 0, const std::string& before_exit = "", int small_files = 0) {
    const fs::path src = work_.path() / "main";
    fs::remove_all(src);
    // Many small files make an unpack that takes its time item by item.
    for (int i = 0; i < small_files; ++i)
      WriteFile(src / "resources" / "many" / (std::to_string(i / 1000)) / (std::to_string(i) + ".txt"),
                std::to_string(i) + "\n");
    const fs::path app = root_.path() / "drive_c" / "Program Files" / "Obrisk" / "Velmoro" / "Application";
    WriteFile(src / "VelmoroLauncher.exe", "launcher\n");
    WriteFile(src / "Uninstall.exe", "uninstaller\n");
    WriteFile(src / "resources" / "icon" / "apk.ico", std::string(766, '\x02'));
    WriteFile(src / "Velmoro.exe", "runtime\n");
    std::string payload(20000, '\0');
    std::mt19937 random(seed);
    for (char& c : payload) c = static_cast<char>(random());
    WriteFile(src / "resources" / "payload.bin", payload);
    WriteFile(src / "VelmoroStore.exe", "#!/bin/sh\nexit 0\n", true);
    const std::string reg = (testing_support::BuildDir() / "velmoro-reg").string();
    WriteFile(src / "Setup.exe",
              "#!/bin/sh\nhere=$(cd \"$(dirname \"$0\")\" && pwd)\nroot=" + Quote(app.string()) + "\nmkdir -p \"$root/" +
                  kVersion + "\" || exit 11\ncp \"$here/VelmoroStore.exe\" \"$here/Velmoro.exe\" \"$root/" + kVersion +
                  "/\" || exit 12\n" + Quote(reg) + " --root " + Quote(root_.path().string()) +
                  " add 'HKLM\\SOFTWARE\\Obrisk\\Velmoro\\Velmoro' /v Version /d " + kVersion +
                  " /f >/dev/null || exit 13\n" + before_exit + "exit " + std::to_string(setup_exit) + "\n",
              true);
    return Component("Velmoro", 1, src);
  }
  // A component whose setup program only leaves a mark in its own folder.
  json ExtraPackage(const std::string& name, int type) {
    const fs::path src = work_.path() / name;
    fs::remove_all(src);
    WriteFile(src / "Setup.exe", "#!/bin/sh\n: > \"$(dirname \"$0\")/setup_ran\"\n", true);
    return Component(name, type, src);
  }
  json Component(const std::string& name, int type, const fs::path& src) {
    const fs::path archive = work_.path() / "files" / (name + ".7z");
    Pack(src, archive);
    return json{{"size", fs::file_size(archive)}, {"type", type},
                {"name", name},                    {"url", service_->BaseUrl() + "/files/" + name + ".7z"},
                {"md5", Md5Of(archive)},           {"version", kVersion}};
  }
  void Announce(const json& components, const std::string& version = kVersion) {
    service_->SetRoute(kUpdatePath, 200,
                       json{{"code", 0}, {"data", {{"version", version}, {"components", components}}}}.dump());
  }
  void Publish(int seed = 7) { Announce(json::array({MainPackage(seed)})); }

  // Starts the installer in this test's root; its stderr goes to stderr_. `prefix` runs it
  // through another program that ends by exec'ing it.
  pid_t Start(std::vector<std::string> args, std::vector<std::string> prefix = {},
              std::optional<fs::path> root = std::nullopt) {
    const std::string exe = installer_.string();
    std::vector<std::string> all = prefix;
    all.push_back(exe);
    all.insert(all.end(), args.begin(), args.end());
    const fs::path machine = root.value_or(root_.path());
    // Blocked before the fork: a signal sent the moment it returns waits in the child.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
    if (launch_.blocked) ::pthread_sigmask(SIG_BLOCK, &stops, &before);
    const pid_t pid = ::fork();
    if (launch_.blocked && pid != 0) ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid == 0) {
      if (launch_.hup_ignored) ::signal(SIGHUP, SIG_IGN);
      ::setenv("VELMORO_MACHINE_ROOT", machine.c_str(), 1);
      ::setenv("VELMORO_SERVICE_HOST", service_->BaseUrl().c_str(), 1);
      for (const auto& [name, value] : extra_env_) ::setenv(name.c_str(), value.c_str(), 1);
      std::FILE* err = std::fopen(stderr_.c_str(), "w");
      if (!err || ::dup2(::fileno(err), 2) < 0) ::_exit(126);
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits at most `bound` for the run; one still going then is killed, so that a run that
  // never hears its stop fails the test at the bound: nullopt then.
  static std::optional<int> WaitWithin(pid_t pid, std::chrono::seconds bound) {
    return testing_support::WaitExitWithin(pid, bound);
  }
  // velmoro-reg over this test's machine, as a setup's shell line or another program runs it.
  std::string RegTool() const {
    return Quote((testing_support::BuildDir() / "velmoro-reg").string()) + " --root " + Quote(root_.path().string());
  }
  // Starts a silent run and kills it -9 once its setup has written `started`: the run's pid,
  // or -1 (a failure added) when the setup never started.
  pid_t KillOnceTheSetupStarted(const fs::path& started) {
    const pid_t installer = Start({"--mode=2", "--disable-self-update=1"});
    if (!WaitForFile(started)) {
      ADD_FAILURE() << "the setup never started\n" << Log();
      ::kill(installer, SIGKILL);
      Wait(installer);
      return -1;
    }
    EXPECT_EQ(::kill(installer, SIGKILL), 0);
    EXPECT_EQ(Wait(installer), 128 + SIGKILL);
    return installer;
  }
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--mode=2", "--disable-self-update=1"});
    return Wait(Start(args));
  }
  // An SDK client process in the installer's machine and object namespace sends 50002.
  int SendCommand(const json& data) {
    const pid_t client = ::fork();
    if (client == 0) {
      ::setenv("VELMORO_MACHINE_ROOT", root_.path().c_str(), 1);
      platform::kobj::SetNamespaceTagForTesting("");
      for (int i = 0; i < 100; ++i) {
        auto packet = std::make_shared<ipc::IpcPacket>(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgInstallCtrl, data, false);
        if (ipc::Send(packet, platform::IsElevated())) ::_exit(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::_exit(1);
    }
    return Wait(client);
  }
  bool WaitForRequest(const std::string& path) {
    for (int i = 0; i < 1500; ++i) {
      if (!service_->RequestsTo(path).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string Log() { return testing_support::InstallerLog(root_.path()); }
  fs::path Host(const std::wstring& path) { return testing_support::HostPath(root_.path(), path); }
  fs::path KnownFolder(platform::KnownFolder f) { return testing_support::KnownFolderHost(root_.path(), f); }
  static size_t Links(const fs::path& folder) { return testing_support::CountLinks(folder); }

  std::optional<platform::reg::Value> RegValue(Hive hive, const std::wstring& key, const std::wstring& name) {
    platform::Machine m(root_.path());
    platform::reg::Value v;
    if (m.registry().QueryValue(hive, key, name, &v) != platform::reg::kSuccess) return std::nullopt;
    return v;
  }
  std::optional<std::wstring> RegString(Hive hive, const std::wstring& key, const std::wstring& name) {
    const auto v = RegValue(hive, key, name);
    if (!v || v->type != platform::reg::kRegSz || v->data.size() < 2) return std::nullopt;
    std::wstring out;
    for (size_t i = 0; i + 1 < v->data.size(); i += 2)
      out.push_back(static_cast<wchar_t>(v->data[i] | (v->data[i + 1] << 8)));
    while (!out.empty() && out.back() == L'\0') out.pop_back();
    return out;
  }
  std::optional<uint64_t> RegQword(Hive hive, const std::wstring& key, const std::wstring& name) {
    const auto v = RegValue(hive, key, name);
    if (!v || v->type != platform::reg::kRegQword || v->data.size() != 8) return std::nullopt;
    uint64_t out = 0;
    for (int i = 7; i >= 0; --i) out = (out << 8) | v->data[i];
    return out;
  }
  void SetString(Hive hive, const std::wstring& key, const std::wstring& name, const std::wstring& value) {
    platform::Machine m(root_.path());
    ASSERT_EQ(m.registry().CreateKey(hive, key), platform::reg::kSuccess);
    ASSERT_EQ(m.registry().SetValue(hive, key, name, platform::reg::kRegSz, platform::reg::SzData(value)),
              platform::reg::kSuccess);
  }
  fs::path ComponentFolder(const std::string& name) {
    return root_.path() / "drive_c" / "VelmoroData" / "Component" / name;
  }
  void ExpectInstalled() {
    EXPECT_EQ(RegString(Hive::kLocalMachine, kProductKey, L"Version"), L"5.2.0.1");
    EXPECT_EQ(RegString(Hive::kLocalMachine, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmoro",
                        L"DisplayVersion"),
              L"5.2.0.1");
    EXPECT_EQ(ReadFile(Host(L"C:\\Program Files\\Obrisk\\Velmoro\\Application\\5.2.0.1\\Velmoro.exe")), "runtime\n");
  }

  testing_support::TempDir root_, work_;
  fs::path installer_ = testing_support::BuildDir() / "VelmoroInstaller.exe";
  fs::path stderr_ = work_.path() / "stderr.txt";
  std::vector<std::pair<std::string, std::string>> extra_env_;
  // What the installer inherits of the stop signals from its parent.
  struct Launch {
    bool blocked = false;      // SIGTERM, SIGINT and SIGHUP blocked
    bool hup_ignored = false;  // SIGHUP ignored, as under nohup
  } launch_;
  std::unique_ptr<testing_support::ServiceProcess> service_;
};

// ---- a component type this build does not know ----

class UnknownTypeTest : public InstallRoadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnknownTypeTest, TheFilterDecidesAndTheTypeIsLoggedOnce) {
  const bool full = GetParam();
  Announce(json::array({MainPackage(), ExtraPackage("Nova", 9)}));
  std::vector<std::string> args;
  if (full) args.push_back("--full-install=1");
  ASSERT_EQ(Run(args), 0) << Log();
  const std::string log = Log();
  const std::string line = std::string("component Nova has unknown type 9, ") + (full ? "kept by full install" : "left out");
  EXPECT_EQ(Count(log, line), 1u) << log;
  EXPECT_EQ(Count(log, "has unknown type"), 1u) << log;
  ExpectInstalled();
  // Left out: never fetched. Kept: fetched, unpacked into its own folder and set up.
  EXPECT_EQ(service_->RequestsTo("/files/Nova.7z").empty(), !full);
  EXPECT_EQ(fs::exists(ComponentFolder("Nova") / "setup_ran"), full) << log;
}

INSTANTIATE_TEST_SUITE_P(FullInstall, UnknownTypeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Kept" : "LeftOut");
                         });

// ---- a stop while the update service fails ----

TEST_F(InstallRoadTest, AStopWhileTheUpdateServiceFailsEndsWith102AndRollsBack) {
  service_->SetRoute(kUpdatePath, 500, "down");
  const pid_t installer = Start({"--mode=2", "--disable-self-update=1", "--from-source={\"channel_id\":2100}"});
  ASSERT_TRUE(WaitForRequest(kUpdatePath)) << Log();
  EXPECT_EQ(SendCommand(json{{"code", 2}}), 0);
  EXPECT_EQ(Wait(installer), 102) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("[user-ctrl] stop"), std::string::npos) << log;
  // The run reached its end within the front-end's wait: nothing was left running.
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
  EXPECT_EQ(log.find("install_task exit, error_code"), std::string::npos) << log;
  EXPECT_NE(log.find("NotifyCancel"), std::string::npos) << log;
  // The rollback: what this first install wrote is gone.
  EXPECT_FALSE(RegQword(Hive::kLocalMachine, kProductKey, L"ChannelId").has_value());
  EXPECT_FALSE(RegString(Hive::kLocalMachine, kProductKey, L"InstallSource").has_value());
}

// ---- a cached component list the service no longer announces ----

TEST_F(InstallRoadTest, ACachedListTheServiceNoLongerAnnouncesIsReplaced) {
  // A download-only run leaves the channel's list in the OEM table.
  ASSERT_EQ(Run({"--sdk-product=partner", "--install-action=1"}), 0) << Log();
  const fs::path table = KnownFolder(platform::KnownFolder::kRoamingAppData) / "Obrisk" / "Velmoro" / "db" / "OTable.db";
  const std::string query =
      "sqlite3 " + Quote(table.string()) + " \"SELECT value FROM configs WHERE key LIKE 'oem.channel.client_update_info.%'\"";
  const std::string old_md5 = Md5Of(work_.path() / "files" / "Velmoro.7z");
  ASSERT_NE(Output(query).find(old_md5), std::string::npos) << Output(query);

  // A newer main package is published before the install run.
  Publish(8);
  const std::string new_md5 = Md5Of(work_.path() / "files" / "Velmoro.7z");
  ASSERT_NE(new_md5, old_md5);
  const size_t before = Log().size();
  ASSERT_EQ(Run({"--sdk-product=partner"}), 0) << Log().substr(before);
  const std::string run = Log().substr(before);
  EXPECT_EQ(Count(run, "is out of date"), 1u) << run;
  ExpectInstalled();
  EXPECT_EQ(Md5Of(root_.path() / "drive_c" / "VelmoroData" / "Component" / "Velmoro.7z"), new_md5);
  // The table holds the service's current list, not the stale one.
  const std::string row = Output(query);
  EXPECT_NE(row.find(new_md5), std::string::npos) << row;
  EXPECT_EQ(row.find(old_md5), std::string::npos) << row;
}

// ---- a second installer refused while the first runs ----

TEST_F(InstallRoadTest, ARefusedSecondInstallerLeavesTheChannelAlone) {
  const std::string first_source = R"({"channel_id":2100})";
  // The first run stays in its download until it is stopped.
  service_->SetFault("/files/Velmoro.7z", "stall:100");
  const pid_t first = Start({"--mode=2", "--disable-self-update=1", "--from-source=" + first_source});
  ASSERT_TRUE(WaitForRequest("/files/Velmoro.7z")) << Log();
  ASSERT_EQ(RegQword(Hive::kLocalMachine, kProductKey, L"ChannelId"), 2100u);

  const size_t before = Log().size();
  EXPECT_EQ(Wait(Start({"--mode=2", "--disable-self-update=1", R"(--from-source={"channel_id":2200})"})), 0);
  const std::string second = Log().substr(before);
  // Refused: it never started a run, and the first one's channel and source stand.
  EXPECT_EQ(second.find("NotifyStart"), std::string::npos) << second;
  EXPECT_EQ(second.find("set channel id: 2200"), std::string::npos) << second;
  EXPECT_EQ(RegQword(Hive::kLocalMachine, kProductKey, L"ChannelId"), 2100u) << second;
  EXPECT_EQ(RegString(Hive::kLocalMachine, kProductKey, L"InstallSource"),
            std::wstring(first_source.begin(), first_source.end()));

  EXPECT_EQ(SendCommand(json{{"code", 2}}), 0);
  EXPECT_EQ(Wait(first), 102) << Log();
}

// ---- the refused second installer's box and the stop signals ----

struct RefusedBoxCase {
  const char* name;
  int signal;        // 0: the box's button is clicked
  bool hup_ignored;  // started under nohup
  int code;
  // The signal lands after start-up's last look and before the box is put under the
  // watcher (the installer's test hook raises it there), not once the box is up.
  bool before_the_box = false;
};

class RefusedBoxTest : public InstallRoadTest, public ::testing::WithParamInterface<RefusedBoxCase> {
 protected:
  // Processes other than `except` that live in this test's machine (they inherited its root).
  std::vector<pid_t> ProcessesOfTheMachine(pid_t except) {
    const std::string mark = "VELMORO_MACHINE_ROOT=" + root_.path().string();
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (pid == except || pid == ::getpid()) continue;
      std::ifstream in(entry.path() / "environ", std::ios::binary);
      const std::string env{std::istreambuf_iterator<char>(in), {}};
      for (size_t at = 0; at < env.size();) {
        const size_t end = std::min(env.find('\0', at), env.size());
        if (env.compare(at, end - at, mark) == 0) found.push_back(pid);
        at = end + 1;
      }
    }
    return found;
  }
};

// The box waits for a click that may never come: a stop signal ends it as it ends every
// window, with the stop's code, and the first installer runs on untouched.
TEST_P(RefusedBoxTest, TheBoxEndsOnAStopSignalAsEveryWindowDoes) {
  const RefusedBoxCase& c = GetParam();
  service_->SetFault("/files/Velmoro.7z", "stall:100");
  const pid_t first = Start({"--mode=2", "--disable-self-update=1", R"(--from-source={"channel_id":2100})"});
  ASSERT_TRUE(WaitForRequest("/files/Velmoro.7z")) << Log();

  // The script only tells the test that the box is up; nobody clicks it unless the case does.
  const fs::path up = work_.path() / "box_up.png";
  const fs::path script = work_.path() / "box.script";
  {
    std::ofstream out(script);
    out << R"({"op":"wait","window":"velmoro_install_messagebox"})" "\n"
        << R"({"op":"snapshot","window":"velmoro_install_messagebox","path":")" << up.string() << "\"}\n";
    if (c.signal == 0)
      out << R"({"op":"click","window":"velmoro_install_messagebox","control":"confirm_btn"})" "\n";
  }
  extra_env_ = {{"VELMORO_UI_HEADLESS", "1"}, {"VELMORO_UI_SCRIPT", script.string()}};
  if (c.before_the_box) extra_env_.emplace_back("VELMORO_TEST_SIGNAL_BEFORE_BOX", std::to_string(c.signal));
  const size_t before = Log().size();
  std::vector<std::string> prefix;
  if (c.hup_ignored) prefix.push_back("nohup");
  const pid_t second = Start({"--disable-self-update=1", R"(--from-source={"channel_id":2200})"}, prefix);
  if (c.signal != 0 && !c.before_the_box) {
    if (!WaitForFile(up)) {
      ::kill(second, SIGKILL);
      Wait(second);
      FAIL() << "the box never came up\n" << Log().substr(before);
    }
    ASSERT_EQ(::kill(second, c.signal), 0);
  }
  const auto signalled = std::chrono::steady_clock::now();
  // Hang bounds: a box deaf to the signal waits for its click for ever and never ends its
  // log. The exit after the log's end gets longer: on a loaded machine a sanitized
  // process takes tens of seconds over it.
  bool log_ended = false;
  for (int i = 0; i < 800 && !log_ended; ++i) {
    log_ended = Log().find("log end", before) != std::string::npos;
    if (!log_ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  const std::optional<int> ended = WaitWithin(second, std::chrono::seconds(log_ended ? 120 : 1));
  ASSERT_TRUE(log_ended) << "the refused installer's run had not ended 40 s after the signal: its box did not hear it\n"
                         << Log().substr(before);
  ASSERT_TRUE(ended) << "the refused installer's process outlived its run by 120 s\n" << Log().substr(before);
  std::printf("[refused box] %s: the run ended %.2f s after the %s\n", c.name, seconds, c.signal ? "signal" : "start");
  const std::string log = Log().substr(before);
  EXPECT_EQ(*ended, c.code) << log;
  // A signal that came before the box keeps it from showing: nobody would ever close it.
  EXPECT_EQ(Count(log, "message box quit_install_card"), c.before_the_box ? 0u : 1u) << log;
  if (c.before_the_box) {
    EXPECT_FALSE(fs::exists(up)) << "the box came up";
  }
  EXPECT_EQ(Count(log, "[signal] " + std::to_string(c.signal) + " received, stopping the run"), c.signal ? 1u : 0u)
      << log;
  EXPECT_EQ(log.find("NotifyStart"), std::string::npos) << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  // Nothing of the refused installer is left; the first one's channel and run stand.
  for (int i = 0; i < 100 && !ProcessesOfTheMachine(first).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ProcessesOfTheMachine(first).empty()) << "left running: " << ProcessesOfTheMachine(first).front();
  EXPECT_EQ(RegQword(Hive::kLocalMachine, kProductKey, L"ChannelId"), 2100u) << log;
  EXPECT_EQ(::kill(first, 0), 0) << "the first installer ended";

  EXPECT_EQ(SendCommand(json{{"code", 2}}), 0);
  EXPECT_EQ(Wait(first), 102) << Log();
}

// The installer stops on all three signals from its first lines, whatever it inherited
// (its run under nohup included), and its box does the same.
INSTANTIATE_TEST_SUITE_P(
    Ends, RefusedBoxTest,
    ::testing::Values(RefusedBoxCase{"Clicked", 0, false, 0}, RefusedBoxCase{"Term", SIGTERM, false, 102},
                      RefusedBoxCase{"Int", SIGINT, false, 102}, RefusedBoxCase{"Hup", SIGHUP, false, 102},
                      RefusedBoxCase{"HupUnderNohup", SIGHUP, true, 102},
                      RefusedBoxCase{"TermBeforeTheBoxIsWatched", SIGTERM, false, 102, true},
                      RefusedBoxCase{"HupBeforeTheBoxIsWatched", SIGHUP, false, 102, true}),
    [](const ::testing::TestParamInfo<RefusedBoxCase>& info) { return std::string(info.param.name); });

// ---- a failed run over an earlier installation ----

struct FailureCase {
  const char* name;
  bool bad_md5;    // the archive arrives with another MD5 than announced
  int setup_exit;  // else the setup program fails with this code
  int code;
};

class FailedOverInstallationTest : public InstallRoadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedOverInstallationTest, KeepsWhatWasThereAndRemovesWhatTheRunWrote) {
  const FailureCase& c = GetParam();
  json main = MainPackage(7, c.setup_exit);
  if (c.bad_md5) main["md5"] = std::string(32, '0');
  Announce(json::array({main}));
  // An installation whose uninstall entry was removed by hand: it counts as not installed.
  const std::wstring main_key = std::wstring(kProductKey) + L"\\Velmoro";
  SetString(Hive::kLocalMachine, kProductKey, L"InstallPath", L"D:\\Apps\\Velmoro");
  SetString(Hive::kLocalMachine, kProductKey, L"Version", L"5.1.0.1");
  SetString(Hive::kLocalMachine, main_key, L"Version", L"5.1.0.1");
  SetString(Hive::kCurrentUser, std::wstring(kProductKey) + L"\\Settings", L"Theme", L"dark");
  SetString(Hive::kCurrentUser, main_key, L"Language", L"zh-CN");

  EXPECT_EQ(Run({}), c.code) << Log();
  // What existed stays as it was, values the run overwrote included.
  EXPECT_EQ(RegString(Hive::kLocalMachine, kProductKey, L"InstallPath"), L"D:\\Apps\\Velmoro");
  EXPECT_EQ(RegString(Hive::kLocalMachine, kProductKey, L"Version"), L"5.1.0.1");
  EXPECT_EQ(RegString(Hive::kLocalMachine, main_key, L"Version"), L"5.1.0.1");
  EXPECT_EQ(RegString(Hive::kCurrentUser, std::wstring(kProductKey) + L"\\Settings", L"Theme"), L"dark");
  EXPECT_EQ(RegString(Hive::kCurrentUser, main_key, L"Language"), L"zh-CN");
  // What the run wrote is gone.
  EXPECT_FALSE(RegQword(Hive::kLocalMachine, kProductKey, L"ChannelId").has_value());
  EXPECT_FALSE(RegString(Hive::kLocalMachine, kProductKey, L"InstallSource").has_value());
  EXPECT_FALSE(RegString(Hive::kLocalMachine, kProductKey, L"VelmoroData").has_value());
  EXPECT_FALSE(RegQword(Hive::kCurrentUser, main_key, L"BrandCode").has_value());
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedOverInstallationTest,
                         ::testing::Values(FailureCase{"BadMd5", true, 0, 7}, FailureCase{"SetupFails", false, 1, 3}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// ---- links after a failed run ----

TEST_F(InstallRoadTest, AFailedRunMakesNoLinksAndALaterSuccessfulRunDoes) {
  json main = MainPackage();
  const std::string md5 = main["md5"];
  main["md5"] = std::string(32, '0');
  Announce(json::array({main}));
  ASSERT_EQ(Run({}), 7) << Log();
  EXPECT_EQ(Links(KnownFolder(platform::KnownFolder::kDesktop)), 0u);
  EXPECT_EQ(Links(KnownFolder(platform::KnownFolder::kStartMenuPrograms)), 0u);
  EXPECT_FALSE(RegQword(Hive::kCurrentUser, std::wstring(kProductKey) + L"\\Mark", L"zozode.sdk.desktop_link.mark")
                   .has_value());

  main["md5"] = md5;
  Announce(json::array({main}));
  ASSERT_EQ(Run({}), 0) << Log();
  ExpectInstalled();
  EXPECT_EQ(Links(KnownFolder(platform::KnownFolder::kDesktop)), 1u);
  EXPECT_EQ(Links(KnownFolder(platform::KnownFolder::kStartMenuPrograms)), 1u);
}

// ---- an install-only run after the service moved on ----

class InstallOnlyTest : public InstallRoadTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A download-only run of the channel leaves list and archive of version 1; then the
  // service publishes version 2 (another archive) or goes down.
  void DownloadVersionOneThenMoveOn(bool service_down) {
    ASSERT_EQ(Run({"--sdk-product=partner", "--install-action=1"}), 0) << Log();
    v1_payload_ = ReadFile(work_.path() / "main" / "resources" / "payload.bin");
    v1_md5_ = Md5Of(work_.path() / "files" / "Velmoro.7z");
    ASSERT_EQ(Md5Of(Downloaded()), v1_md5_);
    Announce(json::array({MainPackage(8)}), "5.3.0.1");
    ASSERT_NE(Md5Of(work_.path() / "files" / "Velmoro.7z"), v1_md5_);
    if (service_down) service_->SetRoute(kUpdatePath, 500, "down");
  }
  fs::path Downloaded() { return root_.path() / "drive_c" / "VelmoroData" / "Component" / "Velmoro.7z"; }
  std::string v1_payload_, v1_md5_;
};

TEST_P(InstallOnlyTest, InstallsTheDownloadedVersionWithoutAskingTheService) {
  DownloadVersionOneThenMoveOn(GetParam());
  const size_t asked = service_->RequestsTo(kUpdatePath).size();
  const size_t before = Log().size();
  ASSERT_EQ(Run({"--sdk-product=partner", "--install-action=2"}), 0) << Log().substr(before);
  EXPECT_EQ(service_->RequestsTo(kUpdatePath).size(), asked);
  // Version 1 unpacked and registered as version 1.
  EXPECT_EQ(ReadFile(ComponentFolder("Velmoro") / "resources" / "payload.bin"), v1_payload_);
  ExpectInstalled();
}

INSTANTIATE_TEST_SUITE_P(Service, InstallOnlyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Down" : "MovedOn");
                         });

class ArchiveOnDiskTest : public InstallRoadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ArchiveOnDiskTest, AnInstallOnlyRunRefusesAnArchiveThatIsNotTheListed) {
  const bool swapped = GetParam();
  ASSERT_EQ(Run({"--sdk-product=partner", "--install-action=1"}), 0) << Log();
  const fs::path downloaded = root_.path() / "drive_c" / "VelmoroData" / "Component" / "Velmoro.7z";
  if (swapped) {
    // Another valid package of the same name takes the downloaded one's place.
    Publish(9);
    fs::copy_file(work_.path() / "files" / "Velmoro.7z", downloaded, fs::copy_options::overwrite_existing);
  } else {
    fs::remove(downloaded);
  }
  const size_t before = Log().size();
  EXPECT_EQ(Run({"--sdk-product=partner", "--install-action=2"}), 7) << Log().substr(before);
  EXPECT_NE(Log().substr(before).find("compare md5 fail"), std::string::npos) << Log().substr(before);
  // Nothing unpacked, nothing registered.
  EXPECT_FALSE(fs::exists(ComponentFolder("Velmoro")));
  EXPECT_FALSE(fs::exists(Host(L"C:\\Program Files\\Obrisk\\Velmoro\\Application\\5.2.0.1")));
  // (The download-only run's channel values stay: that run succeeded.)
  for (const wchar_t* name : {L"InstallPath", L"VelmoroData", L"Version"})
    EXPECT_FALSE(RegValue(Hive::kLocalMachine, kProductKey, name).has_value()) << platform::WideToUtf8(name);
  EXPECT_FALSE(RegValue(Hive::kLocalMachine, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmoro",
                        L"DisplayVersion")
                   .has_value());
  EXPECT_FALSE(RegQword(Hive::kCurrentUser, std::wstring(kProductKey) + L"\\Velmoro", L"BrandCode").has_value());
}

INSTANTIATE_TEST_SUITE_P(Archive, ArchiveOnDiskTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Swapped" : "Missing");
                         });

// ---- the rollback of a failed run and other programs' writes ----

TEST_F(InstallRoadTest, AFailedRunUndoesItsOwnWritesAndNoOneElses) {
  // The setup registers its version, then waits until the test has written, then fails.
  const fs::path started = work_.path() / "setup_started", go = work_.path() / "go";
  Announce(json::array({MainPackage(7, 1,
                                    ": > " + Quote(started.string()) + "\nn=0\nwhile [ ! -e " + Quote(go.string()) +
                                        " ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done\n")}));
  const std::wstring main_key = std::wstring(kProductKey) + L"\\Velmoro";
  const std::wstring store_key = std::wstring(kProductKey) + L"\\Settings\\VelmoroStore";
  SetString(Hive::kLocalMachine, kProductKey, L"InstallPath", L"D:\\Apps\\Velmoro");
  SetString(Hive::kLocalMachine, kProductKey, L"Version", L"5.1.0.1");
  SetString(Hive::kLocalMachine, main_key, L"Version", L"5.1.0.1");
  SetString(Hive::kCurrentUser, main_key, L"Language", L"zh-CN");

  const pid_t installer = Start({"--mode=2", "--disable-self-update=1"});
  for (int i = 0; i < 1500 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(started)) << Log();
  // Another program adds a store setting and changes a user setting meanwhile.
  const std::string reg = "timeout -s KILL 40 " + RegTool();
  ASSERT_EQ(std::system((reg + " add 'HKLM\\SOFTWARE\\Obrisk\\Velmoro\\Settings\\VelmoroStore' /v theme /d dark /f"
                               " >/dev/null").c_str()),
            0);
  ASSERT_EQ(std::system((reg + " add 'HKCU\\SOFTWARE\\Obrisk\\Velmoro\\Velmoro' /v Language /d en-US /f >/dev/null")
                            .c_str()),
            0);
  WriteFile(go, "");
  EXPECT_EQ(Wait(installer), 3) << Log();

  // Both survive.
  EXPECT_EQ(RegString(Hive::kLocalMachine, store_key, L"theme"), L"dark");
  EXPECT_EQ(RegString(Hive::kCurrentUser, main_key, L"Language"), L"en-US");
  // The installation's keys are as before, the setup's write to them included.
  EXPECT_EQ(RegString(Hive::kLocalMachine, kProductKey, L"InstallPath"), L"D:\\Apps\\Velmoro");
  EXPECT_EQ(RegString(Hive::kLocalMachine, kProductKey, L"Version"), L"5.1.0.1");
  EXPECT_EQ(RegString(Hive::kLocalMachine, main_key, L"Version"), L"5.1.0.1");
  // The run's own writes are gone.
  EXPECT_FALSE(RegQword(Hive::kLocalMachine, kProductKey, L"ChannelId").has_value());
  EXPECT_FALSE(RegString(Hive::kLocalMachine, kProductKey, L"InstallSource").has_value());
  EXPECT_FALSE(RegString(Hive::kLocalMachine, kProductKey, L"VelmoroData").has_value());
  EXPECT_FALSE(RegQword(Hive::kCurrentUser, main_key, L"BrandCode").has_value());
  // The journal itself is gone from the registry file.
  const std::string rows = Output("sqlite3 " + Quote((root_.path() / "registry.db").string()) +
                                  " 'SELECT count(*) FROM journal; SELECT count(*) FROM journal_roots;'");
  EXPECT_EQ(rows, "0\n0\n");
}

// A setup that registers its version, says it started, waits for the test's go and then
// runs `after_go` and ends with `exit_code`.
std::string WaitForGo(const fs::path& started, const fs::path& go, const std::string& after_go = "") {
  return ": > " + Quote(started.string()) + "\nn=0\nwhile [ ! -e " + Quote(go.string()) +
         " ] && [ $n -lt 2400 ]; do sleep 0.05; n=$((n+1)); done\n" + after_go;
}

// What sqlite3 prints for `sql` on the machine's registry file.
std::string RegistryRows(const fs::path& root, const std::string& sql) {
  return Output("sqlite3 " + Quote((root / "registry.db").string()) + " " + Quote(sql));
}

// Another program writes a value after the run wrote it: the rollback leaves it, over an
// installation and on a first install alike, and the log says so once.
class AnotherProgramsWriteTest : public InstallRoadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AnotherProgramsWriteTest, OutlivesTheRollback) {
  const bool over_installation = GetParam();
  const fs::path started = work_.path() / "setup_started", go = work_.path() / "go";
  Announce(json::array({MainPackage(7, 1, WaitForGo(started, go))}));
  if (over_installation) {
    SetString(Hive::kLocalMachine, kProductKey, L"InstallPath", L"D:\\Apps\\Velmoro");
    SetString(Hive::kLocalMachine, kProductKey, L"Version", L"5.1.0.1");
  }
  const pid_t installer = Start({"--mode=2", "--disable-self-update=1"});
  ASSERT_TRUE(WaitForFile(started)) << Log();
  // The run wrote its install path before the setup; another program moves it.
  ASSERT_TRUE(RegString(Hive::kLocalMachine, kProductKey, L"InstallPath").has_value());
  const std::string reg = RegTool();
  ASSERT_EQ(std::system((reg + " add 'HKLM\\SOFTWARE\\Obrisk\\Velmoro' /v InstallPath /d 'C:\\Other' /f >/dev/null")
                            .c_str()),
            0);
  WriteFile(go, "");
  EXPECT_EQ(Wait(installer), 3) << Log();
  EXPECT_EQ(RegString(Hive::kLocalMachine, kProductKey, L"InstallPath"), L"C:\\Other");
  // The run's other writes are undone as before.
  EXPECT_EQ(RegString(Hive::kLocalMachine, kProductKey, L"Version"),
            over_installation ? std::optional<std::wstring>(L"5.1.0.1") : std::nullopt);
  EXPECT_FALSE(RegString(Hive::kLocalMachine, kProductKey, L"VelmoroData").has_value());
  EXPECT_FALSE(RegQword(Hive::kLocalMachine, kProductKey, L"ChannelId").has_value());
  const std::string log = Log();
  EXPECT_EQ(Count(log, "changed by another program after this run wrote them are left as they are"), 1u) << log;
  EXPECT_NE(log.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Obrisk\\Velmoro\\InstallPath"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Runs, AnotherProgramsWriteTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OverAnInstallation" : "FirstInstall");
                         });

TEST_F(InstallRoadTest, AFailedFirstInstallLeavesNoKeyOfTheProduct) {
  Announce(json::array({MainPackage(7, 1)}));
  EXPECT_EQ(Run({}), 3) << Log();
  // Read with sqlite3: no empty key of the maker's left in either hive, its parent key
  // included. (What is written after the rollback stays: the IPC statistics at exit, and
  // the environment record's worker when it ends late.)
  for (int hive : {0, 1}) {
    const std::string h = std::to_string(hive);
    EXPECT_EQ(RegistryRows(root_.path(),
                           "SELECT path FROM keys k WHERE hive=" + h + " AND path_lc LIKE 'software\\obrisk%' AND NOT"
                           " EXISTS (SELECT 1 FROM vals v WHERE v.hive=" + h + " AND v.key_lc=k.path_lc) AND NOT"
                           " EXISTS (SELECT 1 FROM keys c WHERE c.hive=" + h + " AND c.parent_lc=k.path_lc);"),
              "")
        << hive;
  }
  EXPECT_FALSE(RegString(Hive::kLocalMachine, kProductKey, L"InstallPath").has_value());
  EXPECT_FALSE(RegQword(Hive::kLocalMachine, kProductKey, L"ChannelId").has_value());
  // What was there before the run stays.
  EXPECT_EQ(RegistryRows(root_.path(), "SELECT count(*) FROM keys WHERE hive=0 AND path_lc='software';"), "1\n");
  EXPECT_EQ(RegistryRows(root_.path(), "SELECT count(*) FROM keys WHERE hive=1 AND path_lc='software';"), "1\n");
}

// A run killed mid-setup leaves its journal; its orphaned setup, which inherited the
// journal's name, records nothing into it, and the next run drops it without replaying it.
TEST_F(InstallRoadTest, AKilledRunsJournalIsDroppedByTheNextRun) {
  const fs::path started = work_.path() / "setup_started", go = work_.path() / "go";
  const fs::path orphan_done = work_.path() / "orphan_done";
  const std::string reg = RegTool();
  // Before it says it started, the setup writes a value the next run will not write again.
  Announce(json::array({MainPackage(
      7, 0,
      reg + " add 'HKLM\\SOFTWARE\\Obrisk\\Velmoro\\Velmoro' /v KilledRun /d 1 /f >/dev/null\n" +
          WaitForGo(started, go,
                reg + " add 'HKLM\\SOFTWARE\\Obrisk\\Velmoro\\Velmoro' /v Orphan /d 1 /f >/dev/null\n" + reg +
                    " add 'HKCU\\SOFTWARE\\Obrisk\\Velmoro\\Orphan' /f >/dev/null\n: > " +
                    Quote(orphan_done.string()) + "\n"))}));
  const pid_t installer = KillOnceTheSetupStarted(started);
  ASSERT_GT(installer, 0);
  const std::string journal = "SELECT count(*) FROM journal; SELECT count(*) FROM journal_roots;";
  const std::string left = RegistryRows(root_.path(), journal);
  ASSERT_NE(left.rfind("0\n", 0), 0u) << "the killed run journaled nothing: " << left;
  WriteFile(go, "");
  ASSERT_TRUE(WaitForFile(orphan_done));
  // The orphan's writes land, unrecorded.
  EXPECT_EQ(RegString(Hive::kLocalMachine, std::wstring(kProductKey) + L"\\Velmoro", L"Orphan"), L"1");
  EXPECT_EQ(RegistryRows(root_.path(), journal), left);

  Publish();
  ASSERT_EQ(Run({}), 0) << Log();
  ExpectInstalled();
  EXPECT_EQ(RegistryRows(root_.path(), journal + " SELECT count(*) FROM journal_owners;"), "0\n0\n0\n");
  // Dropped, not replayed: what the killed run and its orphan wrote is still there.
  EXPECT_EQ(RegString(Hive::kLocalMachine, std::wstring(kProductKey) + L"\\Velmoro", L"KilledRun"), L"1");
  EXPECT_EQ(RegString(Hive::kLocalMachine, std::wstring(kProductKey) + L"\\Velmoro", L"Orphan"), L"1");
  EXPECT_TRUE(RegistryRows(root_.path(), "SELECT path FROM keys WHERE hive=1 AND path_lc LIKE '%\\orphan';") != "");
}

// The killed run's pid is given to another process before the next run (pid reuse, here by
// naming a live process in the journal's owner row, its start time left as the killed
// run's). The journal is still the killed run's: its orphaned setup records nothing into it,
// and the next run drops it.
TEST_F(InstallRoadTest, AKilledRunsJournalStaysAKilledRunsWhenItsPidIsReused) {
  const fs::path started = work_.path() / "setup_started", go = work_.path() / "go";
  const fs::path orphan_done = work_.path() / "orphan_done";
  const std::string reg = RegTool();
  Announce(json::array({MainPackage(
      7, 0,
      WaitForGo(started, go,
                reg + " add 'HKLM\\SOFTWARE\\Obrisk\\Velmoro\\Velmoro' /v Orphan /d 1 /f >/dev/null\n: > " +
                    Quote(orphan_done.string()) + "\n"))}));
  const pid_t installer = KillOnceTheSetupStarted(started);
  ASSERT_GT(installer, 0);
  const std::string owners = RegistryRows(root_.path(), "SELECT owner FROM journal_owners;");
  ASSERT_EQ(Count(owners, "\n"), 1u) << owners;
  ASSERT_EQ(owners.rfind(std::to_string(installer) + ":", 0), 0u) << "the owner is not named by pid and start: " << owners;

  // A process started after the kill, so its start time is not the killed run's.
  const pid_t other = ::fork();
  if (other == 0) {
    ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{other};
  ASSERT_EQ(RegistryRows(root_.path(), "UPDATE journal_owners SET owner='" + std::to_string(other) +
                                           "' || substr(owner, instr(owner, ':')); SELECT owner FROM journal_owners;"),
            std::to_string(other) + owners.substr(owners.find(':')));
  const std::string journal = "SELECT count(*) FROM journal; SELECT count(*) FROM journal_roots;";
  const std::string left = RegistryRows(root_.path(), journal);

  WriteFile(go, "");
  ASSERT_TRUE(WaitForFile(orphan_done));
  EXPECT_EQ(RegString(Hive::kLocalMachine, std::wstring(kProductKey) + L"\\Velmoro", L"Orphan"), L"1");
  EXPECT_EQ(RegistryRows(root_.path(), journal), left)
      << "the orphan recorded into the killed run's journal: a process with its pid was taken for its owner";

  Publish();
  ASSERT_EQ(Run({}), 0) << Log();
  ExpectInstalled();
  EXPECT_EQ(RegistryRows(root_.path(), journal + " SELECT count(*) FROM journal_owners;"), "0\n0\n0\n")
      << "the killed run's journal was kept: a process with its pid was taken for its owner";
  EXPECT_EQ(RegString(Hive::kLocalMachine, std::wstring(kProductKey) + L"\\Velmoro", L"Orphan"), L"1");
}

// A download folder on a read-only drive (a read-only bind mount of the data folder, in a
// private mount namespace) fails the run at once, before any transfer: not after the
// download's attempts.
TEST_F(InstallRoadTest, AReadOnlyDownloadFolderFailsTheRunAtOnce) {
  { platform::Machine seeded(root_.path()); }
  const fs::path data = root_.path() / "drive_c" / "VelmoroData";
  fs::create_directories(data);
  const std::vector<std::string> prefix = {
      "unshare", "-rm", "sh", "-c",
      "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 120; shift; exec \"$@\"", "sh",
      data.string()};
  const pid_t installer = Start({"--mode=2", "--disable-self-update=1"}, prefix);
  // A hang bound: the download's attempts and their pauses take minutes.
  const std::optional<int> code = WaitWithin(installer, std::chrono::seconds(45));
  ASSERT_TRUE(code) << "the run was still going 45 s on: it tried to download into the read-only folder\n"
                    << Log();
  ASSERT_NE(*code, 120) << "no read-only mount could be made";
  const std::string log = Log();
  EXPECT_EQ(*code, 2) << log;
  EXPECT_NE(log.find("download folder is not writable: C:\\VelmoroData\\Component\\Velmoro.7z"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("download 1 times"), std::string::npos) << "an attempt was made\n" << log;
  EXPECT_TRUE(service_->RequestsTo("/files/Velmoro.7z").empty()) << "the archive was requested";
  EXPECT_TRUE(fs::is_empty(data));
}

// ---- signals take the stop road ----

struct SignalCase {
  const char* name;
  int signal;
  bool during_setup;  // else during the download
};

class SignalTest : public InstallRoadTest, public ::testing::WithParamInterface<SignalCase> {
 protected:
  void SetUp() override {
    service_ = std::make_unique<testing_support::ServiceProcess>(
        testing_support::ServiceOptions{.files = work_.path() / "files", .collector = true});
    extra_env_ = {{"VELMORO_REPORT_HOST", service_->CollectorHost()},
                  {"VELMORO_REPORT_PUBKEY", service_->CollectorKeyVariable()}};
  }
  // The outcome event of the run's stage once it reached the collector.
  std::optional<json> Outcome(const std::string& code) {
    for (int i = 0; i < 500; ++i) {
      for (const auto& e : service_->CollectorEvents())
        if (e["event_code"] == code) return e["params"];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
};

TEST_P(SignalTest, TakesTheStopRoadOnce) {
  const SignalCase& c = GetParam();
  const fs::path started = work_.path() / "setup_started";
  if (c.during_setup) {
    // A setup that takes its time (3 s) after registering its version.
    Announce(json::array({MainPackage(7, 0, ": > " + Quote(started.string()) + "\nsleep 3\n")}));
  } else {
    Publish();
    service_->SetFault("/files/Velmoro.7z", "stall:100");
  }
  const pid_t installer = Start({"--mode=2", "--disable-self-update=1"});
  if (c.during_setup) {
    for (int i = 0; i < 1500 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(started)) << Log();
  } else {
    ASSERT_TRUE(WaitForRequest("/files/Velmoro.7z")) << Log();
  }
  ASSERT_EQ(::kill(installer, c.signal), 0);
  const auto signalled = std::chrono::system_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(installer, c.signal);  // a second one while stopping changes nothing
  // A hang bound: a setup of 3 s and the exit's own bounds end far sooner.
  const std::optional<int> ended = WaitWithin(installer, std::chrono::seconds(45));
  const auto exited = std::chrono::system_clock::now();
  ASSERT_TRUE(ended) << "the run did not end within 45 s of the signal\n" << Log();
  const int code = *ended;
  const std::string log = Log();
  // For the table of exit bounds: printed, never asserted.
  if (const auto logged = testing_support::LogLineTime(log, log.rfind(" log end")))
    std::printf("[exit bound] %s: %.2f s from the signal to \"log end\", %.2f s from \"log end\" to exit\n", c.name,
                std::chrono::duration<double>(*logged - signalled).count(),
                std::chrono::duration<double>(exited - *logged).count());
  EXPECT_NE(log.find("[signal] " + std::to_string(c.signal) + " received"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "received, stopping the run"), 1u) << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
  if (c.during_setup) {
    // The install stage is not cut mid-way: the setup ends, the run completes and registers.
    EXPECT_EQ(code, 0) << log;
    ExpectInstalled();
    const auto outcome = Outcome("installer_install_complete");
    ASSERT_TRUE(outcome) << service_->CollectorEvents().dump();
    EXPECT_EQ((*outcome)["result"], "0");
  } else {
    EXPECT_EQ(code, 102) << log;
    EXPECT_NE(log.find("NotifyCancel"), std::string::npos) << log;
    // The rollback: what this first install wrote is gone.
    EXPECT_FALSE(RegQword(Hive::kLocalMachine, kProductKey, L"ChannelId").has_value());
    EXPECT_FALSE(RegString(Hive::kLocalMachine, kProductKey, L"InstallSource").has_value());
    const auto outcome = Outcome("installer_download_complete");
    ASSERT_TRUE(outcome) << service_->CollectorEvents().dump();
    EXPECT_EQ((*outcome)["result"], "-2");
    EXPECT_EQ((*outcome)["error_code"], "102");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalTest,
    ::testing::Values(SignalCase{"TermDuringDownload", SIGTERM, false}, SignalCase{"IntDuringDownload", SIGINT, false},
                      SignalCase{"HupDuringDownload", SIGHUP, false}, SignalCase{"TermDuringSetup", SIGTERM, true},
                      SignalCase{"IntDuringSetup", SIGINT, true}, SignalCase{"HupDuringSetup", SIGHUP, true}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// ---- a signal during start-up ----

enum class StartUpPoint {
  kFirstLines,      // as soon as the installer catches the signal, before the instance check
  kPolicyRequest,   // the self-update's policy request, its answer slow
  kNewInstaller,    // the new installer's download, stalled
};

struct StartUpCase {
  const char* name;
  StartUpPoint point;
  int signal;
};

class StartUpSignalTest : public InstallRoadTest, public ::testing::WithParamInterface<StartUpCase> {
 protected:
  static constexpr char kPolicyPath[] = "/pc_lumo/zozode_get_downloader_policy";

  void SetUp() override {
    service_ = std::make_unique<testing_support::ServiceProcess>(
        testing_support::ServiceOptions{.files = work_.path() / "files", .https = true, .collector = true});
    // Longer than the stall's first 100 bytes, so a stalled download holds mid-body.
    WriteFile(work_.path() / "files" / "installer.exe", "#!/bin/sh\nexit 0\n" + std::string(4096, '#') + "\n", true);
    Publish();
    extra_env_ = {{"VELMORO_REPORT_HOST", service_->CollectorHost()},
                  {"VELMORO_REPORT_PUBKEY", service_->CollectorKeyVariable()},
                  {"VELMORO_CA_FILE", service_->CaFile().string()}};
    service_->SetRoute(kPolicyPath, 200,
                       json{{"msg", "SUCCESS"},
                            {"data",
                             {{"need_update", 1},
                              {"policy_id", 3},
                              {"supply_id", 4},
                              {"download_url", service_->HttpsBaseUrl() + "/files/installer.exe"}}}}
                           .dump());
  }
  // True once the process runs the installer and catches `signal` (its handler is set).
  static bool WaitUntilCaught(pid_t pid, int signal) {
    const std::string exe = fs::canonical(testing_support::BuildDir() / "VelmoroInstaller.exe").string();
    const uint64_t bit = uint64_t{1} << (signal - 1);
    for (int i = 0; i < 30000; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == exe) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
          if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & bit)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Whatever of a new installer is in the machine: its private folders and files.
  std::vector<fs::path> UpdateLeftovers() {
    std::vector<fs::path> found;
    for (auto it = fs::recursive_directory_iterator(root_.path()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (name.rfind("velmoro_update_", 0) == 0 || name.rfind("velmoro_installer_", 0) == 0) found.push_back(it->path());
    }
    return found;
  }
  std::optional<json> Outcome() {
    for (int i = 0; i < 500; ++i) {
      for (const auto& e : service_->CollectorEvents())
        if (e["event_code"] == "installer_install_complete" || e["event_code"] == "installer_download_complete")
          return e["params"];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
};

TEST_P(StartUpSignalTest, EndsWith102AndLeavesNothing) {
  const StartUpCase& c = GetParam();
  std::vector<std::string> args = {"--mode=2", "--from-source={\"channel_id\":2100}"};
  if (c.point == StartUpPoint::kPolicyRequest) service_->SetFault(kPolicyPath, "delay:60000");
  if (c.point == StartUpPoint::kNewInstaller) service_->SetFault("/files/installer.exe", "stall:100");
  if (c.point == StartUpPoint::kFirstLines) args.push_back("--disable-self-update=1");
  const pid_t installer = Start(args);
  if (c.point == StartUpPoint::kFirstLines) {
    ASSERT_TRUE(WaitUntilCaught(installer, c.signal)) << Log();
  } else {
    ASSERT_TRUE(WaitForRequest(c.point == StartUpPoint::kPolicyRequest ? kPolicyPath : "/files/installer.exe")) << Log();
  }
  ASSERT_EQ(::kill(installer, c.signal), 0);
  const auto signalled = std::chrono::steady_clock::now();
  // A hang bound: the transfers' own limits (15 s per transport for the policy request,
  // 30 s of stall) and what follows them take longer.
  const std::optional<int> ended = WaitWithin(installer, std::chrono::seconds(40));
  ASSERT_TRUE(ended) << "the run did not end within 40 s of the signal: the transfer under way did not hear "
                        "the stop (the thread's HTTP stop hook)\n"
                     << Log();
  const int code = *ended;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  std::printf("[start-up signal] %s: ended %.2f s after the signal\n", c.name, seconds);
  const std::string log = Log();
  EXPECT_EQ(code, 102) << log;
  // Not the transfers' own limits (15 s per transport for the policy, 30 s of stall).
  EXPECT_LT(seconds, 12.0) << log;
  EXPECT_EQ(Count(log, "[signal] " + std::to_string(c.signal) + " received, stopping the run"), 1u) << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  EXPECT_EQ(log.find("self update, exit..."), std::string::npos) << log;
  EXPECT_EQ(log.find("NotifyStart"), std::string::npos) << log;
  // Nothing of the run stays: no product key value, no journal row, no new installer.
  EXPECT_FALSE(RegQword(Hive::kLocalMachine, kProductKey, L"ChannelId").has_value());
  EXPECT_FALSE(RegString(Hive::kLocalMachine, kProductKey, L"InstallSource").has_value());
  const std::string rows = Output("sqlite3 " + Quote((root_.path() / "registry.db").string()) +
                                  " 'SELECT count(*) FROM journal; SELECT count(*) FROM journal_roots;'");
  EXPECT_EQ(rows, "0\n0\n");
  EXPECT_TRUE(UpdateLeftovers().empty()) << UpdateLeftovers().front();
  // The reports were set up by then: the stop's outcome reached the collector.
  if (c.point != StartUpPoint::kFirstLines) {
    const auto outcome = Outcome();
    ASSERT_TRUE(outcome) << service_->CollectorEvents().dump();
    EXPECT_EQ((*outcome)["result"], "-2");
    EXPECT_EQ((*outcome)["error_code"], "102");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, StartUpSignalTest,
    ::testing::Values(StartUpCase{"TermInTheFirstLines", StartUpPoint::kFirstLines, SIGTERM},
                      StartUpCase{"HupInTheFirstLines", StartUpPoint::kFirstLines, SIGHUP},
                      StartUpCase{"TermDuringThePolicyRequest", StartUpPoint::kPolicyRequest, SIGTERM},
                      StartUpCase{"IntDuringThePolicyRequest", StartUpPoint::kPolicyRequest, SIGINT},
                      StartUpCase{"TermDuringTheNewInstallersDownload", StartUpPoint::kNewInstaller, SIGTERM}),
    [](const ::testing::TestParamInfo<StartUpCase>& info) { return std::string(info.param.name); });

// ---- a stop signal in the installer's first instant ----

// Programs a run starts record how they got the stop signals: the machine root's file
// `<name>` gets the "Sig...:" lines of their /proc status. Perl, not a shell: dash clears
// its signal mask at start, perl keeps what it was given.
std::string SignalRecorder(const std::string& name) {
  return "#!/usr/bin/perl\nopen(my $in, '<', '/proc/self/status') or exit 20;\n"
         "open(my $out, '>', \"$ENV{VELMORO_MACHINE_ROOT}/" + name + "\") or exit 21;\n"
         "print $out grep { /^Sig/ } <$in>;\nclose($out) or exit 22;\n";
}

// A mask of a recorder's file ("SigBlk", "SigIgn"); nullopt without the line.
std::optional<uint64_t> RecordedMask(const fs::path& file, const std::string& name) {
  std::istringstream in(ReadFile(file));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1), nullptr, 16);
  return std::nullopt;
}

constexpr uint64_t kStopBits = (uint64_t{1} << (SIGTERM - 1)) | (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGHUP - 1));

// Runs in machine roots of their own, each made here: the main package's setup installs into
// whichever root runs it (the installer hands its root to what it starts) and records its
// signals, and so does the OpenGL helper beside the installer (it then fails, and the run
// asks without its facts).
class StopSignalsFromTheStartTest : public InstallRoadTest {
 protected:
  void SetUp() override {
    InstallRoadTest::SetUp();
    const fs::path src = work_.path() / "main_any_root";
    fs::remove_all(src);
    // The files the install stage waits for, as in the main package above.
    WriteFile(src / "VelmoroLauncher.exe", "launcher\n");
    WriteFile(src / "Uninstall.exe", "uninstaller\n");
    WriteFile(src / "resources" / "icon" / "apk.ico", std::string(766, '\x02'));
    WriteFile(src / "Velmoro.exe", "runtime\n");
    WriteFile(src / "VelmoroStore.exe", "#!/bin/sh\nexit 0\n", true);
    WriteFile(src / "setup.sh",
              std::string("here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
                          "app=\"$VELMORO_MACHINE_ROOT/drive_c/Program Files/Obrisk/Velmoro/Application/") +
                  kVersion + "\"\nmkdir -p \"$app\" || exit 11\ncp \"$here/VelmoroStore.exe\" \"$here/Velmoro.exe\" \"$app/\" || exit 12\n" +
                  Quote((testing_support::BuildDir() / "velmoro-reg").string()) +
                  " add 'HKLM\\SOFTWARE\\Obrisk\\Velmoro\\Velmoro' /v Version /d " + kVersion + " /f >/dev/null || exit 13\n");
    WriteFile(src / "Setup.exe",
              SignalRecorder("setup_signals.txt") +
                  "(my $dir = $0) =~ s{/[^/]*$}{};\nexec('/bin/sh', \"$dir/setup.sh\", @ARGV) or exit 23;\n",
              true);
    Announce(json::array({Component("Velmoro", 1, src)}));
    installer_ = testing_support::PlaceInstaller(work_.path() / "app", {});
    WriteFile(work_.path() / "app" / "velmoro-glprobe", SignalRecorder("probe_signals.txt") + "exit 1;\n", true);
  }

  // True once `pid` runs the installer and its status shows the three signals caught.
  bool WaitUntilCaught(pid_t pid) {
    const std::string exe = fs::canonical(installer_).string();
    for (int i = 0; i < 300000; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == exe) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
          if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & kStopBits) == kStopBits)
            return true;
      }
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
        return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
  }

  // True once `pid` runs the installer and holds `file` open (the forked test process before
  // its exec holds this test's own descriptor of it).
  bool WaitUntilOpen(pid_t pid, const fs::path& file) {
    const std::string exe = fs::canonical(installer_).string();
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int i = 0; i < 30000; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == exe)
        for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
          if (fs::read_symlink(it->path(), ec) == file) return true;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // A whole run in `root` installed the product there.
  void ExpectInstalledIn(const fs::path& root) {
    platform::Machine m(root);
    platform::reg::Value v;
    ASSERT_EQ(m.registry().QueryValue(Hive::kLocalMachine, kProductKey, L"Version", &v), platform::reg::kSuccess);
    EXPECT_EQ(v.data, platform::reg::SzData(L"5.2.0.1"));
    EXPECT_EQ(ReadFile(root / "drive_c" / "Program Files" / "Obrisk" / "Velmoro" / "Application" / kVersion / "Velmoro.exe"),
              "runtime\n");
  }
};

enum class RootKind { kFresh, kSeeded };
enum class CountedFrom {
  kTheCatch,   // the first moment the installer's status shows the three caught
  kTheLaunch,  // the fork that starts it, the three blocked by its parent meanwhile
  // The installer opening the fresh root's lock, which this test holds: its static
  // initialisation (which makes the root's machine) waits there until the signal is sent.
  kTheRootLockWait,
};

struct FirstInstantCase {
  const char* name;
  int signal;
  RootKind root;
  CountedFrom from;
};

class FirstInstantSignalTest : public StopSignalsFromTheStartTest,
                               public ::testing::WithParamInterface<FirstInstantCase> {};

// A signal from the installer's first instant on, static initialisation (which makes a fresh
// root's machine) and start-up included, takes the stop road once the log is open: 102, one
// "[signal]" line, "log end"; and the root stays fit for the next run, which installs.
TEST_P(FirstInstantSignalTest, TakesTheStopRoadAndTheNextRunInstalls) {
  const FirstInstantCase& c = GetParam();
  const std::vector<std::string> args = {"--mode=2", "--disable-self-update=1"};
  for (const int delay_ms : {0, 10, 30, 60, 100, 200}) {
    SCOPED_TRACE("signal " + std::to_string(c.signal) + " " + std::to_string(delay_ms) + " ms after " +
                 (c.from == CountedFrom::kTheCatch    ? "the catch"
                  : c.from == CountedFrom::kTheLaunch ? "the launch"
                                                      : "the root's lock was opened"));
    testing_support::TempDir root;
    if (c.root == RootKind::kSeeded) platform::Machine seeded(root.path());
    // As a first run seeding the root would hold it.
    int lock = -1;
    if (c.from == CountedFrom::kTheRootLockWait) {
      lock = ::open((root.path() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(lock, 0);
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }
    // A run the signal missed stays in its download.
    service_->SetFault("/files/Velmoro.7z", "stall:100");
    launch_ = {.blocked = c.from == CountedFrom::kTheLaunch};
    const pid_t installer = Start(args, {}, root.path());
    launch_ = {};
    auto origin = std::chrono::steady_clock::now();
    if (c.from == CountedFrom::kTheRootLockWait) {
      const bool waiting = WaitUntilOpen(installer, root.path() / ".lock");
      origin = std::chrono::steady_clock::now();
      if (!waiting) {
        ::kill(installer, SIGKILL);
        ::close(lock);
        FAIL() << "the installer never opened the root's lock (exit " << Wait(installer) << ")\n" << ReadFile(stderr_);
      }
    }
    if (c.from == CountedFrom::kTheCatch) {
      const bool caught = WaitUntilCaught(installer);
      origin = std::chrono::steady_clock::now();
      if (!caught) {
        ::kill(installer, SIGKILL);
        FAIL() << "the installer never showed the three signals caught (exit " << Wait(installer) << ")\n"
               << ReadFile(stderr_);
      }
    }
    std::this_thread::sleep_until(origin + std::chrono::milliseconds(delay_ms));
    ASSERT_EQ(::kill(installer, c.signal), 0);
    if (lock >= 0) ::close(lock);
    // A hang bound: a run deaf to the signal holds in its stalled download.
    const std::optional<int> ended = WaitWithin(installer, std::chrono::seconds(60));
    const std::string log = testing_support::InstallerLog(root.path());
    service_->SetFault("/files/Velmoro.7z", "");
    ASSERT_TRUE(ended) << "the run did not end within 60 s of the signal\n" << log;
    const size_t lines = Count(log, "[signal] " + std::to_string(c.signal) + " received, stopping the run");
    const bool log_end = log.find("log end") != std::string::npos;
    std::printf("[first instant] %s +%d ms: exit %d, %zu [signal] line(s), %s\n", c.name, delay_ms, *ended, lines,
                log_end ? "log end" : "no log end");
    EXPECT_EQ(*ended, 102) << log << ReadFile(stderr_);
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_TRUE(log_end) << log;
    if (HasFailure()) return;
    // The next run installs: after every row where the signal met the machine being made,
    // else after the first (a whole install each: they hold the product processes' lock).
    if (c.from != CountedFrom::kTheRootLockWait && delay_ms != 0) continue;
    const std::optional<int> next = WaitWithin(Start(args, {}, root.path()), std::chrono::seconds(300));
    EXPECT_EQ(next, 0) << testing_support::InstallerLog(root.path()) << ReadFile(stderr_);
    ExpectInstalledIn(root.path());
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FirstInstantSignalTest,
    ::testing::Values(
        FirstInstantCase{"TermFreshRootFromTheCatch", SIGTERM, RootKind::kFresh, CountedFrom::kTheCatch},
        FirstInstantCase{"IntFreshRootFromTheCatch", SIGINT, RootKind::kFresh, CountedFrom::kTheCatch},
        FirstInstantCase{"HupFreshRootFromTheCatch", SIGHUP, RootKind::kFresh, CountedFrom::kTheCatch},
        FirstInstantCase{"TermSeededRootFromTheCatch", SIGTERM, RootKind::kSeeded, CountedFrom::kTheCatch},
        FirstInstantCase{"IntSeededRootFromTheCatch", SIGINT, RootKind::kSeeded, CountedFrom::kTheCatch},
        FirstInstantCase{"HupSeededRootFromTheCatch", SIGHUP, RootKind::kSeeded, CountedFrom::kTheCatch},
        FirstInstantCase{"TermFreshRootFromTheLaunch", SIGTERM, RootKind::kFresh, CountedFrom::kTheLaunch},
        FirstInstantCase{"IntFreshRootFromTheLaunch", SIGINT, RootKind::kFresh, CountedFrom::kTheLaunch},
        FirstInstantCase{"HupFreshRootFromTheLaunch", SIGHUP, RootKind::kFresh, CountedFrom::kTheLaunch},
        FirstInstantCase{"TermWhileStaticInitialisationWaitsForTheRoot", SIGTERM, RootKind::kFresh,
                         CountedFrom::kTheRootLockWait},
        FirstInstantCase{"IntWhileStaticInitialisationWaitsForTheRoot", SIGINT, RootKind::kFresh,
                         CountedFrom::kTheRootLockWait},
        FirstInstantCase{"HupWhileStaticInitialisationWaitsForTheRoot", SIGHUP, RootKind::kFresh,
                         CountedFrom::kTheRootLockWait}),
    [](const ::testing::TestParamInfo<FirstInstantCase>& info) { return std::string(info.param.name); });

struct InheritedSignalsCase {
  const char* name;
  bool blocked;
  bool hup_ignored;
};

class InheritedSignalsTest : public StopSignalsFromTheStartTest,
                             public ::testing::WithParamInterface<InheritedSignalsCase> {};

// Whatever the installer inherited of the stop signals (nohup, a parent that blocked them),
// the programs it starts (a component's setup, its OpenGL helper) get them as a program
// started afresh: not blocked, not ignored.
TEST_P(InheritedSignalsTest, ProgramsTheRunStartsGetTheStopSignalsAsFreshPrograms) {
  const InheritedSignalsCase& c = GetParam();
  launch_ = {.blocked = c.blocked, .hup_ignored = c.hup_ignored};
  const std::optional<int> ended = WaitWithin(Start({"--mode=2", "--disable-self-update=1"}), std::chrono::seconds(300));
  ASSERT_EQ(ended, 0) << Log() << ReadFile(stderr_);
  ExpectInstalledIn(root_.path());
  for (const char* file : {"setup_signals.txt", "probe_signals.txt"}) {
    SCOPED_TRACE(file);
    const fs::path recorded = root_.path() / file;
    ASSERT_TRUE(fs::exists(recorded)) << Log();
    const auto blocked = RecordedMask(recorded, "SigBlk");
    const auto ignored = RecordedMask(recorded, "SigIgn");
    ASSERT_TRUE(blocked && ignored) << ReadFile(recorded);
    EXPECT_EQ(*blocked & kStopBits, 0u) << ReadFile(recorded);
    EXPECT_EQ(*ignored & kStopBits, 0u) << ReadFile(recorded);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parents, InheritedSignalsTest,
    ::testing::Values(InheritedSignalsCase{"HupIgnored", false, true}, InheritedSignalsCase{"AllBlocked", true, false},
                      InheritedSignalsCase{"AllBlockedAndHupIgnored", true, true}),
    [](const ::testing::TestParamInfo<InheritedSignalsCase>& info) { return std::string(info.param.name); });

// ---- a graphics driver that hangs ----

// The OpenGL helper never answers (a driver that hangs): the run's update request needs
// its facts, and the report set-up's refresh runs it on a thread no stop of its own reaches.
class HungGlProbeTest : public InstallRoadTest {
 protected:
  void SetUp() override {
    InstallRoadTest::SetUp();
    installer_ = testing_support::PlaceInstaller(work_.path() / "app", {testing_support::HungGlProbe(starts_)});
  }
  std::vector<int> Starts() const { return testing_support::HelperStarts(starts_); }
  // The helper started, and the run is `into` its start at least.
  ::testing::AssertionResult WaitForHelper(std::chrono::steady_clock::time_point started, std::chrono::seconds into) {
    for (int i = 0; i < 3000 && Starts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Starts().empty()) return ::testing::AssertionFailure() << "the helper never started\n" << Log();
    std::this_thread::sleep_until(started + into);
    return ::testing::AssertionSuccess();
  }
  static bool Gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  fs::path starts_ = work_.path() / "helper_starts";
};

struct HungProbeSignalCase {
  const char* name;
  int signal;        // 0: an SDK client's stop command
  bool self_update;  // the policy request at start-up asks for the facts first
};

class HungGlProbeSignalTest : public HungGlProbeTest, public ::testing::WithParamInterface<HungProbeSignalCase> {};

TEST_P(HungGlProbeSignalTest, EndsTheRunAndTheHelperAtOnce) {
  const HungProbeSignalCase& c = GetParam();
  std::vector<std::string> args = {"--mode=2", "--from-source={\"channel_id\":2100}"};
  if (!c.self_update) args.push_back("--disable-self-update=1");
  const auto started = std::chrono::steady_clock::now();
  const pid_t installer = Start(args);
  ASSERT_TRUE(WaitForHelper(started, std::chrono::seconds(2)));
  const auto signalled = std::chrono::steady_clock::now();
  if (c.signal != 0) {
    ASSERT_EQ(::kill(installer, c.signal), 0);
  } else {
    ASSERT_EQ(SendCommand(json{{"code", 2}}), 0);
  }
  // A hang bound: the helper's own limit (20 s) is what a run that missed the stop waits.
  const std::optional<int> ended = WaitWithin(installer, std::chrono::seconds(12));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  ASSERT_TRUE(ended) << "the run waited for the hung helper after the signal\n" << Log();
  std::printf("[hung probe] %s: ended %.2f s after the signal\n", c.name, seconds);
  const std::string log = Log();
  EXPECT_EQ(*ended, 102) << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  // The engine heard the stop within the front-end's wait.
  EXPECT_EQ(log.find("install_task exit, error_code"), std::string::npos) << log;
  const std::vector<int> pids = Starts();
  ASSERT_EQ(pids.size(), 1u) << log;
  EXPECT_TRUE(Gone(pids[0])) << "the helper outlived the run";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, HungGlProbeSignalTest,
    ::testing::Values(HungProbeSignalCase{"TermDuringTheUpdateRequest", SIGTERM, false},
                      HungProbeSignalCase{"IntDuringTheUpdateRequest", SIGINT, false},
                      HungProbeSignalCase{"TermDuringThePolicyRequest", SIGTERM, true},
                      HungProbeSignalCase{"StopCommandDuringTheUpdateRequest", 0, false}),
    [](const ::testing::TestParamInfo<HungProbeSignalCase>& info) { return std::string(info.param.name); });

// Without a stop the run waits for the helper once: the update request that comes while
// the refresh's probe runs takes that probe's end, starts no second one, and goes out
// without the facts.
TEST_F(HungGlProbeTest, TheRunWaitsForTheHelperOnceAndAsksWithoutItsFacts) {
  service_->SetRoute(kUpdatePath, 200, json{{"code", 1}}.dump());
  const auto started = std::chrono::steady_clock::now();
  const pid_t installer = Start({"--mode=2", "--disable-self-update=1"});
  // A hang bound: one wait for the helper (20 s) and the run; two waits are 40 s.
  const std::optional<int> ended = WaitWithin(installer, std::chrono::seconds(120));
  ASSERT_TRUE(ended) << Log();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[hung probe] no stop: the run took %.2f s\n", seconds);
  const std::string log = Log();
  EXPECT_EQ(*ended, 6) << log;
  const std::vector<int> pids = Starts();
  ASSERT_EQ(pids.size(), 1u) << "the helper was started " << pids.size() << " times\n" << log;
  EXPECT_TRUE(Gone(pids[0]));
  const json asked = service_->RequestsTo(kUpdatePath);
  ASSERT_EQ(asked.size(), 1u) << log;
  const json body = json::parse(asked[0].value("body", std::string("{}")));
  EXPECT_EQ(body["env_info"]["graphics_model"], "") << body.dump();
}

// A run that ends without any stop (the product is installed already: nothing to ask the
// service) does not wait at its exit for a probe still running.
TEST_F(HungGlProbeTest, AnEndWithoutAStopDoesNotWaitForTheHelper) {
  const fs::path placed = installer_;
  installer_ = testing_support::BuildDir() / "VelmoroInstaller.exe";
  ASSERT_EQ(Run({}), 0) << Log();
  // The first run's probe (the real helper) stamped this executable name for a week.
  ASSERT_EQ(std::system((RegTool() + " delete 'HKCU\\SOFTWARE\\Obrisk\\Velmoro\\Duration' /f >/dev/null").c_str()), 0);
  installer_ = placed;
  const auto started = std::chrono::steady_clock::now();
  const pid_t installer = Start({"--mode=2", "--disable-self-update=1"});
  // A hang bound: a run that waits out the helper takes its 20 s limit.
  const std::optional<int> ended = WaitWithin(installer, std::chrono::seconds(16));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(ended) << "the exit waited for the hung helper\n" << Log();
  std::printf("[hung probe] an installed product: the run took %.2f s\n", seconds);
  EXPECT_EQ(*ended, 0) << Log();
  const std::vector<int> pids = Starts();
  EXPECT_LE(pids.size(), 1u);
  for (const int pid : pids) EXPECT_TRUE(Gone(pid));
}

// ---- a signal during a long unpack ----

TEST_F(SignalTest, ASignalDuringALongUnpackStopsItAsAStopCommandDoes) {
  // Tens of thousands of small files: the unpack takes its time item by item.
  Announce(json::array({MainPackage(7, 0, "", 20000)}));
  const pid_t installer = Start({"--mode=2", "--disable-self-update=1"});
  const fs::path many = ComponentFolder("Velmoro") / "resources" / "many";
  bool unpacking = false;
  for (int i = 0; i < 6000 && !unpacking; ++i) {
    std::error_code ec;
    unpacking = fs::exists(many / "1", ec);
    if (!unpacking) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(unpacking) << Log();
  ASSERT_EQ(::kill(installer, SIGTERM), 0);
  const auto signalled = std::chrono::steady_clock::now();
  const int code = Wait(installer);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  std::printf("[unpack signal] ended %.2f s after the signal\n", seconds);
  const std::string log = Log();
  EXPECT_EQ(code, 102) << log;
  // Not the rest of the unpack and the setup (tens of seconds here under the sanitizers).
  EXPECT_LT(seconds, 30.0) << log;
  EXPECT_EQ(log.find("extract file success"), std::string::npos) << log;
  EXPECT_NE(log.find("extract file stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("execute setup"), std::string::npos) << log;
  EXPECT_NE(log.find("NotifyCancel"), std::string::npos) << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  // Nothing left: no half-written component, no product key.
  EXPECT_FALSE(fs::exists(ComponentFolder("Velmoro")));
  EXPECT_FALSE(RegString(Hive::kLocalMachine, kProductKey, L"InstallPath").has_value());
  EXPECT_FALSE(RegQword(Hive::kLocalMachine, kProductKey, L"ChannelId").has_value());
  const auto outcome = Outcome("installer_install_complete");
  ASSERT_TRUE(outcome) << service_->CollectorEvents().dump();
  EXPECT_EQ((*outcome)["result"], "-2");
  EXPECT_EQ((*outcome)["error_code"], "102");
}

// ---- machine roots that cannot hold a machine ----

enum class BadRoot { kFile, kEmptyReadOnly, kNoDatabase, kReadOnly, kDamagedPage, kDescription };

struct RootCase {
  const char* name;
  BadRoot kind;
  const char* cause;  // in the message
  bool names_registry;  // the message names registry.db rather than the root
  const char* description = nullptr;  // kDescription: machine.json holds this
};

// A hand-edited description with a second drive, a display and an antivirus product.
constexpr char kEditedWithAStrayComma[] = R"({
  "user": "u",
  "drives": [
    {"letter": "C", "file_system": "NTFS", "kind": "fixed", "ssd": true},
    {"letter": "D", "file_system": "NTFS", "kind": "fixed", "ssd": false},
  ],
  "display": {"width": 2560, "height": 1440, "dpi": 120},
  "antivirus": ["Sentrix"]
}
)";

class BadMachineRootTest : public InstallRoadTest, public ::testing::WithParamInterface<RootCase> {};

TEST_P(BadMachineRootTest, EndsWithAReasonOnStderrAndCode106) {
  const RootCase& c = GetParam();
  const fs::path root = work_.path() / "machine";
  std::vector<std::string> prefix;
  switch (c.kind) {
    case BadRoot::kFile:
      WriteFile(root, "not a folder\n");
      break;
    case BadRoot::kNoDatabase:
      { platform::Machine seeded(root); }
      for (const char* extra : {"registry.db-wal", "registry.db-shm"}) fs::remove(root / extra);
      WriteFile(root / "registry.db", std::string(4096, 'x'));
      break;
    case BadRoot::kDamagedPage: {
      {
        platform::Machine seeded(root);
        for (int i = 0; i < 200; ++i)
          ASSERT_EQ(seeded.registry().CreateKey(Hive::kLocalMachine, L"SOFTWARE\\Filler\\K" + std::to_wstring(i)),
                    platform::reg::kSuccess);
      }
      for (const char* extra : {"registry.db-wal", "registry.db-shm"}) fs::remove(root / extra);
      // The header (page 1) stays intact; the third page is overwritten.
      ASSERT_GT(fs::file_size(root / "registry.db"), 3u * 4096);
      std::fstream db(root / "registry.db", std::ios::in | std::ios::out | std::ios::binary);
      db.seekp(2 * 4096);
      const std::string junk(4096, '\x5a');
      db.write(junk.data(), junk.size());
      break;
    }
    case BadRoot::kDescription:
      { platform::Machine seeded(root); }
      WriteFile(root / "machine.json", c.description);
      break;
    case BadRoot::kReadOnly:
      { platform::Machine seeded(root); }
      [[fallthrough]];
    case BadRoot::kEmptyReadOnly:
      fs::create_directories(root);
      // Read-only for root too: a read-only bind mount in a private mount namespace.
      prefix = {"unshare", "-rm", "sh", "-c",
                "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 120; shift; exec \"$@\"", "sh",
                root.string()};
      break;
  }
  const int code = Wait(Start({"--mode=2", "--disable-self-update=1"}, prefix, root));
  ASSERT_NE(code, 120) << "no read-only mount could be made";
  const std::string err = ReadFile(stderr_);
  EXPECT_EQ(code, 106) << err;
  EXPECT_EQ(Count(err, "\n"), 1u) << err;
  EXPECT_EQ(err.rfind("VelmoroInstaller: ", 0), 0u) << err;
  const fs::path named = c.names_registry                    ? root / "registry.db"
                         : c.kind == BadRoot::kDescription ? root / "machine.json"
                                                           : root;
  EXPECT_NE(err.find(named.string()), std::string::npos) << err;
  EXPECT_NE(err.find(c.cause), std::string::npos) << err;
  if (c.kind == BadRoot::kFile) {
    EXPECT_EQ(ReadFile(root), "not a folder\n");
  }
  if (c.kind == BadRoot::kEmptyReadOnly) {
    EXPECT_TRUE(fs::is_empty(root));
  }
  if (c.kind == BadRoot::kDescription) {
    // Refused, not rebuilt.
    EXPECT_EQ(ReadFile(root / "machine.json"), c.description);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roots, BadMachineRootTest,
    ::testing::Values(RootCase{"AFile", BadRoot::kFile, "is not a folder", false},
                      RootCase{"AnEmptyReadOnlyFolder", BadRoot::kEmptyReadOnly, "Read-only file system", false},
                      RootCase{"ARegistryThatIsNoDatabase", BadRoot::kNoDatabase, "file is not a database", true},
                      RootCase{"AReadOnlyRoot", BadRoot::kReadOnly, "Read-only file system", false},
                      RootCase{"ARegistryWithADamagedPage", BadRoot::kDamagedPage, "is damaged", true},
                      RootCase{"ADescriptionWithAStrayComma", BadRoot::kDescription,
                               "is not JSON: parse error at line 6", false, kEditedWithAStrayComma},
                      RootCase{"AnEmptyDescription", BadRoot::kDescription, "names no drives", false, "{}"},
                      RootCase{"ADescriptionThatIsNoJson", BadRoot::kDescription, "is not JSON", false, "not json\n"},
                      RootCase{"ADescriptionWithADriveWithoutLetter", BadRoot::kDescription, "has a bad drive 1",
                               false, R"({"drives": [{"kind": "fixed"}]})"}),
    [](const ::testing::TestParamInfo<RootCase>& info) { return std::string(info.param.name); });

// ---- a machine whose description is gone or cannot be taken ----

enum class Description { kMissing, kDanglingLink, kFolder, kFile };

struct DescriptionCase {
  const char* name;
  Description kind;
  const char* cause;      // in the installer's line
  const char* reg_cause;  // in velmoro-reg's line
  std::string text = {};  // kFile: machine.json holds this
};

class DamagedDescriptionTest : public InstallRoadTest, public ::testing::WithParamInterface<DescriptionCase> {};

// A machine that lost its description, or whose description cannot be taken, is refused
// by the installer (106) and by velmoro-reg (1) in one line naming the file, and neither
// makes, changes or seeds anything in the root: the drives, display and names set by hand
// stay for the one who restores the description.
TEST_P(DamagedDescriptionTest, IsRefusedInOneLineAndTheRootStaysAsItWas) {
  const DescriptionCase& c = GetParam();
  const fs::path root = work_.path() / "machine";
  {
    platform::Machine seeded(root);
    platform::Drive d;
    d.letter = L'D';
    seeded.SetDrives({platform::Drive{}, d});
    seeded.SetDisplay(platform::DisplayDescription{});
  }
  ASSERT_TRUE(fs::is_directory(root / "drive_d"));
  const fs::path desc = root / "machine.json";
  fs::remove(root / ".lock");
  fs::remove(desc);
  switch (c.kind) {
    case Description::kMissing:
      break;
    case Description::kDanglingLink:
      fs::create_symlink(root / "machine.json.moved", desc);
      break;
    case Description::kFolder:
      fs::create_directory(desc);
      break;
    case Description::kFile:
      WriteFile(desc, c.text);
      break;
  }
  const auto before = Listing(root);

  const auto started = std::chrono::steady_clock::now();
  // A hang bound: the parser took 16 s over ten megabytes of "[", minutes under the sanitizers.
  const int code =
      WaitWithin(Start({"--mode=2", "--disable-self-update=1"}, {}, root), std::chrono::seconds(40)).value_or(-1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[description] %s: installer ended %d after %.2f s\n", c.name, code, seconds);
  const std::string err = ReadFile(stderr_);
  ASSERT_NE(code, -1) << "the installer did not end within 40 s: the description was read whole, not refused "
                         "unread\n" << err;
  EXPECT_EQ(code, 106) << err;
  EXPECT_EQ(Count(err, "\n"), 1u) << err;
  EXPECT_EQ(err.rfind("VelmoroInstaller: machine description " + desc.string() + " ", 0), 0u) << err;
  EXPECT_NE(err.find(c.cause), std::string::npos) << err;
  EXPECT_EQ(ListingDifference(before, Listing(root)), "") << "the installer";

  const std::string reg = Quote((testing_support::BuildDir() / "velmoro-reg").string()) + " --root " +
                          Quote(root.string()) + " add 'HKLM\\SOFTWARE\\T' /v n /d 1 /f";
  const std::string reg_out = Output(reg + " 2>&1; echo \"exit $?\"");
  EXPECT_NE(reg_out.find("\nexit 1\n"), std::string::npos) << reg_out;
  EXPECT_EQ(Count(reg_out, "\n"), 2u) << reg_out;
  EXPECT_EQ(reg_out.rfind("ERROR: ", 0), 0u) << reg_out;
  EXPECT_NE(reg_out.find(desc.string()), std::string::npos) << reg_out;
  EXPECT_NE(reg_out.find(c.reg_cause), std::string::npos) << reg_out;
  if (c.kind == Description::kMissing) {
    // What the user can do: no run makes this machine whole.
    EXPECT_NE(reg_out.find("): restore it, or use an empty folder for a new machine"), std::string::npos) << reg_out;
  }
  EXPECT_EQ(ListingDifference(before, Listing(root)), "") << "velmoro-reg";
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, DamagedDescriptionTest,
    ::testing::Values(
        DescriptionCase{"Missing", Description::kMissing, "is missing from a root that holds a machine (drive_c, drive_d",
                        "is missing from a root that holds a machine (drive_c, drive_d"},
        DescriptionCase{"ALinkToNothing", Description::kDanglingLink, "is a link to nothing", "is a link to nothing"},
        DescriptionCase{"AFolder", Description::kFolder, "is a folder", "is a folder"},
        DescriptionCase{"TenMegabytesOfBrackets", Description::kFile, "is larger than 1 MiB", "is larger than 1 MiB",
                        std::string(10u << 20, '[')},
        // Under the size bound, and as costly for the parser level by level.
        DescriptionCase{"AMebibyteOfBrackets", Description::kFile, "is nested deeper than 64 levels",
                        "is nested deeper than 64 levels", std::string(1u << 20, '[')},
        DescriptionCase{"WholeButOneByteOverTheBound", Description::kFile, "is larger than 1 MiB",
                        "is larger than 1 MiB",
                        std::string(R"({"drives": [{"letter": "C"}]})") + std::string((1u << 20) - 28, ' ')},
        DescriptionCase{"AnEmptyDrivesList", Description::kFile, "names no drives", "names no drives",
                        R"({"user": "u", "drives": []})"}),
    [](const ::testing::TestParamInfo<DescriptionCase>& info) { return std::string(info.param.name); });

// ---- a first run killed while it seeds its machine ----

platform::SeedStep g_kill_at_step;

class KilledSeedTest : public InstallRoadTest,
                       public ::testing::WithParamInterface<std::pair<platform::SeedStep, const char*>> {};

// kill -9 at a step of the first run's seed (a process of its own that seeds the root, as the
// installer's start-up does): the next installer run ends as a first run on an empty root
// does, with the product installed.
TEST_P(KilledSeedTest, TheNextRunSeedsTheRootAgainAndInstalls) {
  const pid_t seeding = ::fork();
  if (seeding == 0) {
    g_kill_at_step = GetParam().first;
    platform::Machine::SetSeedStepHookForTesting([](platform::SeedStep step) {
      if (step == g_kill_at_step) ::raise(SIGKILL);
    });
    try {
      platform::Machine m(root_.path());
    } catch (...) {
    }
    ::_exit(0);
  }
  ASSERT_EQ(WaitWithin(seeding, std::chrono::seconds(60)), 128 + SIGKILL);
  ASSERT_FALSE(fs::exists(root_.path() / "machine.json") && GetParam().first != platform::SeedStep::kDescribed);

  // The installer's log is in the root; a refused root has none.
  ASSERT_EQ(WaitWithin(Start({"--mode=2", "--disable-self-update=1"}), std::chrono::seconds(300)), 0)
      << ReadFile(stderr_);
  EXPECT_EQ(ReadFile(stderr_).find("machine"), std::string::npos) << ReadFile(stderr_);
  ExpectInstalled();
  EXPECT_FALSE(fs::exists(root_.path() / ".seed-unfinished"));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KilledSeedTest,
    ::testing::Values(std::pair{platform::SeedStep::kLocked, "AfterTheLock"},
                      std::pair{platform::SeedStep::kRegistryMade, "AfterTheRegistry"},
                      std::pair{platform::SeedStep::kFoldersMade, "AfterTheDriveFolders"},
                      std::pair{platform::SeedStep::kDescriptionWritten, "BeforeTheDescription"},
                      std::pair{platform::SeedStep::kDescribed, "AfterTheDescription"}),
    [](const auto& info) { return std::string(info.param.second); });

}  // namespace
