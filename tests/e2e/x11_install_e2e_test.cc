// The installer executable on a real X server (an Xvfb the test starts), driven only by
// xdotool as a user's mouse and keyboard: tick the agreement, unfold the custom card,
// choose the folder in the folder box by typing, install, and wait for the completion.
// And the same window run on a host with no display and no UI script: it says so and
// ends instead of waiting for ever.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "tests/support/installer_root.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;

constexpr char kVersion[] = "3.1.0.2";

// Client points of the full window's controls, from its skin's layout.
constexpr const char* kAuthorize = "40 438";     // agreement option on the start card
constexpr const char* kExpand = "530 439";       // the arrow that unfolds the custom card
constexpr const char* kBrowse = "594 507";       // the browse button on the custom card
constexpr const char* kInstall = "332 305";      // the install button
constexpr const char* kClose = "642 24";         // the title bar's close button

constexpr auto& Quote = testing_support::ShellQuote;

// Runs a shell command; its output, or nothing when it failed.
std::optional<std::string> Shell(const std::string& command, bool expect_success = true) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) {
    if (expect_success) ADD_FAILURE() << command << "\n" << out;
    return std::nullopt;
  }
  return out;
}

std::string Md5Hex(const fs::path& file) {
  auto out = Shell("md5sum " + Quote(file.string()));
  return out && out->size() >= 32 ? out->substr(0, 32) : std::string();
}

std::string InstallerLog(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == "velmoro_install.log") return ReadFile(it->path());
  return {};
}

class Installer {
 public:
  // Starts the installer with `env` set (a null value unsets) and its stderr in `err`.
  Installer(const std::vector<std::pair<std::string, const char*>>& env, std::vector<std::string> args,
            const fs::path& err, const fs::path& program = testing_support::BuildDir() / "VelmoroInstaller.exe") {
    const std::string exe = program.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : env) {
        if (value) {
          ::setenv(name.c_str(), value, 1);
        } else {
          ::unsetenv(name.c_str());
        }
      }
      if (FILE* f = std::freopen(err.c_str(), "w", stderr); !f) ::_exit(126);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Installer() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code; nothing (and the process killed) when it outlived `limit`.
  std::optional<int> Wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code_;
  }
  bool Running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// The id of the window of exactly this class, once it shows (within a bound).
std::string WindowOf(const std::string& display, const std::string& cls, int seconds = 60) {
  const auto out = Shell("DISPLAY=" + display + " timeout " + std::to_string(seconds) +
                             " xdotool search --sync --onlyvisible --classname " + Quote("^" + cls + "$"),
                         false);
  if (!out) return {};
  return out->substr(0, out->find('\n'));
}

// `closes`: the window goes away on the key press, so sending its release may fail.
bool Xdo(const std::string& display, const std::string& command, const std::string& window, const std::string& rest,
         bool closes = false) {
  return Shell("DISPLAY=" + display + " xdotool " + command + " --window " + window + " " + rest, !closes).has_value() ||
         closes;
}

