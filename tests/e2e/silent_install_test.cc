// The real installer executable in silent mode, as a user's machine runs it: a fresh
// machine root, the service stand-in on loopback serving a channel whose main package is a
// 7z archive made here with the 7z tool, a setup program that installs like the real one
// and a store program that records how it was started. Runs are killed at points of the
// install (the setup program offers hold points, the unpack is caught by freezing the run
// between checks), interrupted over IPC, watched by an SDK client process, and given a
// drive that fills up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <random>
#include <sstream>
#include <signal.h>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "ipc/ipc.h"
#include "marlet_sdk/src/report/marlet_config.h"
#include "marlet_sdk/src/report/transport/marlet_request.h"
#include "ipc/shm_channel.h"
#include "platform/machine.h"
#include "platform/named_objects.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tests/support/service_process.h"
#include "tests/support/installer_root.h"
#include "tests/support/lnk_report.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wandering_links.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr char kVersion[] = "5.2.0.1";

constexpr auto& Quote = testing_support::ShellQuote;

std::string Md5Of(const fs::path& file) {
  std::string out(32, '\0');
  FILE* p = ::popen(("md5sum " + Quote(file.string())).c_str(), "r");
  const size_t n = p ? ::fread(out.data(), 1, out.size(), p) : 0;
  if (p) ::pclose(p);
  return n == out.size() ? out : std::string();
}

// The main package: what the install stage waits for, a store that writes its arguments
// (NUL-ended) to $STORE_RECORD, and a setup program that copies the programs into the
// versioned folder of the install path and records the version, as the real one does.
// `more` adds to the package's folder before it is packed.
fs::path MakeMainPackage(const fs::path& dir, const fs::path& machine_root, size_t payload_bytes,
                         const std::function<void(const fs::path&)>& more = {}) {
  const fs::path src = dir / "src";
  fs::remove_all(src);
  const fs::path app_root = machine_root / "drive_c" / "Program Files" / "Obrisk" / "Velmoro" / "Application";
  WriteFile(src / "VelmoroLauncher.exe", "launcher\n");
  WriteFile(src / "Uninstall.exe", "uninstaller\n");
  WriteFile(src / "resources" / "icon" / "apk.ico", std::string(766, '\x02'));
  WriteFile(src / "Velmoro.exe", "runtime\n");
  // Incompressible, so the archive is big enough to be caught in the middle.
  std::string payload(payload_bytes, '\0');
  std::mt19937 random(7);
  for (char& c : payload) c = static_cast<char>(random());
  WriteFile(src / "resources" / "payload.bin", payload);
  WriteFile(src / "VelmoroStore.exe",
            "#!/bin/sh\n[ -n \"$STORE_RECORD\" ] || exit 0\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > "
            "\"$STORE_RECORD.part\"\nmv \"$STORE_RECORD.part\" \"$STORE_RECORD\"\n",
            true);
  const std::string reg = (testing_support::BuildDir() / "velmoro-reg").string();
  WriteFile(src / "Setup.exe",
            "#!/bin/sh\nhere=$(cd \"$(dirname \"$0\")\" && pwd)\n"
            // SETUP_HOLD: the first setup run announces itself and waits to be killed.
            "if [ -n \"$SETUP_HOLD\" ] && [ ! -e \"$SETUP_HOLD.done\" ]; then : > \"$SETUP_HOLD.done\"; "
            "echo $$ > \"$SETUP_HOLD.part\"; mv \"$SETUP_HOLD.part\" \"$SETUP_HOLD\"; exec sleep 60; fi\n"
            "root=" + Quote(app_root.string()) +
                "\nmkdir -p \"$root/" + kVersion + "\" || exit 11\ncp \"$here/VelmoroStore.exe\" \"$here/Velmoro.exe\" \"$root/" +
                kVersion + "/\" || exit 12\n" + Quote(reg) + " --root " + Quote(machine_root.string()) +
                " add 'HKLM\\SOFTWARE\\Obrisk\\Velmoro\\Velmoro' /v Version /d " + kVersion + " /f >/dev/null || exit 13\n"
                "if [ -n \"$SETUP_HOLD_AFTER\" ] && [ ! -e \"$SETUP_HOLD_AFTER.done\" ]; then : > \"$SETUP_HOLD_AFTER.done\"; "
                "echo $$ > \"$SETUP_HOLD_AFTER.part\"; mv \"$SETUP_HOLD_AFTER.part\" \"$SETUP_HOLD_AFTER\"; exec sleep 60; fi\n"
                // SETUP_FREEZE: the first setup run finishes its work, freezes the installer that
                // started it (E2E_INSTALLER_PID) before it hears the exit code, and exits 0.
                "if [ -n \"$SETUP_FREEZE\" ] && [ ! -e \"$SETUP_FREEZE.done\" ]; then : > \"$SETUP_FREEZE.done\"; "
                "kill -STOP \"$E2E_INSTALLER_PID\" || exit 14; echo 0 > \"$SETUP_FREEZE.part\"; "
                "mv \"$SETUP_FREEZE.part\" \"$SETUP_FREEZE\"; fi\nexit 0\n",
            true);
  if (more) more(src);
  const fs::path archive = dir / "files" / "Velmoro.7z";
  fs::create_directories(archive.parent_path());
  fs::remove(archive);
  // Fast compression: the payload does not shrink anyway. Links are stored as links.
  const std::string cmd =
      "cd " + Quote(src.string()) + " && 7z a -bd -y -mx=1 -snl " + Quote(archive.string()) + " . >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return archive;
}

class SilentInstallTest : public ::testing::Test {
 protected:
  static constexpr size_t kPayloadBytes = 300000;

  void SetUp() override {
    service_ = std::make_unique<testing_support::ServiceProcess>(
        testing_support::ServiceOptions{.files = work_.path() / "files"});
    UsePackage(kPayloadBytes);
    store_record_ = work_.path() / "store_argv";
  }
  // Makes the main package with that much incompressible payload and announces it.
  void UsePackage(size_t payload_bytes, const std::function<void(const fs::path&)>& more = {}) {
    archive_ = MakeMainPackage(work_.path(), root_.path(), payload_bytes, more);
    const json component{{"size", fs::file_size(archive_)}, {"type", 1},         {"name", "Velmoro"},
                         {"url", service_->BaseUrl() + "/files/Velmoro.7z"},      {"md5", Md5Of(archive_)},
                         {"version", kVersion}};
    service_->SetRoute("/v3/zozode_client_update", 200,
                       json{{"code", 0}, {"data", {{"version", kVersion}, {"components", json::array({component})}}}}.dump());
  }

  std::optional<std::wstring> RegString(platform::reg::Hive hive, const std::wstring& key, const std::wstring& name) {
    platform::Machine m(root_.path());
    platform::reg::Value v;
    if (m.registry().QueryValue(hive, key, name, &v) != platform::reg::kSuccess) return std::nullopt;
    if (v.type != platform::reg::kRegSz || v.data.size() < 2) return std::nullopt;
    std::wstring out;
    for (size_t i = 0; i + 1 < v.data.size(); i += 2) out.push_back(static_cast<wchar_t>(v.data[i] | (v.data[i + 1] << 8)));
    while (!out.empty() && out.back() == L'\0') out.pop_back();
    return out;
  }

  std::optional<uint64_t> RegQword(platform::reg::Hive hive, const std::wstring& key, const std::wstring& name) {
    platform::Machine m(root_.path());
    platform::reg::Value v;
    if (m.registry().QueryValue(hive, key, name, &v) != platform::reg::kSuccess) return std::nullopt;
    if (v.type != platform::reg::kRegQword || v.data.size() != 8) return std::nullopt;
    uint64_t out = 0;
    for (int i = 7; i >= 0; --i) out = (out << 8) | v.data[i];
    return out;
  }

