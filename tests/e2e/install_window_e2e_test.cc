// The installer executable end to end: its window driven by a UI script (agreement ticked,
// custom options unfolded, install started) against the service stand-in serving
// component archives made by the 7z tool; the run must install, write the links and exit 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/product_paths.h"
#include "platform/host_path.h"
#include "platform/machine.h"
#include "tests/support/artifacts.h"
#include "tests/support/child_wait.h"
#include "tests/support/installer_root.h"
#include "tests/support/lnk_report.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;

constexpr char kVersion[] = "3.1.0.2";

constexpr auto& Quote = testing_support::ShellQuote;

// Runs a shell command; its output, or nothing (and a failure) when it failed.
std::optional<std::string> Shell(const std::string& command) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) {
    ADD_FAILURE() << command << "\n" << out;
    return std::nullopt;
  }
  return out;
}

std::string Md5Hex(const fs::path& file) {
  auto out = Shell("md5sum " + Quote(file.string()));
  return out && out->size() >= 32 ? out->substr(0, 32) : std::string();
}

// Width and height from a PNG's header chunk; zeros for anything else.
std::pair<uint32_t, uint32_t> PngSize(const fs::path& file) {
  const std::string bytes = ReadFile(file);
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// Starts the installer and waits for it; a run that outlives `limit` is killed (and fails).
int RunInstaller(const fs::path& root, const fs::path& script, const fs::path& frames, std::vector<std::string> args,
                 std::chrono::seconds limit) {
  const std::string exe = (testing_support::BuildDir() / "VelmoroInstaller.exe").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VELMORO_MACHINE_ROOT", root.c_str(), 1);
    ::setenv("VELMORO_UI_SCRIPT", script.c_str(), 1);
    ::setenv("VELMORO_UI_FRAMES", frames.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  const std::optional<int> code = testing_support::WaitExitWithin(pid, limit);
  if (!code) ADD_FAILURE() << "the installer did not end";
  return code.value_or(-1);
}

std::vector<fs::path> Files(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == extension) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// The fixture components (made by the 7z tool) in `files`, for the machine at `root`; the
// host folder of its main package root, or empty when either step failed.
fs::path MakeComponents(const fs::path& root, const fs::path& files) {
  const fs::path build = testing_support::BuildDir();
  const std::string env = "VELMORO_MACHINE_ROOT=" + Quote(root.string()) + " ";
  const auto dirs = Shell(env + Quote((build / "velmoro-install-stage").string()) + " dirs");
  if (!dirs) return {};
  const fs::path main_root = dirs->substr(0, dirs->find('\n'));
  if (main_root.empty() ||
      !Shell(Quote(INSTALL_FIXTURES "/make_components") + " " + Quote(files.string()) + " " + Quote(root.string()) +
             " " + Quote((build / "velmoro-reg").string()) + " " + Quote(main_root.string()) + " " + kVersion))
    return {};
  return main_root;
}

// The service's component list announces the three fixture archives it serves.
void AnnounceComponents(testing_support::ServiceProcess& service, const fs::path& files) {
  std::string components;
  const std::pair<const char*, int> names[] = {{"Velmoro", 1}, {"VelmoroBox", 2}, {"Image", 3}};
  for (const auto& [name, type] : names) {
    const fs::path archive = files / (std::string(name) + ".7z");
    components += std::string(components.empty() ? "" : ",") + R"({"size":)" + std::to_string(fs::file_size(archive)) +
                  R"(,"type":)" + std::to_string(type) + R"(,"name":")" + name + R"(","url":")" + service.BaseUrl() +
                  "/files/" + name + R"(.7z","md5":")" + Md5Hex(archive) + R"(","version":")" + kVersion + R"("})";
  }
  service.SetRoute("/v3/zozode_client_update", 200,
                   std::string(R"({"code":0,"data":{"version":")") + kVersion + R"(","components":[)" + components + "]}}");
}