// Ticks the agreement and unfolds the custom card of the full window `main` with clicks.
::testing::AssertionResult TickAndUnfold(const std::string& display, const std::string& main) {
  if (!Xdo(display, "mousemove", main, std::string(kAuthorize) + " click 1") ||
      !Xdo(display, "mousemove", main, std::string(kExpand) + " click 1"))
    return ::testing::AssertionFailure() << "xdotool could not click the window";
  for (int i = 0; i < 400; ++i) {
    const auto geometry = Shell("DISPLAY=" + display + " xdotool getwindowgeometry " + main);
    if (geometry && geometry->find("664x580") != std::string::npos) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ::testing::AssertionFailure() << "the custom card did not unfold";
}

// The Windows path of a host path inside the machine root's drive folders.
std::string WindowsPath(const fs::path& root, const fs::path& host) {
  const fs::path rel = fs::relative(host, root);
  std::string out;
  for (const auto& part : rel) {
    const std::string s = part.string();
    if (out.empty() && s.rfind("drive_", 0) == 0 && s.size() == 7) {
      out = std::string(1, static_cast<char>(std::toupper(s[6]))) + ":";
    } else {
      out += "\\" + s;
    }
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A machine root with the fixture components announced by a service stand-in, and the
// installer started against both on its own Xvfb.
class FixtureRun {
 public:
  // `setup_mark`: the main package's setup creates it, then takes 3 s before installing.
  explicit FixtureRun(const std::string& setup_mark = {}) {
    if (server_.display().empty()) return;
    root_ = work_.path() / "machine";
    const fs::path files = work_.path() / "files";
    const fs::path build = testing_support::BuildDir();
    fs::create_directories(root_);
    const std::string env = "VELMORO_MACHINE_ROOT=" + Quote(root_.string()) + " ";
    const auto dirs = Shell(env + Quote((build / "velmoro-install-stage").string()) + " dirs");
    if (!dirs) return;
    main_root_ = dirs->substr(0, dirs->find('\n'));
    const std::string mark = setup_mark.empty() ? "" : "FIXTURE_SETUP_MARK=" + Quote(setup_mark) + " ";
    if (!Shell(mark + Quote(INSTALL_FIXTURES "/make_components") + " " + Quote(files.string()) + " " +
               Quote(root_.string()) + " " + Quote((build / "velmoro-reg").string()) + " " +
               Quote(main_root_.string()) + " " + kVersion))
      return;
    service_ = std::make_unique<testing_support::ServiceProcess>(testing_support::ServiceOptions{.files = files});
    std::string components;
    const std::pair<const char*, int> names[] = {{"Velmoro", 1}, {"VelmoroBox", 2}, {"Image", 3}};
    for (const auto& [name, type] : names) {
      const fs::path archive = files / (std::string(name) + ".7z");
      components += std::string(components.empty() ? "" : ",") + R"({"size":)" +
                    std::to_string(fs::file_size(archive)) + R"(,"type":)" + std::to_string(type) +
                    R"(,"name":")" + name + R"(","url":")" + service_->BaseUrl() + "/files/" + name +
                    R"(.7z","md5":")" + Md5Hex(archive) + R"(","version":")" + kVersion + R"("})";
    }
    service_->SetRoute("/v3/zozode_client_update", 200,
                       std::string(R"({"code":0,"data":{"version":")") + kVersion + R"(","components":[)" +
                           components + "]}}");
  }
  bool ready() const { return service_ != nullptr; }
  // `exe`: the installer to run (the built one by default).
  void Start(std::vector<std::string> args, const fs::path& exe = testing_support::BuildDir() / "VelmoroInstaller.exe") {
    base_ = service_->BaseUrl();
    args.insert(args.end(), {"--disable-self-update", "1"});
    installer_ = std::make_unique<Installer>(std::vector<std::pair<std::string, const char*>>{
                                                 {"VELMORO_MACHINE_ROOT", root_.c_str()},
                                                 {"DISPLAY", server_.display().c_str()},
                                                 {"VELMORO_SERVICE_HOST", base_.c_str()},
                                                 {"VELMORO_UI_SCRIPT", nullptr},
                                                 {"VELMORO_UI_HEADLESS", nullptr}},
                                             args, work_.path() / "stderr.txt", exe);
  }
  std::optional<std::string> RegString(const std::wstring& key, const std::wstring& name) {
    platform::Machine m(root_);
    platform::reg::Value v;
    if (m.registry().QueryValue(platform::reg::Hive::kLocalMachine, key, name, &v) != platform::reg::kSuccess)
      return std::nullopt;
    std::string out;
    for (size_t i = 0; i + 1 < v.data.size(); i += 2) out.push_back(static_cast<char>(v.data[i]));
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
  }
  bool Installed() { return ReadFile(main_root_ / kVersion / "VelmoroStore.exe") == std::string("store ") + kVersion + "\n"; }

  testing_support::Xvfb server_;
  testing_support::TempDir work_;
  fs::path root_, main_root_;
  std::unique_ptr<testing_support::ServiceProcess> service_;
  std::string base_;
  std::unique_ptr<Installer> installer_;
};

// The X server dies during the download: the window's close, taken as a confirmed quit.
TEST(X11InstallEndToEnd, DisplayLostDuringTheDownloadQuitsAndRollsBack) {
  FixtureRun run;
  if (run.server_.display().empty()) GTEST_SKIP() << "no X server for the window test: " << run.server_.why();
  ASSERT_TRUE(run.ready());
  run.service_->SetFault("/files/Velmoro.7z", "slow:50");
  run.Start({"--mode=1"});
  ASSERT_FALSE(WindowOf(run.server_.display(), "velmoro_install").empty()) << InstallerLog(run.root_);
  bool downloading = false;
  for (int i = 0; i < 1200 && !downloading; ++i) {
    downloading = !run.service_->RequestsTo("/files/Velmoro.7z").empty();
    if (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(downloading) << InstallerLog(run.root_);
  run.server_.Kill();
  const auto code = run.installer_->Wait(std::chrono::seconds(60));
  const std::string log = InstallerLog(run.root_);
  ASSERT_TRUE(code) << "the installer did not end\n" << log;
  EXPECT_EQ(*code, 102) << log << ReadFile(run.work_.path() / "stderr.txt");
  EXPECT_EQ(Count(log, "display lost"), 1u) << log;
  EXPECT_NE(log.find("log end", log.find("display lost")), std::string::npos) << log;
  EXPECT_FALSE(run.Installed());
  EXPECT_FALSE(run.RegString(L"SOFTWARE\\Obrisk\\Velmoro", L"Version").has_value()) << log;
}

// The X server dies while the setup runs under the close lock: the setup ends, and so
// does the run, as it would have on the screen.
TEST(X11InstallEndToEnd, DisplayLostUnderTheCloseLockLetsTheSetupEnd) {
  testing_support::TempDir marks;
  const fs::path mark = marks.path() / "setup_started";
  FixtureRun run(mark.string());
  if (run.server_.display().empty()) GTEST_SKIP() << "no X server for the window test: " << run.server_.why();
  ASSERT_TRUE(run.ready());
  run.Start({"--mode=1"});
  ASSERT_FALSE(WindowOf(run.server_.display(), "velmoro_install").empty()) << InstallerLog(run.root_);
  for (int i = 0; i < 2400 && !fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(mark)) << InstallerLog(run.root_);
  run.server_.Kill();
  const auto code = run.installer_->Wait(std::chrono::seconds(120));
  const std::string log = InstallerLog(run.root_);
  ASSERT_TRUE(code) << "the installer did not end\n" << log;
  EXPECT_EQ(*code, 0) << log << ReadFile(run.work_.path() / "stderr.txt");
  EXPECT_EQ(Count(log, "display lost"), 1u) << log;
  EXPECT_NE(log.find("log end", log.find("display lost")), std::string::npos) << log;
  EXPECT_TRUE(run.Installed());
  EXPECT_EQ(run.RegString(L"SOFTWARE\\Obrisk\\Velmoro", L"Version"), kVersion) << log;
  EXPECT_NE(log.find(R"("element_id":"complete_btn")"), std::string::npos) << log;
}

// The install completes while the quit box waits for an answer: the box goes with its
// owner and the run ends.
TEST(X11InstallEndToEnd, AnInstallThatCompletesUnderTheQuitBoxEnds) {
  FixtureRun run;
  if (run.server_.display().empty()) GTEST_SKIP() << "no X server for the window test: " << run.server_.why();
  ASSERT_TRUE(run.ready());
  run.service_->SetFault("/files/Velmoro.7z", "slow:100");
  run.Start({"--mode=1"});
  const std::string display = run.server_.display();
  const std::string main = WindowOf(display, "velmoro_install");
  ASSERT_FALSE(main.empty()) << InstallerLog(run.root_);
  bool downloading = false;
  for (int i = 0; i < 1200 && !downloading; ++i) {
    downloading = !run.service_->RequestsTo("/files/Velmoro.7z").empty();
    if (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(downloading) << InstallerLog(run.root_);
  ASSERT_TRUE(Xdo(display, "mousemove", main, std::string(kClose) + " click 1"));
  ASSERT_FALSE(WindowOf(display, "velmoro_install_messagebox", 20).empty()) << InstallerLog(run.root_);
  const auto code = run.installer_->Wait(std::chrono::seconds(90));
  const std::string log = InstallerLog(run.root_);
  ASSERT_TRUE(code) << "the run waited on the quit box of a window that was gone\n" << log;
  EXPECT_EQ(*code, 0) << log;
  EXPECT_TRUE(run.Installed());
  EXPECT_NE(log.find("message box quit_install_card"), std::string::npos) << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
}

// The OpenGL helper never answers (a driver that hangs) while the run's update request
// waits for its facts: a lost display, or a quit the user confirms, ends the run as a stop
// within the front-end's wait (102, not 103), and the helper with it.
TEST(X11InstallEndToEnd, ALostDisplayOrAConfirmedQuitEndsAHungGlProbe) {
  for (const bool lost_display : {true, false}) {
    SCOPED_TRACE(lost_display ? "lost display" : "confirmed quit");
    FixtureRun run;
    if (run.server_.display().empty()) GTEST_SKIP() << "no X server for the window test: " << run.server_.why();
    ASSERT_TRUE(run.ready());
    const fs::path starts = run.work_.path() / "helper_starts";
    const fs::path exe =
        testing_support::PlaceInstaller(run.work_.path() / "app", {testing_support::HungGlProbe(starts)});
    const auto started = std::chrono::steady_clock::now();
    run.Start({"--mode=1"}, exe);
    const std::string display = run.server_.display();
    const std::string main = WindowOf(display, "velmoro_install");
    ASSERT_FALSE(main.empty()) << InstallerLog(run.root_);
    for (int i = 0; i < 3000 && testing_support::HelperStarts(starts).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(testing_support::HelperStarts(starts).empty()) << InstallerLog(run.root_);
    std::this_thread::sleep_until(started + std::chrono::seconds(2));
    auto stopped = std::chrono::steady_clock::now();
    if (lost_display) {
      run.server_.Kill();
    } else {
      ASSERT_TRUE(Xdo(display, "mousemove", main, std::string(kClose) + " click 1"));
      const std::string box = WindowOf(display, "velmoro_install_messagebox", 20);
      ASSERT_FALSE(box.empty()) << InstallerLog(run.root_);
      stopped = std::chrono::steady_clock::now();
      ASSERT_TRUE(Xdo(display, "key", box, "Return", true));
    }
    // A hang bound: the helper's own limit (20 s) is what a run that missed the stop waits.
    const auto code = run.installer_->Wait(std::chrono::seconds(12));
    const std::string log = InstallerLog(run.root_);
    ASSERT_TRUE(code) << "the run waited for the hung helper after the stop\n" << log;
    std::printf("[hung probe] %s: ended %.2f s after the stop\n", lost_display ? "lost display" : "confirmed quit",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count());
    EXPECT_EQ(*code, 102) << log << ReadFile(run.work_.path() / "stderr.txt");
    EXPECT_EQ(log.find("install_task exit, error_code"), std::string::npos) << log;
    const std::vector<int> pids = testing_support::HelperStarts(starts);
    ASSERT_EQ(pids.size(), 1u) << log;
    EXPECT_NE(::kill(pids[0], 0), 0) << "the helper outlived the run";
  }
}

// ---- stops while the SDK window is being made ----

constexpr char kSdkApp[] = "com.velmoro.sample";
constexpr char kSdkProduct[] = "sample_sdk";
constexpr char kDetailPath[] = "/pc_lumo_client/zozode_get_app_detail";

// An SDK client in the installer's machine sends install command `code` (0 resume, 1 pause,
// 2 stop) for `app`.
bool SdkCommand(const fs::path& root, int code, const std::string& app = kSdkApp) {
  return Shell("VELMORO_MACHINE_ROOT=" + Quote(root.string()) + " " +
               Quote((testing_support::BuildDir() / "velmoro-sdk-client").string()) + " command " +
               std::to_string(code) + " " + Quote(app) + " " + kSdkProduct)
      .has_value();
}

enum class EarlyStop { kCommand, kTerm, kDisplayLost };

struct EarlyStopCase {
  const char* name;
  bool hung_probe;  // the OpenGL helper never answers; else the app detail answers after 8 s
  bool lookup;      // false: a pseudo package the window looks nothing up for
  EarlyStop stop;
  int code;  // a signal before the install ends as a stopped run; the rest as a quit
};

class SdkEarlyStopTest : public ::testing::TestWithParam<EarlyStopCase> {};

// The SDK window's app lookup is slow (its answer, or the graphics facts its request
// carries): a stop 2 s in is heard at once, whatever the lookup waits for. Without a
// lookup the report set-up's refresh is the one probing when the stop comes.
TEST_P(SdkEarlyStopTest, EndsTheRunAtOnce) {
  const EarlyStopCase& c = GetParam();
  testing_support::Xvfb server;
  if (server.display().empty()) GTEST_SKIP() << "no X server for the window test: " << server.why();
  testing_support::TempDir work;
  const fs::path root = work.path() / "machine";
  fs::create_directories(root);
  testing_support::ServiceProcess service;
  if (!c.hung_probe) service.SetFault(kDetailPath, "delay:120000");
  const fs::path starts = work.path() / "helper_starts";
  const fs::path exe = c.hung_probe
                           ? testing_support::PlaceInstaller(work.path() / "app", {testing_support::HungGlProbe(starts)})
                           : testing_support::BuildDir() / "VelmoroInstaller.exe";
  const std::string base = service.BaseUrl();
  const std::string display = server.display();
  const std::string app = c.lookup ? kSdkApp : "com.vizaravev.install.sample";
  const auto started = std::chrono::steady_clock::now();
  Installer installer({{"VELMORO_MACHINE_ROOT", root.c_str()},
                       {"DISPLAY", display.c_str()},
                       {"VELMORO_SERVICE_HOST", base.c_str()},
                       {"VELMORO_UI_SCRIPT", nullptr},
                       {"VELMORO_UI_HEADLESS", nullptr}},
                      {"--install-ui", "1", "--app-id", app,
                       "--sdk-product", kSdkProduct, "--disable-self-update", "1"},
                      work.path() / "stderr.txt", exe);
  // What the run waits for has begun.
  for (int i = 0; i < 3000; ++i) {
    if (c.hung_probe ? !testing_support::HelperStarts(starts).empty() : !service.RequestsTo(kDetailPath).empty())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (c.hung_probe) {
    ASSERT_FALSE(testing_support::HelperStarts(starts).empty()) << "the helper never started\n" << InstallerLog(root);
  } else {
    ASSERT_FALSE(service.RequestsTo(kDetailPath).empty()) << "no lookup\n" << InstallerLog(root);
  }
  std::this_thread::sleep_until(started + std::chrono::seconds(2));
  ASSERT_TRUE(installer.Running()) << InstallerLog(root);
  const auto stopped = std::chrono::steady_clock::now();
  const auto stopped_wall = std::chrono::system_clock::now();
  switch (c.stop) {
    case EarlyStop::kCommand:
      ASSERT_TRUE(SdkCommand(root, 2, app));
      break;
    case EarlyStop::kTerm:
      ASSERT_EQ(::kill(installer.pid(), SIGTERM), 0);
      break;
    case EarlyStop::kDisplayLost:
      server.Kill();
      break;
  }
  // A hang bound (the sanitizers' exit takes seconds on a loaded machine): a run that
  // misses the stop waits for the slow answer or for the helper's limit, 20 s.
  const auto code = installer.Wait(std::chrono::seconds(15));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  const std::string log = InstallerLog(root);
  ASSERT_TRUE(code) << "the run was still going 15 s after the stop\n" << log;
  // For the table of stop times: printed, never asserted. The log's end leaves out the
  // sanitizers' own work at the exit.
  // A command's stop counts from its line (the client itself takes its time to start).
  const auto heard_at =
      c.stop == EarlyStop::kCommand ? testing_support::LogLineTime(log, log.find("[user-ctrl] stop")) : stopped_wall;
  const auto logged = testing_support::LogLineTime(log, log.rfind(" log end"));
  if (heard_at && logged)
    std::printf("[sdk early stop] %s: \"log end\" %.2f s after the stop, exit %.2f s after it\n", c.name,
                std::chrono::duration<double>(*logged - *heard_at).count(), seconds);
  EXPECT_EQ(*code, c.code) << log << ReadFile(work.path() / "stderr.txt");
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  const char* const heard[] = {"[user-ctrl] stop", "[signal] 15 received, stopping the run", "display lost"};
  EXPECT_EQ(Count(log, heard[static_cast<int>(c.stop)]), 1u) << log;
  if (c.hung_probe) {
    const std::vector<int> pids = testing_support::HelperStarts(starts);
    ASSERT_EQ(pids.size(), 1u) << log;
    EXPECT_NE(::kill(pids[0], 0), 0) << "the helper outlived the run";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, SdkEarlyStopTest,
    ::testing::Values(EarlyStopCase{"CommandDuringASlowLookup", false, true, EarlyStop::kCommand, 0},
                      EarlyStopCase{"TermDuringASlowLookup", false, true, EarlyStop::kTerm, 102},
                      EarlyStopCase{"DisplayLostDuringASlowLookup", false, true, EarlyStop::kDisplayLost, 0},
                      EarlyStopCase{"CommandWhileTheLookupWaitsForAHungProbe", true, true, EarlyStop::kCommand, 0},
                      EarlyStopCase{"TermWhileTheLookupWaitsForAHungProbe", true, true, EarlyStop::kTerm, 102},
                      EarlyStopCase{"DisplayLostWhileTheLookupWaitsForAHungProbe", true, true,
                                    EarlyStop::kDisplayLost, 0},
                      EarlyStopCase{"TermWhileTheRefreshProbes", true, false, EarlyStop::kTerm, 102},
                      EarlyStopCase{"CommandWhileTheRefreshProbes", true, false, EarlyStop::kCommand, 0}),
    [](const ::testing::TestParamInfo<EarlyStopCase>& info) { return std::string(info.param.name); });

// ---- stops sent while the installer starts up ----

// The receive channel opens early in start-up, the front-end subscribes to the install
// command only once it is built: a stop whose send was accepted in between is still the
// run's stop. Each case sends it at another moment, measured from the first send the
// installer's channel accepted.
struct StartUpStopCase {
  const char* name;
  int after_ms;  // past the first accepted send; -1: once the window shows
};

class SdkStartUpStopTest : public ::testing::TestWithParam<StartUpStopCase> {};

TEST_P(SdkStartUpStopTest, IsActedOnOnceAndEndsTheRunBeforeTheInstall) {
  const StartUpStopCase& c = GetParam();
  testing_support::Xvfb server;
  if (server.display().empty()) GTEST_SKIP() << "no X server for the window test: " << server.why();
  testing_support::TempDir work;
  const fs::path root = work.path() / "machine";
  fs::create_directories(root);
  testing_support::ServiceProcess service;
  // The window waits for its app's description for as long as the test lasts, and its
  // feedback group's request is in flight when the stop ends the run: the run must end it,
  // not leave it running under the process's exit.
  service.SetFault(kDetailPath, "delay:120000");
  service.SetFault("/pclumoopen/zozode_recall", "hold:120000");
  const std::string base = service.BaseUrl();
  const std::string display = server.display();
  const auto launched = std::chrono::steady_clock::now();
  Installer installer({{"VELMORO_MACHINE_ROOT", root.c_str()},
                       {"DISPLAY", display.c_str()},
                       {"VELMORO_SERVICE_HOST", base.c_str()},
                       {"VELMORO_UI_SCRIPT", nullptr},
                       {"VELMORO_UI_HEADLESS", nullptr}},
                      {"--install-ui", "1", "--app-id", kSdkApp, "--sdk-product", kSdkProduct,
                       "--disable-self-update", "1"},
                      work.path() / "stderr.txt");
  // A send that finds no channel yet is refused, so the client repeats it every 10 ms: the
  // first one accepted marks the moment the installer's channel opened. Before the stop
  // itself, a pause for another app probes: the installer takes it and ignores it.
  const std::string client = "VELMORO_MACHINE_ROOT=" + Quote(root.string()) + " " +
                             Quote((testing_support::BuildDir() / "velmoro-sdk-client").string()) + " command ";
  const std::string stop = client + "2 " + Quote(kSdkApp) + " " + kSdkProduct;
  const std::string probe = c.after_ms == 0 ? stop : client + "1 com.velmoro.other " + kSdkProduct;
  ASSERT_TRUE(Shell(probe + " --until-sent 60000", false).has_value())
      << "no send was accepted while the installer ran\n" << InstallerLog(root);
  const auto first = std::chrono::steady_clock::now();
  if (c.after_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
    ASSERT_TRUE(Shell(stop, false).has_value()) << "the stop was not accepted\n" << InstallerLog(root);
  } else if (c.after_ms < 0) {
    ASSERT_FALSE(WindowOf(display, "velmoro_install_sdk", 30).empty()) << "no window\n" << InstallerLog(root);
    ASSERT_TRUE(Shell(stop, false).has_value()) << "the stop was not accepted\n" << InstallerLog(root);
  }
  // The client's own start counts in: the stop went out by now.
  const double stop_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  // A hang bound: a run that missed the stop waits for a user for ever.
  const auto code = installer.Wait(std::chrono::seconds(40));
  const std::string log = InstallerLog(root);
  ASSERT_TRUE(code) << "the run was still going 40 s after the stop\n" << log;
  // For the lead's table: printed, never asserted.
  const double channel_at = std::chrono::duration<double>(first - launched).count();
  std::printf("[start-up stop] %s: channel open %.2f s after the launch, stop accepted %.2f s after that%s\n",
              c.name, channel_at, stop_at,
              log.find("message(s) 50002 that came before its handler handed to it") != std::string::npos
                  ? "; kept until the front-end subscribed"
                  : "");
  const std::string err = ReadFile(work.path() / "stderr.txt");
  EXPECT_EQ(*code, 0) << log << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << "a sanitizer report at the run's end\n" << err;
  EXPECT_EQ(Count(log, "[user-ctrl] stop"), 1u) << log;
  EXPECT_EQ(Count(log, "never handled"), 0u) << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  EXPECT_TRUE(service.RequestsTo("/v3/zozode_client_update").empty()) << "the install began\n" << log;
}

INSTANTIATE_TEST_SUITE_P(StartUp, SdkStartUpStopTest,
                         ::testing::Values(StartUpStopCase{"AtTheFirstAcceptedSend", 0},
                                           StartUpStopCase{"200MsAfterIt", 200},
                                           StartUpStopCase{"600MsAfterIt", 600},
                                           StartUpStopCase{"OnceTheWindowShows", -1}),
                         [](const ::testing::TestParamInfo<StartUpStopCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- an install clicked while the SDK window's lookup hangs ----

// Client points of the SDK window's controls, from its skin's layout.
constexpr const char* kSdkAuthorize = "48 347";
constexpr const char* kSdkInstall = "493 348";
// A hold the test releases; a lookup nobody releases answers 120 s in.
constexpr char kHeldLookup[] = "hold:120000";

int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// Reads a window's pixels from the X server, as a user's screen shows them.
class Screen {
 public:
  explicit Screen(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    XSetErrorHandler(IgnoreXErrors);  // a window gone under a read is no failure of ours
  }
  ~Screen() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  // The pixels of the rectangle, row by row; empty when the window cannot be read.
  std::vector<unsigned long> Read(const std::string& window, int x, int y, int width, int height) {
    std::vector<unsigned long> out;
    XImage* image = XGetImage(dpy_, std::stoul(window), x, y, width, height, AllPlanes, ZPixmap);
    if (!image) return out;
    out.reserve(size_t(width) * height);
    for (int row = 0; row < height; ++row)
      for (int col = 0; col < width; ++col) out.push_back(XGetPixel(image, col, row));
    XDestroyImage(image);
    return out;
  }
  std::vector<unsigned long> Whole(const std::string& window) { return Read(window, 0, 0, 606, 412); }
  // Waits (up to `limit`) until two reads `gap` apart agree: what the window shows settled.
  std::vector<unsigned long> Settled(const std::string& window, std::chrono::milliseconds gap = std::chrono::milliseconds(300),
                                     std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<unsigned long> last = Whole(window);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(gap);
      std::vector<unsigned long> now = Whole(window);
      if (!now.empty() && now == last) return now;
      last = std::move(now);
    }
    return {};
  }

 private:
  Display* dpy_;
};

// Where two reads of the whole window differ: "x0,y0-x1,y1", or "none".
std::string Difference(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b) {
  int x0 = 606, y0 = 412, x1 = -1, y1 = -1;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    const int x = static_cast<int>(i % 606), y = static_cast<int>(i / 606);
    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
  }
  if (x1 < 0) return "none";
  return std::to_string(x0) + "," + std::to_string(y0) + "-" + std::to_string(x1) + "," + std::to_string(y1);
}

// The start card's agreement row (option, text, links) of a whole-window read: far from
// the install button, only a change of card touches it.
std::vector<unsigned long> AgreementRow(const std::vector<unsigned long>& whole) {
  std::vector<unsigned long> out;
  for (int y = 330; y < 372 && size_t(y + 1) * 606 <= whole.size(); ++y)
    out.insert(out.end(), whole.begin() + y * 606, whole.begin() + y * 606 + 280);
  return out;
}

// Seconds from `since` until `done` holds, polled every 10 ms; nothing after `limit`.
template <class F>
std::optional<double> SecondsUntil(std::chrono::steady_clock::time_point since, std::chrono::seconds limit, F done) {
  while (std::chrono::steady_clock::now() - since < limit) {
    if (done()) return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// The SDK window of the fixture run over a lookup the stand-in holds back; shown, its
// lookup under way, the agreement ticked.
::testing::AssertionResult StartSdkWindowWithAHeldLookup(FixtureRun& run, std::string* window) {
  run.service_->SetFault(kDetailPath, kHeldLookup);
  run.Start({"--install-ui", "1", "--app-id", kSdkApp, "--sdk-product", kSdkProduct});
  *window = WindowOf(run.server_.display(), "velmoro_install_sdk");
  if (window->empty()) return ::testing::AssertionFailure() << "the SDK window did not show\n" << InstallerLog(run.root_);
  for (int i = 0; i < 3000 && run.service_->RequestsTo(kDetailPath).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (run.service_->RequestsTo(kDetailPath).empty())
    return ::testing::AssertionFailure() << "no lookup\n" << InstallerLog(run.root_);
  if (!Xdo(run.server_.display(), "mousemove", *window, std::string(kSdkAuthorize) + " click 1"))
    return ::testing::AssertionFailure() << "xdotool could not click the window";
  return ::testing::AssertionSuccess();
}

// The app lookup hangs (the stand-in holds its answer back): a click on the install button
// changes the window at once, and the install begins within the window's bound, long
// before the lookup gives up. The answer, released once the download runs, names the app
// on the window; the install runs to its end with the configuration it began with.
TEST(X11InstallEndToEnd, AnSdkInstallClickedWhileTheLookupHangsShowsAtOnceAndBeginsWithinItsBound) {
  FixtureRun run;
  if (run.server_.display().empty()) GTEST_SKIP() << "no X server for the window test: " << run.server_.why();
  ASSERT_TRUE(run.ready());
  // The download lasts some 4 s: the late answer comes while the window still shows.
  const uintmax_t size = fs::file_size(run.work_.path() / "files" / "Velmoro.7z");
  run.service_->SetFault("/files/Velmoro.7z", "slow:" + std::to_string(std::max<uintmax_t>(1, size / 4)));
  std::string window;
  ASSERT_TRUE(StartSdkWindowWithAHeldLookup(run, &window));
  const std::string display = run.server_.display();
  Screen screen(display);
  ASSERT_TRUE(screen.ok());
  // The pointer rests on the enabled button: its hover look is drawn before the click.
  ASSERT_TRUE(Xdo(display, "mousemove", window, kSdkInstall));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::vector<unsigned long> before = screen.Settled(window);
  ASSERT_FALSE(before.empty()) << "the window never settled";
  ASSERT_TRUE(Shell("DISPLAY=" + display + " xdotool click 1"));
  const auto clicked = std::chrono::steady_clock::now();
  // Hang bounds: a window that waits for the lookup keeps its start card for 60 s and
  // more, and its download begins only when the lookup gives up (60 s). The first change
  // may be the button's own; the start card's agreement row goes only with the card.
  std::optional<double> changed;
  std::string first_change;
  const auto card = SecondsUntil(clicked, std::chrono::seconds(15), [&] {
    const auto now = screen.Whole(window);
    if (now.empty() || now == before) return false;
    if (!changed) {
      changed = std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count();
      first_change = Difference(before, now);
    }
    return AgreementRow(now) != AgreementRow(before);
  });
  ASSERT_TRUE(card) << "the start card still showed 15 s after the click (first change: "
                    << (changed ? first_change : "none") << ")\n" << InstallerLog(run.root_);
  const auto download = SecondsUntil(clicked, std::chrono::seconds(45), [&] {
    return !run.service_->RequestsTo("/files/Velmoro.7z").empty();
  });
  ASSERT_TRUE(download) << "no download 45 s after the click\n" << InstallerLog(run.root_);
  std::printf("[sdk click] first change on screen %.0f ms after the click (%s), the start card gone %.0f ms after "
              "it; the download began %.2f s after it\n",
              *changed * 1000, first_change.c_str(), *card * 1000, *download);
  EXPECT_TRUE(run.service_->RequestsTo(kDetailPath)[0]["done"].is_null()) << "the lookup answered meanwhile";

  // The title, the content and the app's name: the card's upper part, which the install's
  // progress below it never touches.
  const auto names = screen.Read(window, 0, 40, 606, 260);
  ASSERT_FALSE(names.empty());
  run.service_->SetFault(kDetailPath, "");
  const auto renamed = SecondsUntil(std::chrono::steady_clock::now(), std::chrono::seconds(20), [&] {
    const auto now = screen.Read(window, 0, 40, 606, 260);
    return !now.empty() && now != names;
  });
  const auto code = run.installer_->Wait(std::chrono::minutes(3));
  const std::string log = InstallerLog(run.root_);
  EXPECT_TRUE(renamed) << "the late answer did not name the app on the window\n" << log;
  ASSERT_TRUE(code) << "the installer did not end\n" << log;
  EXPECT_EQ(*code, 0) << log << ReadFile(run.work_.path() / "stderr.txt");
  EXPECT_TRUE(run.Installed()) << log;
  EXPECT_EQ(Count(log, "app detail not in after 8000 ms"), 1u) << log;
  EXPECT_EQ(Count(log, "app detail came after the install began"), 1u) << log;
  // The answer's game type 1 never reached the reports of the install, which began
  // without a type.
  EXPECT_EQ(Count(log, R"("apptype":"1")"), 0u) << log;
  EXPECT_NE(log.find(R"("apptype":"0")", log.find("app detail came after the install began")), std::string::npos)
      << log;
}

// A pause sent while the SDK window looks up its app holds the install clicked once the
// answer came; the resume lets it run to its end. The lookup is held until the pause was
// acted on: under load the client process alone takes seconds before it sends, and the
// window's bound on the lookup would begin an install started at once before the pause.
TEST(X11InstallEndToEnd, APauseAndAResumeSentDuringTheSdkWindowsLookupAreApplied) {
  FixtureRun run;
  if (run.server_.display().empty()) GTEST_SKIP() << "no X server for the window test: " << run.server_.why();
  ASSERT_TRUE(run.ready());
  std::string window;
  ASSERT_TRUE(StartSdkWindowWithAHeldLookup(run, &window));
  ASSERT_TRUE(SdkCommand(run.root_, 1));
  // A hang bound: a pause its sender was told "sent" is acted on at once, whatever the load.
  const auto acted = SecondsUntil(std::chrono::steady_clock::now(), std::chrono::seconds(20), [&] {
    return InstallerLog(run.root_).find("[user-ctrl] pause") != std::string::npos;
  });
  ASSERT_TRUE(acted) << "the pause was not acted on 20 s after its sender was told \"sent\"\n"
                     << InstallerLog(run.root_);
  std::printf("[sdk pause] acted on %.0f ms after its sender was told \"sent\"\n", *acted * 1000);
  EXPECT_TRUE(run.service_->RequestsTo(kDetailPath)[0]["done"].is_null()) << "the lookup answered meanwhile";
  // The answer comes; the install clicked then asks for its components and stays paused.
  run.service_->SetFault(kDetailPath, "");
  ASSERT_TRUE(Xdo(run.server_.display(), "mousemove", window, std::string(kSdkInstall) + " click 1"));
  for (int i = 0; i < 3000 && run.service_->RequestsTo("/v3/zozode_client_update").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(run.service_->RequestsTo("/v3/zozode_client_update").empty()) << InstallerLog(run.root_);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(run.service_->RequestsTo("/files/Velmoro.7z").empty())
      << "the download ran although a pause came first\n" << InstallerLog(run.root_);
  ASSERT_TRUE(SdkCommand(run.root_, 0));
  const auto code = run.installer_->Wait(std::chrono::minutes(3));
  const std::string log = InstallerLog(run.root_);
  ASSERT_TRUE(code) << "the installer did not end\n" << log;
  EXPECT_EQ(*code, 0) << log;
  EXPECT_TRUE(run.Installed()) << log;
  EXPECT_EQ(Count(log, "[user-ctrl] pause"), 1u) << log;
  EXPECT_EQ(Count(log, "[user-ctrl] resume"), 1u) << log;
}

enum class WaitingStop { kCommand, kTerm, kDisplayLost };

struct WaitingStopCase {
  const char* name;
  bool after_bound;  // the install began without the lookup and downloads; else it waits
  WaitingStop stop;
  int code;
};

class SdkClickStopTest : public ::testing::TestWithParam<WaitingStopCase> {};

// A stop while an install clicked during a hung lookup waits for it, and after its bound
// (the download running, the lookup still hung), ends the run at once as a stop.
TEST_P(SdkClickStopTest, EndsTheRunAtOnce) {
  const WaitingStopCase& c = GetParam();
  FixtureRun run;
  if (run.server_.display().empty()) GTEST_SKIP() << "no X server for the window test: " << run.server_.why();
  ASSERT_TRUE(run.ready());
  run.service_->SetFault("/files/Velmoro.7z", "slow:50");
  std::string window;
  ASSERT_TRUE(StartSdkWindowWithAHeldLookup(run, &window));
  const std::string display = run.server_.display();
  ASSERT_TRUE(Xdo(display, "mousemove", window, std::string(kSdkInstall) + " click 1"));
  if (c.after_bound) {
    for (int i = 0; i < 2250 && run.service_->RequestsTo("/files/Velmoro.7z").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(run.service_->RequestsTo("/files/Velmoro.7z").empty()) << InstallerLog(run.root_);
  } else {
    for (int i = 0; i < 1000 && InstallerLog(run.root_).find("install_btn") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(InstallerLog(run.root_).find("install_btn"), std::string::npos) << InstallerLog(run.root_);
    // Still waiting for the lookup: the install has not asked for its components.
    ASSERT_TRUE(run.service_->RequestsTo("/v3/zozode_client_update").empty()) << InstallerLog(run.root_);
  }
  ASSERT_TRUE(run.installer_->Running()) << InstallerLog(run.root_);
  const auto stopped = std::chrono::steady_clock::now();
  switch (c.stop) {
    case WaitingStop::kCommand:
      ASSERT_TRUE(SdkCommand(run.root_, 2));
      break;
    case WaitingStop::kTerm:
      ASSERT_EQ(::kill(run.installer_->pid(), SIGTERM), 0);
      break;
    case WaitingStop::kDisplayLost:
      run.server_.Kill();
      break;
  }
  // A hang bound: a missed stop waits for the lookup (120 s) or the 50 B/s download.
  const auto code = run.installer_->Wait(std::chrono::seconds(20));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  const std::string log = InstallerLog(run.root_);
  ASSERT_TRUE(code) << "the run was still going 20 s after the stop\n" << log;
  std::printf("[sdk click stop] %s: ended %.2f s after the stop\n", c.name, seconds);
  EXPECT_EQ(*code, c.code) << log << ReadFile(run.work_.path() / "stderr.txt");
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  const char* const heard[] = {"[user-ctrl] stop", "[signal] 15 received, stopping the run", "display lost"};
  EXPECT_EQ(Count(log, heard[static_cast<int>(c.stop)]), 1u) << log;
  EXPECT_FALSE(run.Installed()) << log;
  EXPECT_EQ(Count(log, "app detail not in after"), c.after_bound ? 1u : 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Stops, SdkClickStopTest,
    ::testing::Values(WaitingStopCase{"CommandWhileTheInstallWaits", false, WaitingStop::kCommand, 0},
                      WaitingStopCase{"TermWhileTheInstallWaits", false, WaitingStop::kTerm, 102},
                      WaitingStopCase{"DisplayLostWhileTheInstallWaits", false, WaitingStop::kDisplayLost, 0},
                      WaitingStopCase{"CommandAfterTheBound", true, WaitingStop::kCommand, 102},
                      WaitingStopCase{"TermAfterTheBound", true, WaitingStop::kTerm, 102},
                      WaitingStopCase{"DisplayLostAfterTheBound", true, WaitingStop::kDisplayLost, 102}),
    [](const ::testing::TestParamInfo<WaitingStopCase>& info) { return std::string(info.param.name); });

// The full window is placed before it is mapped: its first map is where it stays,
// centred on the screen.
TEST(X11InstallEndToEnd, TheWindowIsFirstMappedCentred) {
  FixtureRun run;
  if (run.server_.display().empty()) GTEST_SKIP() << "no X server for the window test: " << run.server_.why();
  ASSERT_TRUE(run.ready());
  Display* dpy = XOpenDisplay(run.server_.display().c_str());
  ASSERT_NE(dpy, nullptr);
  const ::Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XSync(dpy, False);
  run.Start({});
  std::map<::Window, std::pair<int, int>> at;
  std::optional<std::pair<int, int>> mapped_at;
  std::string mapped_class;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!mapped_at && std::chrono::steady_clock::now() < deadline) {
    if (XPending(dpy) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == CreateNotify) at[e.xcreatewindow.window] = {e.xcreatewindow.x, e.xcreatewindow.y};
    if (e.type == ConfigureNotify) at[e.xconfigure.window] = {e.xconfigure.x, e.xconfigure.y};
    if (e.type == MapNotify && at.count(e.xmap.window)) {
      mapped_at = at[e.xmap.window];
      XClassHint hint{};
      if (XGetClassHint(dpy, e.xmap.window, &hint)) {
        mapped_class = hint.res_name ? hint.res_name : "";
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
    }
  }
  const int want_x = (DisplayWidth(dpy, DefaultScreen(dpy)) - 664) / 2;
  const int want_y = (DisplayHeight(dpy, DefaultScreen(dpy)) - 480) / 2;
  XCloseDisplay(dpy);
  ASSERT_TRUE(mapped_at) << "no window was mapped\n" << InstallerLog(run.root_);
  EXPECT_EQ(mapped_class, "velmoro_install");
  EXPECT_EQ(mapped_at->first, want_x);
  EXPECT_EQ(mapped_at->second, want_y);
}

TEST(X11InstallEndToEnd, XdotoolDrivesAWholeInstall) {
  testing_support::Xvfb server;
  if (server.display().empty()) GTEST_SKIP() << "no X server for the window test: " << server.why();
  const std::string display = server.display();

  testing_support::TempDir work;
  const fs::path root = work.path() / "machine";
  const fs::path files = work.path() / "files";
  const fs::path build = testing_support::BuildDir();
  fs::create_directories(root);
  const std::string env = "VELMORO_MACHINE_ROOT=" + Quote(root.string()) + " ";
  const auto dirs = Shell(env + Quote((build / "velmoro-install-stage").string()) + " dirs");
  ASSERT_TRUE(dirs);
  const fs::path main_root = dirs->substr(0, dirs->find('\n'));
  ASSERT_FALSE(main_root.empty());
  ASSERT_TRUE(Shell(Quote(INSTALL_FIXTURES "/make_components") + " " + Quote(files.string()) + " " +
                    Quote(root.string()) + " " + Quote((build / "velmoro-reg").string()) + " " +
                    Quote(main_root.string()) + " " + kVersion));

  testing_support::ServiceProcess service(testing_support::ServiceOptions{.files = files});
  std::string components;
  const std::pair<const char*, int> names[] = {{"Velmoro", 1}, {"VelmoroBox", 2}, {"Image", 3}};
  for (const auto& [name, type] : names) {
    const fs::path archive = files / (std::string(name) + ".7z");
    components += std::string(components.empty() ? "" : ",") + R"({"size":)" +
                  std::to_string(fs::file_size(archive)) + R"(,"type":)" + std::to_string(type) + R"(,"name":")" +
                  name + R"(","url":")" + service.BaseUrl() + "/files/" + name + R"(.7z","md5":")" + Md5Hex(archive) +
                  R"(","version":")" + kVersion + R"("})";
  }
  service.SetRoute("/v3/zozode_client_update", 200,
                   std::string(R"({"code":0,"data":{"version":")") + kVersion + R"(","components":[)" + components +
                       "]}}");

  const std::string base = service.BaseUrl();
  Installer installer({{"VELMORO_MACHINE_ROOT", root.c_str()},
                       {"DISPLAY", display.c_str()},
                       {"VELMORO_SERVICE_HOST", base.c_str()},
                       {"VELMORO_UI_SCRIPT", nullptr},
                       {"VELMORO_UI_HEADLESS", nullptr}},
                      {"--disable-self-update", "1"}, work.path() / "stderr.txt");

  const std::string main = WindowOf(display, "velmoro_install");
  ASSERT_FALSE(main.empty()) << "the full window did not show\n" << InstallerLog(root);
  ASSERT_TRUE(TickAndUnfold(display, main));

  // The folder box: the folder typed is where the install folder already is, so the
  // fixture's components install where the run looks for them.
  const std::string install_dir = WindowsPath(root, main_root.parent_path());
  ASSERT_GT(install_dir.size(), 8u);
  ASSERT_EQ(install_dir.substr(install_dir.size() - 8), "\\Velmoro") << install_dir;
  const std::string parent = install_dir.substr(0, install_dir.size() - 8);
  ASSERT_TRUE(Xdo(display, "mousemove", main, std::string(kBrowse) + " click 1"));
  const std::string picker = WindowOf(display, "velmoro_folder_picker");
  ASSERT_FALSE(picker.empty()) << "the folder box did not show";
  // The box opens with its field focused, holding the folder above the install folder:
  // cleared and typed again at once.
  ASSERT_TRUE(Xdo(display, "key", picker, "--repeat " + std::to_string(parent.size() + 4) + " BackSpace"));
  ASSERT_TRUE(Xdo(display, "type", picker, Quote(parent + "x")));
  ASSERT_TRUE(Xdo(display, "key", picker, "BackSpace"));
  ASSERT_TRUE(Xdo(display, "key", picker, "Return", true));
  // An advice box about the drive is answered with Enter.
  const std::string advice = WindowOf(display, "velmoro_install_messagebox", 3);
  if (!advice.empty()) {
    ASSERT_TRUE(Xdo(display, "key", advice, "Return", true));
  }

  ASSERT_TRUE(Xdo(display, "mousemove", main, std::string(kInstall) + " click 1"));
  const auto code = installer.Wait(std::chrono::minutes(5));
  const std::string log = InstallerLog(root);
  ASSERT_TRUE(code) << "the installer did not end\n" << log;
  EXPECT_EQ(*code, 0) << log;
  EXPECT_EQ(ReadFile(main_root / kVersion / "VelmoroStore.exe"), std::string("store ") + kVersion + "\n");
  EXPECT_TRUE(fs::exists(main_root / "VelmoroLauncher.exe"));
  EXPECT_NE(log.find(R"("element_id":"complete_btn")"), std::string::npos) << log;
  // The window's clicks were the user's: the agreement, the unfolding, the browse button.
  for (const char* element : {R"("element_id":"authorize_option")", R"("element_id":"expand_btn")",
                              R"("element_id":"browse_btn")", R"("element_id":"install_btn")"})
    EXPECT_NE(log.find(element), std::string::npos) << element << "\n" << log;
}

// Every folder under the machine's C: drive, as paths relative to it.
std::set<std::string> FoldersOn(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  const fs::path drive = root / "drive_c";
  for (fs::recursive_directory_iterator it(drive, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) out.insert(fs::relative(it->path(), drive).string());
  return out;
}

// A folder pasted into the folder box as a user pastes it: the desktop's clipboard holds
// it (xclip), Ctrl+A and Ctrl+V replace the field's text, Enter takes it. The install goes
// there, and the only folders made on the way are the pasted one and its parent.
TEST(X11InstallEndToEnd, AFolderPastedIntoTheFolderBoxIsTheOneTaken) {
  FixtureRun run;
  if (run.server_.display().empty()) GTEST_SKIP() << "no X server for the window test: " << run.server_.why();
  ASSERT_TRUE(run.ready());
  run.Start({});
  const std::string display = run.server_.display();
  const std::string main = WindowOf(display, "velmoro_install");
  ASSERT_FALSE(main.empty()) << InstallerLog(run.root_);
  ASSERT_TRUE(TickAndUnfold(display, main));
  ASSERT_TRUE(Xdo(display, "mousemove", main, std::string(kBrowse) + " click 1"));
  const std::string picker = WindowOf(display, "velmoro_folder_picker");
  ASSERT_FALSE(picker.empty()) << "the folder box did not show";

  const std::string pasted = "C:\\Games\\Pasted";
  const fs::path clip = run.work_.path() / "clipboard.txt";
  {
    std::ofstream out(clip, std::ios::binary);
    out << pasted;
  }
  ASSERT_TRUE(Shell("DISPLAY=" + display + " xclip -selection clipboard -i " + Quote(clip.string()) + " >/dev/null"));
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    served = Shell("DISPLAY=" + display + " xclip -o -selection clipboard", false) == pasted;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(served) << "xclip did not take the clipboard";
  const auto before = FoldersOn(run.root_);
  ASSERT_TRUE(Xdo(display, "key", picker, "ctrl+a"));
  ASSERT_TRUE(Xdo(display, "key", picker, "ctrl+v"));
  ASSERT_TRUE(Xdo(display, "key", picker, "Return", true));
  for (int i = 0; i < 400 && !fs::is_directory(run.root_ / "drive_c" / "Games" / "Pasted"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // An advice box about the drive is answered with Enter.
  const std::string advice = WindowOf(display, "velmoro_install_messagebox", 3);
  if (!advice.empty()) {
    ASSERT_TRUE(Xdo(display, "key", advice, "Return", true));
  }
  std::vector<std::string> made;
  for (const std::string& folder : FoldersOn(run.root_))
    if (!before.count(folder)) made.push_back(folder);
  EXPECT_EQ(made, (std::vector<std::string>{"Games", "Games/Pasted"})) << InstallerLog(run.root_);

  ASSERT_TRUE(Xdo(display, "mousemove", main, std::string(kInstall) + " click 1"));
  const auto code = run.installer_->Wait(std::chrono::minutes(5));
  const std::string log = InstallerLog(run.root_);
  ASSERT_TRUE(code) << "the installer did not end\n" << log;
  EXPECT_EQ(*code, 0) << log;
  EXPECT_EQ(run.RegString(L"SOFTWARE\\Obrisk\\Velmoro", L"InstallPath"), pasted + "\\Velmoro") << log;
}

TEST(X11InstallEndToEnd, WindowRunWithoutDisplayOrScriptSaysSoAndEnds) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"full window", {"--disable-self-update", "1"}},
      {"mistyped mode falls back to the full window", {"--mode=two", "--disable-self-update", "1"}},
      {"SDK window", {"--install-ui", "1", "--disable-self-update", "1"}},
      {"install at once", {"--mode=1", "--disable-self-update", "1"}},
  };
  // The line names the cause there is: a reachable display kept off by the variable is
  // not blamed on DISPLAY.
  testing_support::Xvfb server;
  if (server.display().empty()) GTEST_SKIP() << "no X server for the window test: " << server.why();
  struct DisplayCase {
    const char* display;
    const char* headless;
    std::string cause;
  };
  const DisplayCase displays[] = {
      {nullptr, nullptr, "(DISPLAY is not set and no UI script is set)"},
      {server.display().c_str(), "1", "(VELMORO_UI_HEADLESS keeps the windows off any display and no UI script"},
      {":987654", nullptr, "(DISPLAY :987654 names no reachable X server and"},
      // Only "1" keeps the windows off: another value is not the cause.
      {":987654", "0", "(DISPLAY :987654 names no reachable X server and"},
  };
  for (const auto& c : cases) {
    for (const auto& d : displays) {
      SCOPED_TRACE(std::string(c.what) + ", " + d.cause);
      testing_support::TempDir work;
      const fs::path root = work.path() / "machine";
      fs::create_directories(root);
      testing_support::ServiceProcess service;
      const std::string base = service.BaseUrl();
      Installer installer({{"VELMORO_MACHINE_ROOT", root.c_str()},
                           {"DISPLAY", d.display},
                           {"VELMORO_SERVICE_HOST", base.c_str()},
                           {"VELMORO_UI_SCRIPT", nullptr},
                           {"VELMORO_UI_HEADLESS", d.headless}},
                          c.args, work.path() / "stderr.txt");
      const auto code = installer.Wait(std::chrono::seconds(60));
      ASSERT_TRUE(code) << "the installer waited for a user who cannot see it";
      EXPECT_EQ(*code, 111);
      const std::string err = ReadFile(work.path() / "stderr.txt");
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_NE(err.find("no display for the installer window " + d.cause), std::string::npos) << err;
      EXPECT_NE(InstallerLog(root).find("no display for the installer window " + d.cause), std::string::npos);
      // Found out before anything started.
      EXPECT_TRUE(service.Requests().empty()) << service.Requests().dump();
    }
  }
}

}  // namespace