  // Starts the installer; `prefix` runs it through another program (which ends by exec'ing
  // it, so the pid stays the installer's).
  pid_t Start(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    const std::string exe = (testing_support::BuildDir() / "VelmoroInstaller.exe").string();
    std::vector<std::string> all = prefix;
    all.push_back(exe);
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("VELMORO_MACHINE_ROOT", root_.path().c_str(), 1);
      ::setenv("VELMORO_SERVICE_HOST", service_host_.empty() ? service_->BaseUrl().c_str() : service_host_.c_str(), 1);
      ::setenv("STORE_RECORD", store_record_.c_str(), 1);
      if (!stderr_file_.empty()) {
        const int fd = ::open(stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
      }
      ::setenv("E2E_INSTALLER_PID", std::to_string(::getpid()).c_str(), 1);
      for (const auto& [name, value] : extra_env_) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }
  // Ends the run the way a power cut or a task manager would, a stopped one included.
  static void Kill(pid_t pid) {
    ::kill(pid, SIGKILL);
    Wait(pid);
  }
  // The whole install as a finished run leaves it: every file, the product's version and
  // its uninstall entry.
  void ExpectFullyInstalled() {
    using platform::reg::Hive;
    EXPECT_EQ(RegString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"Version"), L"5.2.0.1");
    EXPECT_EQ(RegString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro\\Velmoro", L"Version"), L"5.2.0.1");
    const std::wstring uninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmoro";
    EXPECT_EQ(RegString(Hive::kLocalMachine, uninstall, L"DisplayVersion"), L"5.2.0.1");
    EXPECT_TRUE(RegString(Hive::kLocalMachine, uninstall, L"UninstallString").has_value());
    EXPECT_TRUE(RegString(Hive::kClassesRoot, L"Velmoro", L"URL Protocol").has_value());
    EXPECT_EQ(ReadFile(Host(L"C:\\Program Files\\Obrisk\\Velmoro\\Application\\5.2.0.1\\Velmoro.exe")),
              "runtime\n");
    EXPECT_TRUE(fs::exists(Host(L"C:\\Program Files\\Obrisk\\Velmoro\\Application\\5.2.0.1\\VelmoroStore.exe")));
    // What was unpacked is the packed bytes.
    EXPECT_TRUE(ReadFile(root_.path() / "drive_c" / "VelmoroData" / "Component" / "Velmoro" / "resources" /
                         "payload.bin") == ReadFile(work_.path() / "src" / "resources" / "payload.bin"))
        << "the unpacked payload differs from the packed one";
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
  bool WaitForArchiveRequest() {
    for (int i = 0; i < 1500; ++i) {
      if (!service_->RequestsTo("/files/Velmoro.7z").empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Freezes the run while its unpack is half-way: the payload file has begun and is short.
  // The run goes on in slices between checks, so a check always sees a frozen file system.
  bool FreezeWhileUnpacking(pid_t installer, uintmax_t payload_bytes) {
    const fs::path unpack = root_.path() / "drive_c" / "VelmoroData" / "Component" / "Velmoro";
    const fs::path payload = unpack / "resources" / "payload.bin";
    for (int i = 0; i < 30000 && !fs::exists(unpack); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (int i = 0; i < 200000; ++i) {
      if (::kill(installer, SIGSTOP) != 0) return false;
      int status = 0;
      if (::waitpid(installer, &status, WUNTRACED) != installer || !WIFSTOPPED(status)) return false;
      std::error_code ec;
      const uintmax_t size = fs::file_size(payload, ec);
      if (!ec && size < payload_bytes) return true;
      if (!ec && size == payload_bytes) return false;  // the payload was written before a check
      ::kill(installer, SIGCONT);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return false;
  }
  std::string Log() { return testing_support::InstallerLog(root_.path()); }
  // An SDK client listening in this test's root, its stdout in `out`, until `stop` appears;
  // returns once it listens.
  // A peer that fills the lane of a listener's status handler (1,024 waiting) and the
  // channel's ring behind it. The listener it fills is the one that joins after this returns
  // (the caller starts it then); those there before read on. Its writes never force a
  // receiver out, however long one takes to read (a write that finds no room gives up after
  // 0.1 s and looks), so a busy machine changes how long the fill takes, not what it leaves.
  // It ends 0 once the ring is full, held by that listener, and the listener's receive loop
  // is held back by its full lane: the loop says it is alive, or the listener has taken
  // 1,026 of the filler's packets (one in its handler, 1,024 waiting, one in its loop).
  // It ends 1 when that listener left the channel, 2 when none joined or the fill did not
  // end within the hang bound.
  pid_t ForkFiller() {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t peer = ::fork();
    if (peer == 0) {
      ::close(ready[0]);
      ::setenv("VELMORO_MACHINE_ROOT", root_.path().c_str(), 1);
      platform::kobj::SetNamespaceTagForTesting("");
      ipc::shm::channel_info raw(ipc::GetClientName(ipc::kVizaraVev), platform::IsElevated());
      raw.connect(false);
      ipc::shm::ring_t* ring = raw.ring();
      if (!ring) ::_exit(2);
      auto connections = [ring] { return std::atomic_ref<uint32_t>(ring->connections).load(); };
      const uint32_t before = connections();
      (void)!::write(ready[1], "r", 1);
      ::close(ready[1]);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      uint32_t bit = 0;
      while ((bit = connections() & ~before) == 0) {
        if (std::chrono::steady_clock::now() > give_up) ::_exit(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if ((bit & (bit - 1)) != 0) ::_exit(2);  // more than one joined: which to fill is unknown
      auto alive = [ring, bit] { return std::atomic_ref<uint16_t>(ring->alive[__builtin_ctz(bit)]).load(); };
      const uint16_t alive_at_join = alive();
      // A wait for room that no loaded reader outlasts: nobody is forced out by this filler.
      constexpr uint64_t kNeverForcedMs = 3600 * 1000;
      constexpr uint64_t kLookAfterMs = 100;
      constexpr size_t kLaneFull = ipc::IpcMsgHandler::kMaxPending + 2;
      // The write index after each packet: at or past the end of its slots (other writers'
      // slots may come between), so a count of what the listener has read is never too high.
      std::vector<uint32_t> ends;
      for (int i = 0;; ++i) {
        std::string text = ipc::ToWire(ipc::IpcPacket(ipc::kInstaller, ipc::kVizaraVev, ipc::kMsgAppStatus,
                                                      json{{"status", "filler"}, {"i", i}}, false));
        text.push_back('\0');
        while (!raw.send(text.data(), text.size(), kNeverForcedMs, kLookAfterMs)) {
          if ((connections() & bit) == 0) ::_exit(1);
          if (std::chrono::steady_clock::now() > give_up) ::_exit(2);
          // Full while the listener has not read message n - 256, whose slot message n needs;
          // it has read every slot before that one.
          const uint32_t n = std::atomic_ref<uint32_t>(ring->write_index).load();
          ipc::shm::slot_t& oldest = ring->slots[n % ipc::shm::kSlotCount];
          const uint32_t read_to = n - ipc::shm::kSlotCount;
          const bool held = std::atomic_ref<uint64_t>(oldest.commit).load() == ~static_cast<uint64_t>(read_to) &&
                            (std::atomic_ref<uint64_t>(oldest.read_state).load() & bit) != 0;
          if (!held) continue;
          const size_t taken = static_cast<size_t>(std::count_if(
              ends.begin(), ends.end(), [&](uint32_t end) { return static_cast<int32_t>(read_to - end) >= 0; }));
          if (alive() != alive_at_join || taken >= kLaneFull) ::_exit(0);
        }
        ends.push_back(std::atomic_ref<uint32_t>(ring->write_index).load());
      }
    }
    ::close(ready[1]);
    char byte = 0;
    if (peer > 0 && ::read(ready[0], &byte, 1) != 1) ADD_FAILURE() << "the filler did not start";
    ::close(ready[0]);
    return peer;
  }

  pid_t StartListener(const fs::path& out, const fs::path& stop, const std::vector<std::string>& options) {
    const std::string client = (testing_support::BuildDir() / "velmoro-sdk-client").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("VELMORO_MACHINE_ROOT", root_.path().c_str(), 1);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(126);
      std::vector<std::string> args = {client, "listen", stop.string()};
      args.insert(args.end(), options.begin(), options.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(client.c_str(), argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 1500 && ReadFile(out).find("listening") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(ReadFile(out).find("listening"), std::string::npos) << ReadFile(out);
    return pid;
  }
  // The statuses a --json listener showed, each run of one status once; fillers left out.
  static std::vector<std::string> HeardStatuses(const fs::path& out) {
    std::vector<std::string> seen;
    std::istringstream lines(ReadFile(out));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] != '{') continue;
      const std::string status = json::parse(line, nullptr, false).value("status", "?");
      if (status != "filler" && (seen.empty() || seen.back() != status)) seen.push_back(status);
    }
    return seen;
  }
  // Seconds from the log's end line to `exited`, for the table of exit bounds (printed,
  // never asserted); -1 without an end line.
  static double SecondsAfterLogEnd(const std::string& log, std::chrono::system_clock::time_point exited) {
    const auto logged = testing_support::LogLineTime(log, log.rfind(" log end"));
    return logged ? std::chrono::duration<double>(exited - *logged).count() : -1;
  }
  static void PrintExitBound(const std::string& run, double seconds) {
    std::printf("[exit bound] %s: %.2f s from \"log end\" to exit\n", run.c_str(), seconds);
  }
  // Waits for the run and prints its exit bound.
  int WaitAndMeasure(pid_t pid, const std::string& run) {
    const int code = Wait(pid);
    PrintExitBound(run, SecondsAfterLogEnd(Log(), std::chrono::system_clock::now()));
    return code;
  }
  fs::path Host(const std::wstring& path) { return testing_support::HostPath(root_.path(), path); }
  fs::path KnownFolder(platform::KnownFolder f) { return testing_support::KnownFolderHost(root_.path(), f); }
  static size_t Links(const fs::path& folder) { return testing_support::CountLinks(folder); }
  std::vector<std::string> StoreArgs() {
    for (int i = 0; i < 1500 && !fs::exists(store_record_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> out;
    std::string cur;
    for (char c : ReadFile(store_record_)) {
      if (c == '\0') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    return out;
  }

  testing_support::TempDir root_, work_;
  fs::path archive_, store_record_;
  fs::path stderr_file_;      // where Start sends the installer's stderr, when set
  std::string service_host_;  // replaces the stand-in's address, when set
  std::vector<std::pair<std::string, std::string>> extra_env_;  // more variables for the runs
  std::unique_ptr<testing_support::ServiceProcess> service_;
};

TEST_F(SilentInstallTest, AFailedRunSaysWhyOnStderr) {
  stderr_file_ = work_.path() / "stderr.txt";
  // The component list refused, then no service at all (nothing listens on port 1).
  service_->SetRoute("/v3/zozode_client_update", 200, R"({"code":1})");
  EXPECT_EQ(Wait(Start({"--mode=2", "--disable-self-update=1"})), 6) << Log();
  const std::string refused = ReadFile(stderr_file_);
  EXPECT_NE(refused.find("VelmoroInstaller: request compinfo fail, exit code 6; log: "), std::string::npos) << refused;
  EXPECT_NE(refused.find("velmoro_install.log"), std::string::npos) << refused;

  service_host_ = "http://127.0.0.1:1";
  EXPECT_EQ(Wait(Start({"--mode=2", "--disable-self-update=1"})), 1) << Log();
  const std::string unreachable = ReadFile(stderr_file_);
  EXPECT_NE(unreachable.find("exit code 1 (no component list from http://127.0.0.1:1/v3/zozode_client_update: "
                             "http code 0, error code 7: "),
            std::string::npos)
      << unreachable;
}

TEST_F(SilentInstallTest, InstallsMakesTheLinksOpensTheStoreAndReports) {
  const std::string source = R"({"channel_id":2100})";
  ASSERT_EQ(Wait(Start({"--mode=2", "--disable-self-update=1", "--from-source=" + source})), 0) << Log();
  const std::string log = Log();
  // The install stage's steps, in order.
  size_t at = 0;
  for (const char* line : {"NotifyInstallStart", "set pre registery success", "start install Velmoro",
                           "extract file success", "execute setup success", "install success Velmoro",
                           "install comps success", "set post registery success", "NotifyInstallEnd",
                           "NotifyComplete"}) {
    const size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << log;
    if (found != std::string::npos) at = found;
  }
  const size_t start = log.find(R"(report common_action: {)");
  ASSERT_NE(start, std::string::npos) << log;
  EXPECT_NE(log.find(R"("state":"start")", start), std::string::npos);
  const size_t complete = log.find(R"("state":"complete")", start);
  EXPECT_NE(complete, std::string::npos) << log;
  EXPECT_NE(log.find("report installer_launch_store: "), std::string::npos) << log;
  // The crash trace logs every throw, caught or not: a clean first run throws none.
  EXPECT_EQ(log.find("Crash!!!"), std::string::npos) << log;

  EXPECT_EQ(ReadFile(Host(L"C:\\Program Files\\Obrisk\\Velmoro\\Application\\5.2.0.1\\Velmoro.exe")), "runtime\n");
  EXPECT_EQ(Links(KnownFolder(platform::KnownFolder::kDesktop)), 1u);
  EXPECT_EQ(Links(KnownFolder(platform::KnownFolder::kStartMenuPrograms)), 1u);
  const auto args = StoreArgs();
  ASSERT_EQ(args.size(), 4u) << log;
  EXPECT_EQ(args[0], "--from");
  EXPECT_EQ(args[2], "--pseudo-protocol");
  EXPECT_EQ(args[3].rfind("velmoro://client/windowActive?", 0), 0u) << args[3];

  // What the install registered.
  using platform::reg::Hive;
  EXPECT_EQ(RegString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"InstallPath"),
            L"C:\\Program Files\\Obrisk\\Velmoro");
  EXPECT_EQ(RegString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"Version"), L"5.2.0.1");
  EXPECT_EQ(RegString(Hive::kLocalMachine, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmoro",
                      L"DisplayVersion"),
            L"5.2.0.1");
  EXPECT_TRUE(RegString(Hive::kClassesRoot, L"Velmoro", L"URL Protocol").has_value());
  EXPECT_EQ(RegQword(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"ChannelId"), 2100u);
  EXPECT_EQ(RegString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"InstallSource"),
            std::wstring(source.begin(), source.end()));
  for (const wchar_t* name : {L"VelmoroAutoStartSwitch", L"AppStoreAutoStartSwitch"})
    EXPECT_EQ(RegQword(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro\\Settings\\VelmoroStore", name), 1u) << name;

  // A second run finds the product installed: it reports start and complete, opens the
  // store and downloads nothing.
  const size_t fetched = service_->RequestsTo("/files/Velmoro.7z").size();
  std::filesystem::remove(store_record_);
  ASSERT_EQ(Wait(Start({"--mode=2", "--disable-self-update=1"})), 0) << Log();
  EXPECT_EQ(service_->RequestsTo("/files/Velmoro.7z").size(), fetched);
  const std::string second = Log().substr(log.size());
  const size_t start2 = second.find(R"(report common_action: {)");
  ASSERT_NE(start2, std::string::npos) << second;
  EXPECT_NE(second.find(R"("state":"complete")", start2), std::string::npos) << second;
  EXPECT_EQ(second.find("install_task exit"), std::string::npos) << second;
  EXPECT_EQ(StoreArgs().size(), 4u);
}

// On a machine that never had the product, no probe of the run makes the install folder
// before the environment record reads its creation time.
TEST_F(SilentInstallTest, AFreshMachineReportsNoInstallTime) {
  ASSERT_EQ(Wait(Start({"--mode=2"})), 0) << Log();
  const auto policy = service_->RequestsTo("/pc_lumo/zozode_get_downloader_policy");
  ASSERT_FALSE(policy.empty()) << "the run sent no environment record";
  const json body = json::parse(policy[0].value("body", std::string("{}")));
  ASSERT_TRUE(body.contains("env_info")) << body.dump();
  EXPECT_EQ(body["env_info"]["lumo_install_time"], 0) << body["env_info"].dump();
}

TEST_F(SilentInstallTest, PauseAndResumeOverIpcThenTheInstallCompletes) {
  service_->SetFault("/files/Velmoro.7z", "slow:100000");
  const pid_t installer = Start({"--mode=2", "--disable-self-update=1", "--app-id=com.obrisk.game",
                                 "--sdk-product=partner"});
  ASSERT_TRUE(WaitForArchiveRequest()) << Log();
  // A command for another app or from another source changes nothing.
  EXPECT_EQ(SendCommand(json{{"code", 1}, {"app_id", "com.other"}, {"source", "partner"}}), 0);
  EXPECT_EQ(SendCommand(json{{"code", 1}, {"app_id", "com.obrisk.game"}, {"source", "partner"}}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(SendCommand(json{{"code", 0}, {"app_id", "com.obrisk.game"}, {"source", "partner"}}), 0);
  EXPECT_EQ(Wait(installer), 0) << Log();
  const std::string log = Log();
  const size_t pause = log.find("[user-ctrl] pause");
  const size_t resume = log.find("[user-ctrl] resume");
  EXPECT_NE(pause, std::string::npos) << log;
  EXPECT_NE(resume, std::string::npos) << log;
  EXPECT_LT(pause, resume);
  EXPECT_EQ(log.find("[user-ctrl] pause", pause + 1), std::string::npos) << "the other app's pause was applied";
}

// The log takes the first ten commands and counts the rest, but never leaves out the stop
// that ends the run: a 102 in a log always has its cause.
TEST_F(SilentInstallTest, AStopAfterManyCommandsIsLoggedBeforeTheLogEnds) {
  service_->SetFault("/files/Velmoro.7z", "stall:100");
  const pid_t installer = Start({"--mode=2", "--disable-self-update=1"});
  ASSERT_TRUE(WaitForArchiveRequest()) << Log();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(SendCommand(json{{"code", i % 2 ? 0 : 1}}), 0) << i;
  EXPECT_EQ(SendCommand(json{{"code", 2}}), 0);
  EXPECT_EQ(Wait(installer), 102) << Log();
  const std::string log = Log();
  const size_t stop = log.find("[user-ctrl] stop"), end = log.rfind(" log end");
  ASSERT_NE(stop, std::string::npos) << log;
  ASSERT_NE(end, std::string::npos) << log;
  EXPECT_LT(stop, end) << log;
  EXPECT_EQ(log.find("[user-ctrl] stop", stop + 1), std::string::npos) << log;
  // The bound still holds for the others: ten lines, the rest counted once.
  size_t lines = 0;
  for (const char* name : {"[user-ctrl] pause", "[user-ctrl] resume"})
    for (size_t at = log.find(name); at != std::string::npos; at = log.find(name, at + 1)) ++lines;
  EXPECT_EQ(lines, 10u) << log;
  EXPECT_NE(log.find("[user-ctrl] 10 more commands, not logged one by one"), std::string::npos) << log;
}

// A run killed at a point of the install stage; the next run must end fully installed and
// never take the half-done install for an installation.
enum class KillPoint {
  kDownloading,     // the main package's archive requested, its download stalled
  kUnpacking,       // the main package's archive half unpacked
  kSetupRunning,    // its setup started, nothing copied yet
  kSetupInstalled,  // its setup copied the programs and wrote its version, still running
  kSetupExited,     // its setup ended with 0; the installer had not registered anything yet
  kRegistered,      // the product registered and the store opened; the links not made yet
};

struct KillCase {
  const char* name;
  KillPoint point;
  const char* hold;  // the setup program's hold variable, if the point is one of its
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledDuringInstallTest : public SilentInstallTest, public ::testing::WithParamInterface<KillCase> {
 protected:
  // What lnkinfo, a reader independent of ours, makes of each link a finished install leaves.
  void ExpectTheLinks() {
    const fs::path desktop = KnownFolder(platform::KnownFolder::kDesktop) / "ObriskLumo-zoradira.lnk";
    const fs::path start_menu = KnownFolder(platform::KnownFolder::kStartMenuPrograms) / "ObriskLumo-zoradira.lnk";
    for (const auto& [link, from] : {std::pair{desktop, "2"}, std::pair{start_menu, "4"}}) {
      SCOPED_TRACE(link.string());
      ASSERT_TRUE(fs::is_regular_file(link)) << "no link";
      const std::string report = testing_support::LnkInfo(link);
      EXPECT_EQ(testing_support::LnkField(report, "Local path"),
                "C:\\Program Files\\Obrisk\\Velmoro\\Application\\VelmoroLauncher.exe")
          << report;
      EXPECT_EQ(testing_support::LnkField(report, "Command line arguments"),
                std::string("--from \"") + from + "\" --launch-proc-name \"VelmoroStore.exe\" ")
          << report;
    }
  }
  // The run was killed once the product counted as installed and before any link was on
  // disk. The next run takes the installation as it is and makes the links; a run after
  // that leaves the links to the user.
  void ExpectKilledBetweenRegistrationAndLinks() {
    using platform::reg::Hive;
    const fs::path desktop = KnownFolder(platform::KnownFolder::kDesktop);
    const fs::path start_menu = KnownFolder(platform::KnownFolder::kStartMenuPrograms);
    ExpectFullyInstalled();
    ASSERT_EQ(Links(desktop) + Links(start_menu), 0u) << "a link was made before the kill";
    ASSERT_NE(Log().find("write uninstall registry: true"), std::string::npos) << Log();

    size_t before = Log().size();
    ASSERT_EQ(Wait(Start({"--mode=2", "--disable-self-update=1"})), 0) << Log().substr(before);
    const std::string second = Log().substr(before);
    EXPECT_EQ(second.find("NotifyInstallStart"), std::string::npos) << "the installation was installed again\n"
                                                                     << second;
    EXPECT_NE(second.find("the links of an earlier install were not made, making them"), std::string::npos)
        << second;
    ExpectTheLinks();
    ExpectFullyInstalled();

    // The user removes them; they stay removed.
    fs::remove(desktop / "ObriskLumo-zoradira.lnk");
    fs::remove(start_menu / "ObriskLumo-zoradira.lnk");
    before = Log().size();
    ASSERT_EQ(Wait(Start({"--mode=2", "--disable-self-update=1"})), 0) << Log().substr(before);
    EXPECT_EQ(Links(desktop) + Links(start_menu), 0u) << Log().substr(before);
    EXPECT_EQ(Log().substr(before).find("links of an earlier install"), std::string::npos) << Log().substr(before);
  }
};

TEST_P(KilledDuringInstallTest, TheNextRunEndsFullyInstalled) {
  const KillCase& c = GetParam();
  using platform::reg::Hive;
  // Large enough for its unpack to be caught half-way.
  const size_t payload_bytes = c.point == KillPoint::kUnpacking ? (24u << 20) : kPayloadBytes;
  if (payload_bytes != kPayloadBytes) UsePackage(payload_bytes);
  const fs::path hold = work_.path() / "hold";
  if (c.hold) ::setenv(c.hold, hold.c_str(), 1);
  const pid_t installer = Start({"--mode=2", "--disable-self-update=1"});
  if (c.hold) ::unsetenv(c.hold);
  const fs::path desktop = KnownFolder(platform::KnownFolder::kDesktop);
  // The desktop link is written beside its name and renamed; a FIFO in that place holds the
  // write in its open until the kill, with nothing of any link on disk.
  const fs::path held_link = desktop / ("ObriskLumo-zoradira.lnk.tmp-" + std::to_string(installer));
  if (c.point == KillPoint::kUnpacking) {
    const bool frozen = FreezeWhileUnpacking(installer, payload_bytes);
    if (!frozen) Kill(installer);
    ASSERT_TRUE(frozen) << "the unpack was not caught half-way\n" << Log();
  } else if (c.point == KillPoint::kRegistered) {
    fs::create_directories(desktop);
    ASSERT_EQ(::mkfifo(held_link.c_str(), 0644), 0);
    // The link's name is recorded right before its file is written.
    const std::wstring values = L"SOFTWARE\\Obrisk\\Velmoro\\Env\\Values";
    bool writing_links = false;
    for (int i = 0; i < 3000 && !writing_links; ++i) {
      writing_links = RegString(Hive::kCurrentUser, values, L"LastLnk").has_value();
      if (!writing_links) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!writing_links) Kill(installer);
    ASSERT_TRUE(writing_links) << "the run never came to its links\n" << Log();
  } else {
    for (int i = 0; i < 3000 && !fs::exists(hold); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(hold)) << Log();
  }
  Kill(installer);
  if (c.hold) {
    const pid_t setup = std::atoi(ReadFile(hold).c_str());
    if (setup > 0) ::kill(setup, SIGKILL);
  }
  if (c.point == KillPoint::kRegistered) {
    fs::remove(held_link);
    ExpectKilledBetweenRegistrationAndLinks();
    return;
  }
  // The kill left a half-done install: no product version, no uninstall entry.
  EXPECT_FALSE(RegString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"Version").has_value());
  EXPECT_FALSE(RegString(Hive::kLocalMachine, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmoro",
                         L"DisplayVersion")
                   .has_value());
  if (c.point == KillPoint::kSetupInstalled || c.point == KillPoint::kSetupExited) {
    // The setup's own part is there: alone it would pass for an installation.
    EXPECT_EQ(RegString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro\\Velmoro", L"Version"), L"5.2.0.1");
    EXPECT_TRUE(fs::exists(Host(L"C:\\Program Files\\Obrisk\\Velmoro\\Application\\5.2.0.1\\VelmoroStore.exe")));
  }

  const size_t before = Log().size();
  ASSERT_EQ(Wait(Start({"--mode=2", "--disable-self-update=1"})), 0) << Log().substr(before);
  // The second run installed (it did not take the half-done one for installed).
  const std::string second = Log().substr(before);
  EXPECT_NE(second.find("NotifyInstallStart"), std::string::npos) << second;
  EXPECT_NE(second.find("set post registery success"), std::string::npos) << second;
  ExpectFullyInstalled();
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledDuringInstallTest,
    ::testing::Values(KillCase{"Unpacking", KillPoint::kUnpacking, nullptr},
                      KillCase{"SetupRunning", KillPoint::kSetupRunning, "SETUP_HOLD"},
                      KillCase{"SetupInstalled", KillPoint::kSetupInstalled, "SETUP_HOLD_AFTER"},
                      KillCase{"SetupExitedBeforeRegistration", KillPoint::kSetupExited, "SETUP_FREEZE"},
                      KillCase{"RegisteredBeforeTheLinks", KillPoint::kRegistered, nullptr}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });


// The run's last events, handed in at shutdown, against a collector that answers 0.8 s
// late: twenty runs in a row, a fresh machine's first (its collector refusing) and nineteen
// on the installed one. No event arrives twice and every reply is read. What a run could
// not send (refused, or not sent by its bounded exit) waits in the SDK's store, which a run
// first reads 5 s after its SDK started: the short runs on the installed machine may end
// before that, so it waits for a longer one. The last run installs again with its update
// list 10 s late, long enough to read the store: it sends what the twenty left, and only its
// own last events may stay.
TEST_F(SilentInstallTest, TheLastEventsOfTwentyRunsArriveOnceAndAreAcknowledged) {
  testing_support::ServiceProcess collector({.collector = true, .collector_fault = "refuse"});
  extra_env_ = {{Marlet::kReportHostVariable, collector.CollectorHost()},
                {Marlet::kPublicKeyVariable, collector.CollectorKeyVariable()}};
  // The SDK's store, read with the sqlite3 tool: "log_id event_code" of each row.
  auto stored = [&] {
    std::vector<std::string> rows;
    size_t stores = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("mc_", 0) != 0 || name.size() < 6 || name.substr(name.size() - 6) != "_0e.db") continue;
      ++stores;
      std::string out;
      FILE* p = ::popen(("sqlite3 -json " + Quote(entry.path().string()) +
                         " 'SELECT event_code, CAST(event_content AS TEXT) AS content FROM marlet_events'")
                            .c_str(),
                        "r");
      char buffer[4096];
      for (size_t n; p && (n = ::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
      EXPECT_TRUE(p && ::pclose(p) == 0) << entry.path() << ": the sqlite3 tool failed";
      if (out.find_first_not_of(" \r\n") == std::string::npos) continue;  // no rows
      for (const json& row : json::parse(out)) {
        const json content = json::parse(row["content"].get<std::string>());
        rows.push_back(content["log_id"].get<std::string>() + " " + row["event_code"].get<std::string>());
      }
    }
    EXPECT_EQ(stores, 1u);
    return rows;
  };
  auto received = [&] {
    std::map<std::string, int> times;
    for (const auto& e : collector.CollectorEvents())
      ++times[e["params"]["log_id"].get<std::string>() + " " + e["event_code"].get<std::string>()];
    return times;
  };
  for (int run = 0; run < 20; ++run) {
    ASSERT_EQ(WaitAndMeasure(Start({"--mode=2", "--disable-self-update=1"}), run == 0 ? "fresh machine, collector refusing"
                                                                              : "installed, collector 0.8 s late"),
              0)
        << Log();
    if (run == 0) {
      // The port was closed: every event of the run waits in the store.
      EXPECT_EQ(collector.CollectorEvents().size(), 0u);
      EXPECT_GE(stored().size(), 4u) << Log();
      collector.SetCollectorFault("delay:800");
    }
  }
  // Every event of the twenty runs: sent by its own run, or left stored for a later one.
  const std::map<std::string, int> sent_by_their_runs = received();
  const std::vector<std::string> left_by_them = stored();
  std::set<std::string> twenty;
  for (const auto& [event, times] : sent_by_their_runs) twenty.insert(event);
  for (const auto& event : left_by_them) EXPECT_TRUE(twenty.insert(event).second) << event << " sent and still stored";
  EXPECT_GE(twenty.size(), 20u * 4) << "fewer events than the runs reported";

  // The product's mark gone, the last run installs again and waits 10 s for its list.
  {
    platform::Machine m(root_.path());
    ASSERT_EQ(m.registry().DeleteValue(platform::reg::Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"Version"),
              platform::reg::kSuccess);
  }
  service_->SetFault("/v3/zozode_client_update", "delay:10000");
  const size_t before = Log().size();
  ASSERT_EQ(WaitAndMeasure(Start({"--mode=2", "--disable-self-update=1"}), "installs again, list 10 s late"), 0)
      << Log().substr(before);
  ExpectFullyInstalled();
  const std::map<std::string, int> all = received();
  for (const auto& [event, times] : all) EXPECT_EQ(times, 1) << event << " received " << times << " times";
  for (const auto& event : twenty) EXPECT_EQ(all.count(event), 1u) << event << " of the twenty runs never arrived";
  for (const auto& x : collector.CollectorExchanges()) EXPECT_EQ(x["outcome"], "replied") << x.dump();
  // Left now: only the last run's own last events, never sent.
  const std::vector<std::string> left = stored();
  for (const auto& event : left) {
    EXPECT_EQ(twenty.count(event), 0u) << event << ": an event of the twenty runs left stored to be sent again";
    EXPECT_EQ(all.count(event), 0u) << event << " sent and still stored";
  }
  std::printf("[kept] events stored after the twenty runs: %zu; after the last: %zu\n", left_by_them.size(),
              left.size());
}

// Runs stopped over IPC at each point of the install finish clean under the sanitizers:
// the exit code of a stop, no sanitizer report, nothing written after the log's end, and
// no thread left for the exit handlers (a run ended while the setup program holds the
// engine ends without them, 103).
struct StopCase {
  const char* name;
  KillPoint point;
  std::set<int> codes;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedDuringInstallTest : public SilentInstallTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedDuringInstallTest, EndsClean) {
  const StopCase& c = GetParam();
  {
    stderr_file_ = work_.path() / (std::string("stderr_") + c.name);
    const size_t payload_bytes = c.point == KillPoint::kUnpacking ? (24u << 20) : kPayloadBytes;
    UsePackage(payload_bytes);
    service_->SetFault("/files/Velmoro.7z", c.point == KillPoint::kDownloading ? "stall:100" : "");
    const fs::path hold = work_.path() / (std::string("hold_") + c.name);
    if (c.point == KillPoint::kSetupRunning) ::setenv("SETUP_HOLD", hold.c_str(), 1);
    const pid_t installer = Start({"--mode=2", "--disable-self-update=1"});
    ::unsetenv("SETUP_HOLD");
    if (c.point == KillPoint::kDownloading) {
      ASSERT_TRUE(WaitForArchiveRequest()) << Log();
    } else if (c.point == KillPoint::kUnpacking) {
      const bool frozen = FreezeWhileUnpacking(installer, payload_bytes);
      if (!frozen) Kill(installer);
      ASSERT_TRUE(frozen) << "the unpack was not caught half-way\n" << Log();
    } else {
      for (int i = 0; i < 3000 && !fs::exists(hold); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(fs::exists(hold)) << Log();
    }
    // The unpack takes the stop as it goes (102), but one that lands as the last bytes
    // are written is heard only once the install has completed (0).
    if (c.point == KillPoint::kUnpacking) ::kill(installer, SIGCONT);
    EXPECT_EQ(SendCommand(json{{"code", 2}}), 0);
    const int code = WaitAndMeasure(installer, std::string("stop over IPC during ") + c.name);
    if (c.point == KillPoint::kSetupRunning) {
      const pid_t setup = std::atoi(ReadFile(hold).c_str());
      if (setup > 0) ::kill(setup, SIGKILL);
    }
    EXPECT_TRUE(c.codes.count(code)) << "exit code " << code << "\n" << Log();
    const std::string err = ReadFile(stderr_file_);
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "ThreadSanitizer"})
      EXPECT_EQ(err.find(report), std::string::npos) << err;
    const std::string log = Log();
    const size_t end = log.rfind(" log end\n");
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_EQ(log.substr(end + 9), std::string(65, '=') + "\n") << "written after the log ended: " << log.substr(end);
    if (code != 0) {
      EXPECT_NE(log.find("[user-ctrl] stop"), std::string::npos) << log;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Points, StoppedDuringInstallTest,
                         ::testing::Values(StopCase{"Download", KillPoint::kDownloading, {102}},
                                           StopCase{"Unpack", KillPoint::kUnpacking, {0, 102, 103}},
                                           StopCase{"Setup", KillPoint::kSetupRunning, {103}}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// 300 links whose targets wander through a chain of 40 are unpacked before the payload; a
// stop over IPC while the payload is half written ends the run as a stop (102), however
// many links stand, and the component's folder goes with them.
TEST_F(SilentInstallTest, AStopAfterHundredsOfWanderingLinksEndsAsAStopAndLeavesNothing) {
  constexpr size_t kPayload = 24u << 20;
  UsePackage(kPayload, [](const fs::path& src) { testing_support::MakeWanderingLinks(src, 300); });
  const pid_t installer = Start({"--mode=2", "--disable-self-update=1"});
  const bool frozen = FreezeWhileUnpacking(installer, kPayload);
  if (!frozen) Kill(installer);
  ASSERT_TRUE(frozen) << "the unpack was not caught half-way\n" << Log();
  const fs::path unpack = root_.path() / "drive_c" / "VelmoroData" / "Component" / "Velmoro";
  size_t links = 0;
  for (const auto& e : fs::directory_iterator(unpack)) links += e.is_symlink() ? 1 : 0;
  EXPECT_EQ(links, 339u) << "the links were not all made before the payload";
  // Handed in while the run is frozen, so the stop is there before the payload's end.
  EXPECT_EQ(SendCommand(json{{"code", 2}}), 0);
  ::kill(installer, SIGCONT);
  EXPECT_EQ(WaitAndMeasure(installer, "stop over IPC after 300 wandering links"), 102) << Log();
  EXPECT_FALSE(fs::exists(unpack)) << "the component's folder was left";
  EXPECT_NE(Log().find("extract file stopped"), std::string::npos) << Log();
}

// A diagnosis stopped by an exit may leave part of its working folder: 20,000 copies and a
// folder inside. The next run removes it as it starts, whatever it then does.
TEST_F(SilentInstallTest, TheNextRunRemovesTheWorkingFolderOfAStoppedDiagnosis) {
  platform::Machine m(root_.path());
  const fs::path working = Host(m.TempPath() + L"Obrisk\\Velmoro\\VelmoroDiagnosis");
  fs::create_directories(working / "inner");
  for (int i = 0; i < 20000; ++i) std::ofstream(working / ("[render]r" + std::to_string(i) + ".log")) << 'x';
  std::ofstream(working / "inner" / "x.log") << 'x';
  EXPECT_EQ(Wait(Start({"--mode=2", "--disable-self-update=1"})), 0) << Log();
  EXPECT_FALSE(fs::exists(working));
  ExpectFullyInstalled();
}

TEST_F(SilentInstallTest, AFailedFirstInstallLeavesNoProductKey) {
  // The archive arrives, but not with the MD5 the channel announces.
  const json component{{"size", fs::file_size(archive_)}, {"type", 1},         {"name", "Velmoro"},
                       {"url", service_->BaseUrl() + "/files/Velmoro.7z"},      {"md5", std::string(32, '0')},
                       {"version", kVersion}};
  service_->SetRoute("/v3/zozode_client_update", 200,
                     json{{"code", 0}, {"data", {{"version", kVersion}, {"components", json::array({component})}}}}.dump());
  EXPECT_EQ(Wait(Start({"--mode=2", "--disable-self-update=1"})), 7) << Log();
  using platform::reg::Hive;
  EXPECT_FALSE(RegString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"InstallPath").has_value());
  EXPECT_FALSE(RegString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"Version").has_value());
  EXPECT_FALSE(fs::exists(store_record_));
}

TEST_F(SilentInstallTest, AKilledDownloadResumesFromWhatWasWritten) {
  service_->SetFault("/files/Velmoro.7z", "slow:15000");
  const pid_t installer = Start({"--mode=2", "--disable-self-update=1"});
  // The download engine writes its index now and then; kill the run once it has.
  const fs::path index = root_.path() / "drive_c" / "VelmoroData" / "Component" / "Velmoro.7z.tesindex";
  bool indexed = false;
  for (int i = 0; i < 3000 && !indexed; ++i) {
    std::error_code ec;
    indexed = fs::exists(index, ec) && fs::file_size(index, ec) > 0;
    if (!indexed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(indexed) << Log();
  ::kill(installer, SIGKILL);
  Wait(installer);
  service_->SetFault("/files/Velmoro.7z", "");
  const size_t before = service_->RequestsTo("/files/Velmoro.7z").size();
  ASSERT_EQ(Wait(Start({"--mode=2", "--disable-self-update=1"})), 0) << Log();
  const json requests = service_->RequestsTo("/files/Velmoro.7z");
  bool resumed = false;
  for (size_t i = before; i < requests.size(); ++i) {
    const std::string range = testing_support::HeaderOf(requests[i], "Range");
    if (range.rfind("bytes=", 0) == 0 && range.substr(6, 2) != "0-") resumed = true;
  }
  EXPECT_TRUE(resumed) << requests.dump();
  // What was unpacked is the packed bytes.
  EXPECT_EQ(ReadFile(root_.path() / "drive_c" / "VelmoroData" / "Component" / "Velmoro" / "resources" / "payload.bin"),
            ReadFile(work_.path() / "src" / "resources" / "payload.bin"));
  EXPECT_EQ(ReadFile(Host(L"C:\\Program Files\\Obrisk\\Velmoro\\Application\\5.2.0.1\\Velmoro.exe")), "runtime\n");
}

TEST_F(SilentInstallTest, AStopOverIpcWhileTheDownloadStallsEndsWith102) {
  service_->SetFault("/files/Velmoro.7z", "stall:100");
  const pid_t installer = Start({"--mode=2", "--disable-self-update=1"});
  // Wait until the download has begun (the stand-in saw the archive requested).
  bool downloading = false;
  for (int i = 0; i < 1500 && !downloading; ++i) {
    downloading = !service_->RequestsTo("/files/Velmoro.7z").empty();
    if (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(downloading) << Log();
  // The SDK client: a process in the installer's machine and object namespace.
  const pid_t client = ::fork();
  if (client == 0) {
    ::setenv("VELMORO_MACHINE_ROOT", root_.path().c_str(), 1);
    platform::kobj::SetNamespaceTagForTesting("");
    for (int i = 0; i < 100; ++i) {
      auto packet = std::make_shared<ipc::IpcPacket>(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgInstallCtrl,
                                                     json{{"code", 2}}, false);
      if (ipc::Send(packet, platform::IsElevated())) ::_exit(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::_exit(1);
  }
  EXPECT_EQ(Wait(client), 0);
  EXPECT_EQ(Wait(installer), 102) << Log();
  const auto exited = std::chrono::system_clock::now();
  const std::string log = Log();
  EXPECT_NE(log.find("[user-ctrl] stop"), std::string::npos) << log;
  EXPECT_NE(log.find("install_task exit"), std::string::npos);
  // For the table of exit bounds (printed, never asserted).
  const auto stopped = testing_support::LogLineTime(log, log.find("[user-ctrl] stop"));
  const auto ended = testing_support::LogLineTime(log, log.rfind(" log end"));
  if (stopped && ended) {
    std::printf("[exit bound] an IPC stop: %.2f s from the stop to \"log end\", %.2f s from \"log end\" to exit\n",
                std::chrono::duration<double>(*ended - *stopped).count(),
                std::chrono::duration<double>(exited - *ended).count());
  }
  // No product key survives a cancelled first install.
  platform::Machine m(root_.path());
  platform::reg::Value v;
  EXPECT_NE(m.registry().QueryValue(platform::reg::Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"InstallPath", &v),
            platform::reg::kSuccess);
}

// The receive channel opens early in start-up; the front-end subscribes to the install
// command only once it is built. A peer that sends eight ids nobody handles in between, then
// a stop from the SDK client, must not have crowded the stop out of what is kept for the
// handlers to come: the run takes it (one stop in the log) and installs nothing. The start-up is held between
// the two by its firewall store, which this test keeps locked for writing (as another
// process's long write would) until the installer has read every packet, so they all arrive,
// in this order, before the handler exists, whatever the load.
TEST_F(SilentInstallTest, AStopBehindEightUnknownIdsBeforeTheFrontEndSubscribesIsActedOn) {
  { platform::Machine seeded(root_.path()); }  // a machine already made: only its store is held
  SQLite::Database store((root_.path() / "firewall.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  store.exec("PRAGMA journal_mode=WAL");
  store.exec("BEGIN IMMEDIATE");
  const pid_t installer = Start({"--mode=2", "--disable-self-update=1"});
  struct Guard {  // a failed case leaves no installer behind
    pid_t pid;
    ~Guard() {
      if (pid > 0) Kill(pid);
    }
  } guard{installer};
  constexpr int32_t kUnknown = 80001;
  // A peer of the installer's machine and object namespace: `send` runs in a process of its own.
  auto peer = [&](const std::function<int()>& send) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("VELMORO_MACHINE_ROOT", root_.path().c_str(), 1);
      platform::kobj::SetNamespaceTagForTesting("");
      ::_exit(send());
    }
    return Wait(pid);
  };
  // A send is refused until the installer's channel opens: the first one taken marks that.
  ASSERT_EQ(peer([] {
              const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
              for (int32_t id = kUnknown; id < kUnknown + 8;) {
                auto packet = std::make_shared<ipc::IpcPacket>(ipc::kVizaraVev, ipc::kInstaller, id,
                                                               json{{"unknown", id}}, false);
                if (ipc::Send(packet, platform::IsElevated())) {
                  ++id;
                } else if (id > kUnknown || std::chrono::steady_clock::now() > give_up) {
                  return 1;
                } else {
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
              }
              return 0;
            }),
            0)
      << "the installer's channel never took the eight packets\n" << Log();
  const std::string client = (testing_support::BuildDir() / "velmoro-sdk-client").string();
  ASSERT_EQ(peer([&] {
              ::execl(client.c_str(), client.c_str(), "command", "2", static_cast<char*>(nullptr));
              return 127;
            }),
            0)
      << "the SDK client's stop was not sent";
  // One more packet behind the stop: once the installer's receive loop has read it, the stop
  // has been through dispatch.
  ASSERT_EQ(peer([] {
              ipc::shm::channel_info raw(ipc::GetClientName(ipc::kInstaller), platform::IsElevated());
              if (!raw.connect(false) || !raw.ring()) return 1;
              std::string text = ipc::ToWire(ipc::IpcPacket(ipc::kVizaraVev, ipc::kInstaller, kUnknown,
                                                            json{{"unknown", "last"}}, false));
              text.push_back('\0');
              if (!raw.send(text.data(), text.size(), 1000)) return 2;
              const uint32_t last = std::atomic_ref<uint32_t>(raw.ring()->write_index).load() - 1;
              auto commit = std::atomic_ref<uint64_t>(raw.ring()->slots[last % ipc::shm::kSlotCount].commit);
              for (int i = 0; i < 60000 && commit.load() == ~static_cast<uint64_t>(last); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              return commit.load() == ~static_cast<uint64_t>(last) ? 3 : 0;
            }),
            0)
      << "the installer did not read its packets\n" << Log();
  store.exec("ROLLBACK");
  int code = -2;
  for (int i = 0; i < 6000 && code == -2; ++i) {  // a hang bound only
    int status = 0;
    if (::waitpid(installer, &status, WNOHANG) == installer) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (code != -2) guard.pid = 0;
  const std::string log = Log();
  ASSERT_NE(code, -2) << "the run did not end within 120 s\n" << log;
  // Ended before anything was installed. What a stop taken before the engine exists ends
  // with is the start-up stop's business (x11_install_e2e_test's start-up cases), not this
  // case's: 0 today, where README's 102 row would say 102.
  EXPECT_TRUE(code == 0 || code == 102) << code << "\n" << log;
  std::printf("[early stop] a stop behind eight unknown ids ended the run with %d\n", code);
  const size_t stop = log.find("[user-ctrl] stop");
  EXPECT_NE(stop, std::string::npos) << log;
  EXPECT_EQ(log.find("[user-ctrl] stop", stop + 1), std::string::npos) << log;
  // It was kept for the handler, not taken by one already there.
  EXPECT_NE(log.find("ipc: 1 message(s) 50002 that came before its handler handed to it"), std::string::npos) << log;
  EXPECT_TRUE(service_->RequestsTo("/files/Velmoro.7z").empty()) << "the download began\n" << log;
  EXPECT_EQ(RegString(platform::reg::Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"Version"), std::nullopt);
}

TEST_F(SilentInstallTest, DownloadOnlyThenInstallOnlyDownloadsOnce) {
  using platform::reg::Hive;
  const std::vector<std::string> common{"--mode=2", "--disable-self-update=1", "--sdk-product=partner"};
  auto with = [&](const char* action) {
    std::vector<std::string> args = common;
    args.push_back(action);
    return args;
  };
  ASSERT_EQ(Wait(Start(with("--install-action=1"))), 0) << Log();
  // Downloaded, nothing installed, no links.
  EXPECT_EQ(Md5Of(root_.path() / "drive_c" / "VelmoroData" / "Component" / "Velmoro.7z"), Md5Of(archive_));
  EXPECT_FALSE(RegString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"Version").has_value());
  EXPECT_FALSE(fs::exists(root_.path() / "drive_c" / "VelmoroData" / "Component" / "Velmoro"));
  EXPECT_EQ(Links(KnownFolder(platform::KnownFolder::kDesktop)), 0u);
  const size_t archives = service_->RequestsTo("/files/Velmoro.7z").size();
  const size_t lists = service_->RequestsTo("/v3/zozode_client_update").size();
  EXPECT_GT(archives, 0u);

  const size_t before = Log().size();
  ASSERT_EQ(Wait(Start(with("--install-action=2"))), 0) << Log().substr(before);
  // The install-only run took the list the first one left and the archive it downloaded.
  EXPECT_EQ(service_->RequestsTo("/files/Velmoro.7z").size(), archives);
  const std::string second = Log().substr(before);
  // It takes the cached list without asking the service.
  EXPECT_EQ(service_->RequestsTo("/v3/zozode_client_update").size(), lists) << second;
  EXPECT_NE(second.find("install comps success"), std::string::npos) << second;
  ExpectFullyInstalled();
  EXPECT_EQ(Links(KnownFolder(platform::KnownFolder::kDesktop)), 1u);
}

TEST_F(SilentInstallTest, TheSdkClientSeesTheInstallAdvanceInOrder) {
  // The partner's SDK client, a process of its own joined as client type 20001.
  const fs::path out = work_.path() / "sdk_client.out";
  const fs::path stop = work_.path() / "sdk_client.stop";
  const std::string client = (testing_support::BuildDir() / "velmoro-sdk-client").string();
  const pid_t listener = ::fork();
  if (listener == 0) {
    ::setenv("VELMORO_MACHINE_ROOT", root_.path().c_str(), 1);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(126);
    ::execl(client.c_str(), client.c_str(), "listen", stop.c_str(), "--json", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 1500 && ReadFile(out).find("listening") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(ReadFile(out).find("listening"), std::string::npos);
  // Slow enough for progress packets on the way.
  service_->SetFault("/files/Velmoro.7z", "slow:200000");
  const int code = Wait(Start({"--mode=2", "--disable-self-update=1"}));
  for (int i = 0; i < 1500 && ReadFile(out).find("\"Installed\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(stop) << "";
  EXPECT_EQ(Wait(listener), 0);
  ASSERT_EQ(code, 0) << Log();

  std::vector<json> packets;
  std::istringstream lines(ReadFile(out));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '{') continue;
    packets.push_back(json::parse(line, nullptr, false));
    ASSERT_TRUE(packets.back().is_object()) << line;
  }
  ASSERT_FALSE(packets.empty()) << ReadFile(out);
  // A status may come once per namespace; the order is what counts.
  std::vector<std::string> statuses;
  double last_percent = -1;
  for (const json& p : packets) {
    const std::string status = p.value("status", "?");
    if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
    EXPECT_EQ(p.value("installing_market", false), true) << p;
    EXPECT_EQ(p.value("notify_source", -1), 2) << p;
    EXPECT_EQ(p.value("engineProgress", true), false) << p;
    EXPECT_EQ(p.value("pkgname", "?"), "") << p;
    const std::string percent = p.value("percent", "?");
    if (status != "active") {
      EXPECT_EQ(percent, "") << p;
      continue;
    }
    EXPECT_EQ(p.value("totalLength", ""), std::to_string(fs::file_size(archive_))) << p;
    EXPECT_LE(std::stoull(p.value("completedLength", "0")), fs::file_size(archive_)) << p;
    const double value = std::atof(percent.c_str());
    EXPECT_GE(value, last_percent) << "the percent went back: " << p;
    last_percent = value;
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"INIT", "active", "complete", "BeginInstall", "Installing", "Installed"}))
      << ReadFile(out);
  EXPECT_EQ(last_percent, 100.0);  // the download's last word
}

// SDK clients come and go, each a process of its own and each told to stop by the same stop
// file: ten leave cleanly (their ipc::Uninit runs) before the install, the next hears the
// start and leaves cleanly too, and the last joins while the download goes on and must hear
// the rest, in order, to the end.
TEST_F(SilentInstallTest, AnSdkClientThatJoinsAfterAnotherLeftHearsTheRestInOrder) {
  UsePackage(1500000);
  auto listen = [&](const fs::path& out, const fs::path& stop) { return StartListener(out, stop, {"--json"}); };
  auto statuses = HeardStatuses;
  // Every client is told to stop the same way, as a partner's script would: one stop file.
  const fs::path stop = work_.path() / "sdk_client.stop";
  const fs::path out1 = work_.path() / "first.out", stop1 = stop;
  const fs::path out2 = work_.path() / "second.out", stop2 = stop;
  // Ten more came and went before the installer started; each stays until it is told.
  for (int round = 0; round < 10; ++round) {
    const fs::path out0 = work_.path() / ("early" + std::to_string(round) + ".out");
    const pid_t early = listen(out0, stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    EXPECT_EQ(::waitpid(early, &status, WNOHANG), 0) << "round " << round << ": the client left untold";
    std::ofstream(stop) << "";
    EXPECT_EQ(Wait(early), 0);
  }
  const pid_t first = listen(out1, stop1);
  service_->SetFault("/files/Velmoro.7z", "slow:200000");
  const pid_t run = Start({"--mode=2", "--disable-self-update=1"});
  for (int i = 0; i < 1500 && ReadFile(out1).find("\"active\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(stop1) << "";
  EXPECT_EQ(Wait(first), 0);
  const pid_t second = listen(out2, stop2);
  const int code = Wait(run);
  for (int i = 0; i < 500 && ReadFile(out2).find("\"Installed\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(stop2) << "";
  EXPECT_EQ(Wait(second), 0);
  ASSERT_EQ(code, 0) << Log();
  const std::vector<std::string> heard1 = statuses(out1), heard2 = statuses(out2);
  EXPECT_EQ(heard1, (std::vector<std::string>{"INIT", "active"})) << ReadFile(out1);
  EXPECT_EQ(heard2, (std::vector<std::string>{"active", "complete", "BeginInstall", "Installing", "Installed"}))
      << "the first client's file:\n" << ReadFile(out1) << "the second's:\n" << ReadFile(out2);
}

// Peers of the SDK client's channel that take the installer's statuses slowly or never: a
// listener whose handler never returns, and one that holds each packet 5 s, each with its
// handler's queue and the channel's ring filled before the install starts and a healthy
// listener beside it. The install takes about as long as without them; the stuck listener is
// forced out, so the healthy one hears every later status; the slow one is never forced out
// while the run goes on, but at shutdown it takes nothing while the last statuses wait, so it
// is forced out then and the healthy one hears them too. Each run has a fresh machine root.
TEST_F(SilentInstallTest, PeersThatTakeStatusesSlowlyOrNeverDoNotHoldTheInstall) {
  UsePackage(1500000);
  service_->SetFault("/files/Velmoro.7z", "slow:100000");
  auto listen = [&](const fs::path& out, const std::vector<std::string>& options) {
    return StartListener(out, out.string() + ".stop", options);
  };
  auto statuses = HeardStatuses;
  // Far more than a run takes; a run that waits on its peers takes minutes.
  auto wait_within = [](pid_t pid, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (std::chrono::steady_clock::now() > until) {
        Kill(pid);
        return -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  const std::vector<std::string> kAll = {"INIT", "active", "complete", "BeginInstall", "Installing", "Installed"};
  struct Case {
    const char* what;
    std::vector<std::string> peer;  // the other listener's options; empty: none
    bool healthy_hears_all;
  } cases[] = {
      {"no slow peer", {}, true},
      {"a stuck listener", {"--stuck"}, true},
      // It frees a slot of the ring every 5 s, fewer than the statuses need.
      {"a listener holding each status 5 s", {"--hold-ms", "5000"}, true},
  };
  double alone = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fs::directory_iterator(root_.path())) fs::remove_all(entry.path());
    fs::remove(store_record_);
    const std::string run = std::to_string(&c - cases);
    const fs::path healthy_out = work_.path() / ("healthy" + run + ".out"), peer_out = work_.path() / ("peer" + run + ".out");
    const pid_t healthy = listen(healthy_out, {"--json"});
    pid_t peer = -1;
    if (!c.peer.empty()) {
      // Another peer fills the slow listener's handler lane (1,024 waiting) and the channel's
      // ring before the installer sends anything, however long a busy machine makes it take.
      const pid_t filler = ForkFiller();
      peer = listen(peer_out, c.peer);
      const int filled = Wait(filler);
      if (filled != 0) {
        for (const pid_t pid : {healthy, peer}) Kill(pid);
        FAIL() << "the filler did not fill the ring: " << filled;
      }
    }
    const auto started = std::chrono::steady_clock::now();
    const int code = wait_within(Start({"--mode=2", "--disable-self-update=1"}), std::chrono::seconds(240));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (c.healthy_hears_all) {
      for (int i = 0; i < 1500 && ReadFile(healthy_out).find("\"Installed\"") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const pid_t pid : {healthy, peer}) {
      if (pid < 0) continue;
      std::ofstream((pid == healthy ? healthy_out : peer_out).string() + ".stop") << "";
      EXPECT_EQ(wait_within(pid, std::chrono::seconds(30)), 0) << "a listener did not end when told";
    }
    ASSERT_EQ(code, 0) << Log();
    const std::string log = Log();
    const size_t dropped = log.find(" not sent by shutdown, dropped");
    if (c.healthy_hears_all) {
      EXPECT_EQ(statuses(healthy_out), kAll) << ReadFile(healthy_out);
      EXPECT_EQ(dropped, std::string::npos) << log;
    } else {
      // The slow listener holds the ring: most statuses were still queued at the end.
      EXPECT_NE(dropped, std::string::npos) << log;
      EXPECT_EQ(log.find(" not sent by shutdown, dropped", dropped + 1), std::string::npos) << log;
      EXPECT_LT(dropped, log.rfind(" log end")) << log;
    }
    std::printf("[slow peers] %s: the install took %.1f s\n", c.what, seconds);
    if (c.peer.empty()) {
      alone = seconds;
    } else {
      // A bound that only a run waiting on its peers passes.
      EXPECT_LT(seconds, 2 * alone + 20) << "alone the install took " << alone << " s";
    }
  }
}

// A listener that gets stuck a few seconds before the run ends, beside a healthy one: it
// joins while the download is paused and another peer fills its handler's queue and the
// channel's ring, then the download resumes at full speed. The stuck listener's process says
// it is alive for 10 s after its handler's last take (one that takes a packet every 5 s says
// so for good), so the run's last statuses wait behind it when the run ends. Shutdown forces
// it out at once: the healthy listener hears every status to the last, and the run ends
// within its bound.
TEST_F(SilentInstallTest, AListenerStuckNearTheEndCostsAHealthyOneNoStatus) {
  UsePackage(1500000);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--stuck"}, std::vector<std::string>{"--hold-ms", "5000"}}) {
  SCOPED_TRACE(options[0]);
  for (const auto& entry : fs::directory_iterator(root_.path())) fs::remove_all(entry.path());
  service_->SetFault("/files/Velmoro.7z", "slow:300000");
  const std::string tag = options[0].substr(2);
  const fs::path healthy_out = work_.path() / (tag + "_healthy.out"), stuck_out = work_.path() / (tag + "_stuck.out");
  const pid_t healthy = StartListener(healthy_out, healthy_out.string() + ".stop", {"--json"});
  struct Guard {  // a failed case leaves no listener or installer behind
    std::vector<pid_t> pids;
    ~Guard() {
      for (const pid_t pid : pids) Kill(pid);
    }
  } guard{{healthy}};
  const pid_t run = Start({"--mode=2", "--disable-self-update=1"});
  guard.pids.push_back(run);
  for (int i = 0; i < 1500 && ReadFile(healthy_out).find("\"active\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(ReadFile(healthy_out).find("\"active\""), std::string::npos) << ReadFile(healthy_out) << Log();
  ASSERT_EQ(SendCommand(json{{"code", 1}}), 0);
  // Another peer fills the stuck handler's queue (1,024) and the ring, as in the test above.
  const pid_t filler = ForkFiller();
  const pid_t stuck = StartListener(stuck_out, stuck_out.string() + ".stop", options);
  guard.pids.push_back(stuck);
  ASSERT_EQ(Wait(filler), 0) << "the filler did not fill the ring";
  // The rest of the download at full speed (a transfer the pause did not end keeps its
  // pace): the run sends its last statuses within seconds of the fill.
  service_->SetFault("/files/Velmoro.7z", "");
  const auto resumed = std::chrono::system_clock::now();
  ASSERT_EQ(SendCommand(json{{"code", 0}}), 0);
  // A hang bound only: a run held by its stuck peer would still end, but late and deaf.
  int code = -2;
  for (int i = 0; i < 6000; ++i) {
    int status = 0;
    if (::waitpid(run, &status, WNOHANG) == run) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto exited = std::chrono::system_clock::now();
  ASSERT_NE(code, -2) << "the run did not end within 120 s\n" << Log();
  guard.pids = {healthy, stuck};
  ASSERT_EQ(code, 0) << Log();
  for (int i = 0; i < 500 && ReadFile(healthy_out).find("\"Installed\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string log = Log();
  const std::vector<std::string> heard = HeardStatuses(healthy_out);
  const std::vector<std::string> kEnd = {"complete", "BeginInstall", "Installing", "Installed"};
  ASSERT_GE(heard.size(), kEnd.size()) << ReadFile(healthy_out);
  EXPECT_EQ(std::vector<std::string>(heard.end() - kEnd.size(), heard.end()), kEnd)
      << "the healthy listener missed the run's last statuses\n" << ReadFile(healthy_out) << log;
  EXPECT_EQ(log.find(" not sent by shutdown, dropped"), std::string::npos) << log;
  // For the table of exit bounds (printed, never asserted).
  const auto ended = testing_support::LogLineTime(log, log.rfind(" log end"));
  const auto last = testing_support::LogLineTime(log, log.rfind("NotifyInstallEnd"));
  if (ended && last) {
    std::printf("[exit bound] a listener stuck near the end (%s): resumed %.2f s before the last status; %.2f s "
                "from the last status to \"log end\", %.2f s from \"log end\" to exit\n",
                options[0].c_str(), std::chrono::duration<double>(*last - resumed).count(),
                std::chrono::duration<double>(*ended - *last).count(),
                std::chrono::duration<double>(exited - *ended).count());
  }
  for (const auto& [pid, out] : {std::pair{healthy, healthy_out}, std::pair{stuck, stuck_out}}) {
    std::ofstream(out.string() + ".stop") << "";
    (void)pid;
  }
  EXPECT_EQ(Wait(healthy), 0);
  guard.pids = {stuck};  // its handler does not return soon: it is killed
  }
}

// A peer of the same user floods the running installer with commands and app events it
// cannot read, and with packets that are no packets: each is refused without a throw (the
// crash trace stays empty) and the log takes ten lines of each kind, not one per packet.
TEST_F(SilentInstallTest, AFloodOfCommandsNeitherCrashesNorFillsTheLog) {
  UsePackage(1500000);
  service_->SetFault("/files/Velmoro.7z", "slow:200000");
  const pid_t run = Start({"--mode=2", "--disable-self-update=1"});
  ASSERT_TRUE(WaitForArchiveRequest());
  const pid_t peer = ::fork();
  if (peer == 0) {
    ::setenv("VELMORO_MACHINE_ROOT", root_.path().c_str(), 1);
    platform::kobj::SetNamespaceTagForTesting("");
    int refused = 0;
    for (int i = 0; i < 600; ++i) {
      const json data = i % 2 ? json{{"code", "1"}} : json::array({i});
      auto command = std::make_shared<ipc::IpcPacket>(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgInstallCtrl, data, false);
      auto event = std::make_shared<ipc::IpcPacket>(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgAppEvent,
                                                    json{{"app_id", i}}, false);
      refused += !ipc::Send(command, platform::IsElevated());
      refused += !ipc::Send(event, platform::IsElevated());
    }
    ipc::shm::channel_info raw(ipc::GetClientName(ipc::kInstaller), platform::IsElevated());
    raw.connect(false);
    for (int i = 0; i < 600; ++i) {
      const std::string text = i % 2 ? std::string("{\"from\":1,\"to\":10008,\"msg_id\":50002}") + '\0'
                                     : std::string("not json") + '\0';
      refused += !raw.send(text.data(), text.size(), 1000);
    }
    // Good commands (a resume acts on a running install without changing it): each acts,
    // the log takes ten and counts the rest.
    for (int i = 0; i < 600; ++i) {
      auto resume = std::make_shared<ipc::IpcPacket>(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgInstallCtrl,
                                                     json{{"code", 0}}, false);
      refused += !ipc::Send(resume, platform::IsElevated());
    }
    ::_exit(refused == 0 ? 0 : 1);
  }
  EXPECT_EQ(Wait(peer), 0) << "the installer was not listening all along";
  ASSERT_EQ(Wait(run), 0) << Log();
  const std::string log = Log();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Crash!!!"), 0u) << log;
  EXPECT_EQ(count("Json parse error, please check InstallCtrl, "), 10u) << log;
  EXPECT_EQ(count("Json parse error, please check InstallerAppInstallState, "), 10u) << log;
  // What was only counted is logged once, before the log ends: 600 of each (the raw
  // packets never reach the handlers), and 600 resumes.
  const size_t end = log.rfind(" log end");
  EXPECT_EQ(count("[user-ctrl] resume"), 10u) << log;
  for (const char* summary : {"ipc: 590 more malformed install commands (50002) refused, not logged one by one",
                              "ipc: 590 more malformed app events (50001) refused, not logged one by one",
                              "[user-ctrl] 590 more commands, not logged one by one"}) {
    EXPECT_EQ(count(summary), 1u) << summary << "\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_LT(log.find(summary), end) << summary << " came after the log ended";
  }
}

// The install drive is a small tmpfs (mounted in a private mount namespace of the run),
// announced with room to spare, so the unpack itself runs out of space. The download goes
// to C:. The run must fail as an unpack failure and leave no product key.
TEST_F(SilentInstallTest, AFullDiskDuringUnpackFails) {
  {
    platform::Machine m(root_.path());
    std::vector<platform::Drive> drives = m.drives();
    platform::Drive d;
    d.letter = L'D';
    d.free_bytes = uint64_t{8} << 40;
    d.total_bytes = uint64_t{16} << 40;
    drives.push_back(d);
    m.SetDrives(drives);
  }
  const fs::path drive_d = root_.path() / "drive_d";
  ASSERT_TRUE(fs::is_directory(drive_d));
  const int code = Wait(Start({"--mode=2", "--disable-self-update=1", "--download-directory=C:\\Downloads"},
                              {"unshare", "-rm", "sh", "-c",
                               "mount -t tmpfs -o size=96k tmpfs \"$1\" || exit 120; shift; exec \"$@\"", "sh",
                               drive_d.string()}));
  ASSERT_NE(code, 120) << "no private tmpfs could be mounted";
  const std::string log = Log();
  EXPECT_TRUE(code == 5 || code == 9) << code << "\n" << log;
  // It got as far as the unpack, into D:'s tmpfs, which went with the run's namespace.
  EXPECT_EQ(Md5Of(root_.path() / "drive_c" / "Downloads" / "Velmoro.7z"), Md5Of(archive_)) << log;
  if (code == 5) {
    EXPECT_NE(log.find("extract file fail, error code: 112"), std::string::npos) << log;
  }
  EXPECT_TRUE(fs::is_empty(drive_d));
  EXPECT_FALSE(fs::exists(root_.path() / "drive_c" / "VelmoroData" / "Component" / "Velmoro"));
  using platform::reg::Hive;
  EXPECT_FALSE(RegString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"InstallPath").has_value());
  EXPECT_FALSE(RegString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"Version").has_value());
  EXPECT_FALSE(fs::exists(store_record_));
}

}  // namespace