TEST(InstallWindowEndToEnd, ScriptedInstallCompletesWithLinksAndFrames) {
  testing_support::TempDir work;
  const fs::path root = work.path() / "machine";
  const fs::path files = work.path() / "files";
  const fs::path frames = work.path() / "frames";
  fs::create_directories(root);

  const fs::path main_root = MakeComponents(root, files);
  ASSERT_FALSE(main_root.empty());

  testing_support::ServiceProcess service(testing_support::ServiceOptions{.files = files});
  AnnounceComponents(service, files);
  ::setenv("VELMORO_SERVICE_HOST", service.BaseUrl().c_str(), 1);

  const fs::path shots = work.path() / "shots";
  fs::create_directories(shots);
  const fs::path script = work.path() / "window.jsonl";
  {
    std::ofstream s(script);
    s << R"({"op":"wait","window":"velmoro_install"})" "\n"
      << R"({"op":"snapshot","window":"velmoro_install","path":")" << (shots / "start_card.png").string() << "\"}\n"
      << R"({"op":"click","window":"velmoro_install","control":"authorize_option"})" "\n"
      << R"({"op":"click","window":"velmoro_install","control":"expand_btn"})" "\n"
      << R"({"op":"snapshot","window":"velmoro_install","path":")" << (shots / "custom_install_card.png").string() << "\"}\n"
      << R"({"op":"click","window":"velmoro_install","control":"install_btn"})" "\n";
  }
  const int code = RunInstaller(root, script, frames, {"--disable-self-update", "1"}, std::chrono::minutes(5));
  ::unsetenv("VELMORO_SERVICE_HOST");
  const std::string log = [&] {
    for (const fs::path& f : Files(root, ".log"))
      if (f.filename() == "velmoro_install.log") return ReadFile(f);
    return std::string();
  }();
  EXPECT_EQ(code, 0) << log;
  EXPECT_EQ(log.find("ui script: step"), std::string::npos) << "a script step failed\n" << log;

  // Installed: the main package's setup ran and left its files and version.
  EXPECT_EQ(ReadFile(main_root / kVersion / "VelmoroStore.exe"), std::string("store ") + kVersion + "\n");
  EXPECT_TRUE(fs::exists(main_root / "VelmoroLauncher.exe"));

  // The links point at the launcher, as an independent reader sees them.
  const auto links = Files(root / "drive_c", ".lnk");
  EXPECT_FALSE(links.empty());
  for (const fs::path& lnk : links) {
    SCOPED_TRACE(lnk.string());
    const std::string report = testing_support::LnkInfo(lnk);
    EXPECT_NE(testing_support::LnkField(report, "Local path").find("VelmoroLauncher.exe"), std::string::npos) << report;
  }
  // The completion was reported as the complete button's click.
  EXPECT_NE(log.find(R"("element_id":"complete_btn")"), std::string::npos) << log;

  // Frames: the two scripted snapshots, and the installing card: the run's frames after
  // the last one of the taller custom card.
  const fs::path kept = testing_support::Artifacts();
  const auto start = PngSize(shots / "start_card.png");
  const auto custom = PngSize(shots / "custom_install_card.png");
  EXPECT_EQ(start, (std::pair<uint32_t, uint32_t>{664, 480}));
  EXPECT_EQ(custom.first, 664u);
  EXPECT_GT(custom.second, start.second);
  std::error_code ec;
  fs::copy_file(shots / "start_card.png", kept / "start_card.png", fs::copy_options::overwrite_existing, ec);
  fs::copy_file(shots / "custom_install_card.png", kept / "custom_install_card.png", fs::copy_options::overwrite_existing, ec);
  const auto run_frames = Files(frames, ".png");
  std::optional<fs::path> installing;
  bool custom_seen = false;
  for (const fs::path& f : run_frames) {
    if (f.filename().string().find("velmoro_install.png") == std::string::npos) continue;
    const auto size = PngSize(f);
    if (size == custom) {
      custom_seen = true;
      installing.reset();
    } else if (custom_seen && size == start && !installing) {
      installing = f;
    }
  }
  ASSERT_TRUE(installing) << "no frame after the custom card";
  fs::copy_file(*installing, kept / "installing_card.png", fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// A machine whose product is installed: the run completes without a window (no frame is
// ever drawn), makes the links and exits, with the real report queue behind it. A window
// that opens anyway is closed by the script, so the test cannot wait for a user.
TEST(InstallWindowEndToEnd, AlreadyInstalledCompletesWithoutWindow) {
  testing_support::TempDir work;
  const fs::path root = work.path() / "machine";
  const fs::path frames = work.path() / "frames";
  const fs::path build = testing_support::BuildDir();
  fs::create_directories(root);
  const std::string env = "VELMORO_MACHINE_ROOT=" + Quote(root.string()) + " ";
  const auto dirs = Shell(env + Quote((build / "velmoro-install-stage").string()) + " dirs");
  ASSERT_TRUE(dirs);
  const fs::path main_root = dirs->substr(0, dirs->find('\n'));
  ASSERT_FALSE(main_root.empty());
  for (const char* exe : {"VelmoroStore.exe", "Velmoro.exe"}) {
    fs::create_directories(main_root / kVersion);
    std::ofstream(main_root / kVersion / exe) << "fixture\n";
  }
  std::ofstream(main_root / "VelmoroLauncher.exe") << "launcher\n";
  ASSERT_TRUE(Shell(Quote((build / "velmoro-reg").string()) + " --root " + Quote(root.string()) +
                    " add 'HKLM\\SOFTWARE\\Obrisk\\Velmoro\\Velmoro' /v Version /d " + kVersion + " /f"));
  // What the installer registers last when an install finished.
  ASSERT_TRUE(Shell(Quote((build / "velmoro-reg").string()) + " --root " + Quote(root.string()) +
                    " add 'HKLM\\SOFTWARE\\Obrisk\\Velmoro' /v Version /d " + kVersion + " /f"));
  ASSERT_TRUE(Shell(Quote((build / "velmoro-reg").string()) + " --root " + Quote(root.string()) +
                    " add 'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmoro' /v UninstallString"
                    " /d Uninstall.exe /f"));

  // Whatever the run asks of the web services stays on loopback.
  testing_support::ServiceProcess service;
  ::setenv("VELMORO_SERVICE_HOST", service.BaseUrl().c_str(), 1);
  const fs::path script = work.path() / "window.jsonl";
  std::ofstream(script) << R"({"op":"wait","window":"velmoro_install"})" "\n"
                        << R"({"op":"close","window":"velmoro_install"})" "\n"
                        << R"({"op":"wait","window":"velmoro_install_messagebox"})" "\n"
                        << R"({"op":"click","window":"velmoro_install_messagebox","control":"confirm_btn"})" "\n";
  const int code = RunInstaller(root, script, frames, {"--disable-self-update", "1"}, std::chrono::minutes(5));
  ::unsetenv("VELMORO_SERVICE_HOST");
  std::string log;
  for (const fs::path& f : Files(root, ".log"))
    if (f.filename() == "velmoro_install.log") log = ReadFile(f);
  EXPECT_EQ(code, 0) << log;
  EXPECT_NE(log.find("velmoro already install"), std::string::npos) << log;
  EXPECT_TRUE(Files(frames, ".png").empty()) << "a window was drawn";
  EXPECT_NE(log.find(R"("element_id":"complete_btn")"), std::string::npos) << log;
  const auto links = Files(root / "drive_c", ".lnk");
  EXPECT_FALSE(links.empty());
  for (const fs::path& lnk : links) {
    const std::string report = testing_support::LnkInfo(lnk);
    EXPECT_NE(testing_support::LnkField(report, "Local path").find("VelmoroLauncher.exe"), std::string::npos) << report;
  }
}

// The user asks for a diagnosis upload from the feedback box during the download, then
// quits: the logs are large and the upload service reads 2 bytes a second. The quit's stop
// ends the collection where it stands; its failure is logged before the log ends, the run
// rolls back, and nothing of the diagnosis is left in the temporary folder.
TEST(InstallWindowEndToEnd, AQuitDuringALargeDiagnosisUploadEndsItBeforeTheLogCloses) {
  testing_support::TempDir work;
  const fs::path root = work.path() / "machine";
  const fs::path files = work.path() / "files";
  fs::create_directories(root);
  const fs::path main_root = MakeComponents(root, files);
  ASSERT_FALSE(main_root.empty());

  // Four logs of 48 MiB that do not compress, where the collection takes them.
  fs::path temp, app;
  {
    platform::Machine machine(root.string());
    platform::Machine::SetCurrentForTesting(&machine);
    ProductPaths::GetInstance().Init(L"Velmoro");
    temp = platform::ToHostPathForWrite(machine, GetProductTempDir(kTempDirProduct));
    app = platform::ToHostPathForWrite(machine, ProductPaths::GetInstance().GetComponentInstallDir(kComponentMain));
    platform::Machine::SetCurrentForTesting(nullptr);
  }
  ASSERT_FALSE(temp.empty());
  ASSERT_FALSE(app.empty());
  fs::create_directories(temp);
  // The packer's library (the one the installer carries) where an installed product keeps
  // it: the main package's folder.
  fs::create_directories(app);
  fs::copy_file(SEVEN_ZIP_LIBRARY, app / "7za.dll", fs::copy_options::overwrite_existing);
  std::mt19937_64 random(45);
  std::vector<uint64_t> block((48u << 20) / sizeof(uint64_t));
  for (const char* name : {"uninstall.log", "launcher.log", "silent_process.log", "CEF_Velmoro.log"}) {
    for (uint64_t& v : block) v = random();
    std::ofstream(temp / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }

  testing_support::ServiceProcess service(testing_support::ServiceOptions{.files = files});
  AnnounceComponents(service, files);
  // The download goes on while the user acts; the upload service barely reads.
  service.SetFault("/files/Velmoro.7z", "slow:50");
  service.SetRoute("/upload/callback_log", 200, std::string(1000, 'x'), "text/plain");
  service.SetFault("/upload/callback_log", "slow:2");
  ::setenv("VELMORO_SERVICE_HOST", service.BaseUrl().c_str(), 1);
  ::setenv("VELMORO_UPLOAD_HOST", service.BaseUrl().c_str(), 1);

  const fs::path script = work.path() / "window.jsonl";
  std::ofstream(script) << R"({"op":"wait","window":"velmoro_install"})" "\n"
                        << R"({"op":"click","window":"velmoro_install","control":"authorize_option"})" "\n"
                        << R"({"op":"click","window":"velmoro_install","control":"install_btn"})" "\n"
                        << R"({"op":"click","window":"velmoro_install","control":"feedback_label"})" "\n"
                        << R"({"op":"wait","window":"velmoro_install_feedback_box"})" "\n"
                        << R"({"op":"click","window":"velmoro_install_feedback_box","control":"joinkiwa_btn"})" "\n"
                        << R"({"op":"gone","window":"velmoro_install_feedback_box"})" "\n"
                        << R"({"op":"close","window":"velmoro_install"})" "\n"
                        << R"({"op":"wait","window":"velmoro_install_messagebox"})" "\n"
                        << R"({"op":"click","window":"velmoro_install_messagebox","control":"confirm_btn"})" "\n";
  const int code = RunInstaller(root, script, work.path() / "frames", {"--disable-self-update", "1"},
                                std::chrono::minutes(3));
  ::unsetenv("VELMORO_SERVICE_HOST");
  ::unsetenv("VELMORO_UPLOAD_HOST");
  const std::string log = testing_support::InstallerLog(root);
  EXPECT_EQ(log.find("ui script: step"), std::string::npos) << "a script step failed\n" << log;
  EXPECT_EQ(code, 102) << log;
  const size_t end = log.rfind(" log end");
  const size_t failed = log.find("upload diagnosis fail, error code [42], http code [");
  ASSERT_NE(end, std::string::npos) << log;
  EXPECT_LT(failed, end) << "the collection was not ended before the log closed\n" << log;
  EXPECT_FALSE(fs::exists(temp / "VelmoroDiagnosis")) << "the working folder was left";
  for (const auto& entry : fs::directory_iterator(temp))
    EXPECT_EQ(entry.path().filename().string().rfind("VelmoroDiagnosis-", 0), std::string::npos) << entry.path();
  const auto quit = testing_support::LogLineTime(log, log.find("message box quit_install_card"));
  const auto ended = testing_support::LogLineTime(log, end);
  if (quit && ended && failed != std::string::npos)
    std::printf("[exit bound] quit during a large diagnosis, whole run: %.2f s from the quit box to \"log end\"\n",
                std::chrono::duration<double>(*ended - *quit).count());
}

}  // namespace
