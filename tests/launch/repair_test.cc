// The repair run in a machine root of its own: the store UI library restored from its
// backup without following links, the context-menu handlers per Windows version (the
// Windows 11 installer is a fixture that logs its arguments; regsvr32 runs are recorded
// by the platform), the uninstall entry, the front-end's states and the show message to
// a running store.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/child_process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "config/global_config.h"
#include "src/impl/install_impl.h"
#include "src/impl/reinstall.h"
#include "config/install_state.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;

// The bytes written to the backup in SetUp; every restore is checked by comparing the library with
// them, and the backup must still hold them afterwards.
constexpr char kLibrary[] = "store ui library bytes\n";
// Written as the product's Version value in SetUp; the uninstall entry's DisplayVersion must come
// out equal to it.
constexpr wchar_t kInstalledVersion[] = L"3.1.0.2";

// Collects each progress state as an int, in the order reported; the mutex guards the list between
// OnProgress and states().
class StateSink : public IInstallNotify {
 public:
  void OnProgress(const InstallProgress& p) override {
    std::lock_guard lock(mu_);
    states_.push_back(static_cast<int>(p.state));
  }
  // Returns a copy taken under the lock, so the caller can compare it while reports may still
  // arrive.
  std::vector<int> states() {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::vector<int> states_;
};

// Splits on line feeds; a last line without a line feed is still kept, and empty text gives an
// empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Polls every 20 ms for up to 1500 rounds (about 30 s) and reports whether the file exists at the
// end.
bool WaitForFile(const fs::path& file) {
  for (int i = 0; i < 1500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(file);
}

class RepairTest : public ::testing::Test {
 protected:
  // Each test starts on Windows 10 with a good backup, no library file (only its folder), and the
  // peer program in place of the Windows 11 installer.
  void SetUp() override {
    ProductPaths::GetInstance().Init(L"Velmoro");
    auto* g = GlobalConfig::GetInstance();
    g->install_config = InstallConfig();
    g->install_config.client_type = 0;
    g->error_code = 0;
    // The installed version the repair reads back; the per-version test expects it in the
    // uninstall entry.
    WriteRegistryString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"Version", kInstalledVersion);
    SetWindows(10, 0, L"19045");
    backup_ = Host(GetStoreUiDllBackupPath());
    fs::create_directories(backup_.parent_path());
    std::ofstream(backup_, std::ios::binary) << kLibrary;
    library_ = Host(GetStoreUiDllPath());
    fs::create_directories(library_.parent_path());
    win11_app_ = Host(GetWin11ContextMenuAppPath());
    fs::create_directories(win11_app_.parent_path());
    // The Windows 11 installer is the peer program; with PEER_LOG set, each run appends its
    // arguments as one line to win11.log, which Win11Runs reads back.
    fs::copy_file(VELMORO_STORE_PEER, win11_app_);
    ::setenv("PEER_LOG", (work_.path() / "win11.log").c_str(), 1);
    // A new logger, as in a process of its own: only a logger's first open takes effect.
    Logger::ResetForTesting();
    Logger::GetInstance().OpenIn(log_dir_.windows(), "repair", std::ios::app);
  }
  void TearDown() override {
    ::unsetenv("PEER_LOG");
    // A listening store is stopped through its .stop file; if it has not exited within 10 s it is
    // killed, then waited for without limit so the child is reaped.
    if (peer_) {
      std::ofstream(listen_.string() + ".stop") << "1";
      if (peer_->Wait(10000) != platform::ProcessWait::kExited) peer_->Kill();
      peer_->Wait(platform::kWaitInfinite);
    }
    Logger::GetInstance().Close();
  }

  // Maps a path inside the isolated machine to the host path that a write to it must use.
  fs::path Host(const std::wstring& path) { return platform::ToHostPathForWrite(m_.machine(), path); }

  // Writes the three version values; the cases show Windows 11 and 10 differing only in the build
  // (22631 against 19045), both with major 10 and minor 0.
  void SetWindows(uint32_t major, uint32_t minor, const std::wstring& build) {
    auto& r = m_.registry();
    const std::wstring key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    r.CreateKey(platform::reg::Hive::kLocalMachine, key);
    r.SetValue(platform::reg::Hive::kLocalMachine, key, L"CurrentMajorVersionNumber", platform::reg::kRegDword,
               platform::reg::DwordData(major));
    r.SetValue(platform::reg::Hive::kLocalMachine, key, L"CurrentMinorVersionNumber", platform::reg::kRegDword,
               platform::reg::DwordData(minor));
    r.SetValue(platform::reg::Hive::kLocalMachine, key, L"CurrentBuildNumber", platform::reg::kRegSz,
               platform::reg::SzData(build));
  }

  // Runs the repair with recorded sleeps; the run's result.
  int Run() {
    // The sleep hook only records the delay, so retry waits cost no time and tests can count them.
    EngineServices services = EngineServices::Default();
    services.sleep_ms = [this](int ms) { sleeps_.push_back(ms); };
    // Uses the current sink_, so a test that swaps sink_ before Run gets only that run's states.
    Reinstall engine(sink_, services);
    return engine.Run();
  }

  std::vector<std::string> Win11Runs() { return Lines(ReadFile(work_.path() / "win11.log")); }

  // Walks the whole machine root, so a shortcut created anywhere counts.
  std::vector<fs::path> Links() {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(m_.root()))
      if (e.path().extension() == ".lnk") out.push_back(e.path());
    return out;
  }

  // Starts the peer under the store's file name; PEER_LISTEN is set only around the start, so the
  // Windows 11 installer copy started later never listens.
  void StartListeningStore() {
    const fs::path running = work_.path() / "running" / "VelmoroStore.exe";
    fs::create_directories(running.parent_path());
    fs::copy_file(VELMORO_STORE_PEER, running);
    listen_ = work_.path() / "received";
    ::setenv("PEER_LISTEN", listen_.c_str(), 1);
    uint32_t error = 0;
    peer_ = platform::ChildProcess::StartHost({running.string()}, {}, &error);
    ::unsetenv("PEER_LISTEN");
    ASSERT_TRUE(peer_) << error;
    // The message is sent only to a store that listens, so the test waits for the peer's .ready
    // file before any run.
    ASSERT_TRUE(WaitForFile(listen_.string() + ".ready"));
  }

  testing_support::IsolatedMachine m_;
  testing_support::MachineFolder log_dir_;
  testing_support::TempDir work_;
  std::shared_ptr<StateSink> sink_ = std::make_shared<StateSink>();
  std::vector<int> sleeps_;
  fs::path backup_, library_, win11_app_, listen_;
  std::unique_ptr<platform::ChildProcess> peer_;
};

// Each case removes the library and clears both run records, so every expectation comes from that
// case's run alone.
TEST_F(RepairTest, RestoresTheLibraryAndRegistersPerWindowsVersion) {
  const std::string ext = platform::WideToUtf8(GetContextMenuExtDllPath());
  const std::string ai = platform::WideToUtf8(GetAiAssistantContextMenuDllPath());
  struct Case {
    const char* name;
    uint32_t major, minor;
    std::wstring build;
    bool ai_present;
    // The expected regsvr32 calls in order: Windows 11 only unregisters the extension handler, and
    // Windows 7 never touches it.
    std::vector<std::string> regsvr32;
    // Arguments of the Windows 11 installer runs, one per run: /u before /i, and no run on other
    // versions.
    std::vector<std::string> win11;
  } cases[] = {
      {"Windows 11", 10, 0, L"22631", true,
       {"unregister " + ext, "unregister " + ai, "register " + ai}, {"/u", "/i"}},
      {"Windows 10", 10, 0, L"19045", true,
       {"unregister " + ext, "unregister " + ai, "register " + ext, "register " + ai}, {}},
      {"Windows 10 without the assistant's handler", 10, 0, L"19045", false,
       {"unregister " + ext, "register " + ext}, {}},
      {"Windows 7", 6, 1, L"7601", true, {"unregister " + ai, "register " + ai}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(m_.root() / "regsvr32.log");
    fs::remove(work_.path() / "win11.log");
    fs::remove(library_);
    sink_ = std::make_shared<StateSink>();
    SetWindows(c.major, c.minor, c.build);
    // Whether the assistant's handler file exists decides whether it is unregistered and
    // registered at all.
    if (c.ai_present) {
      std::ofstream(Host(GetAiAssistantContextMenuDllPath())) << "dll";
    } else {
      fs::remove(Host(GetAiAssistantContextMenuDllPath()));
    }
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(ReadFile(library_), kLibrary);
    EXPECT_EQ(ReadFile(backup_), kLibrary);  // the backup stays
    EXPECT_EQ(platform::Regsvr32Calls(), c.regsvr32);
    EXPECT_EQ(Win11Runs(), c.win11);
    // The same state sequence on every Windows version, with no retry sleeps when the backup is
    // usable.
    EXPECT_EQ(sink_->states(), (std::vector<int>{1, 5, 7, 8}));
    EXPECT_TRUE(sleeps_.empty());
  }
  // The uninstall entry names the installed version.
  EXPECT_EQ(ReadRegistryString(Hive::kLocalMachine, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmoro",
                               L"DisplayVersion", L""),
            kInstalledVersion);
  EXPECT_FALSE(Links().empty());
}

// Every unusable backup gives ten waits of 1000 ms, then the failure code, the final state 100,
// and no library, registration, shortcut or uninstall entry.
TEST_F(RepairTest, UnusableBackupIsTriedTenTimesAndNothingElseIsDone) {
  const fs::path outside = work_.path() / "outside.dll";
  std::ofstream(outside) << "not the library";
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"missing backup", [&] { fs::remove(backup_); }},
      {"backup is a link",
       [&] {
         fs::remove(backup_);
         // The backup becomes a link to a file outside the machine; the test's last check shows
         // that file was never written.
         fs::create_symlink(outside, backup_);
       }},
      {"backup is a folder",
       [&] {
         fs::remove(backup_);
         fs::create_directory(backup_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    sleeps_.clear();
    sink_ = std::make_shared<StateSink>();
    GlobalConfig::GetInstance()->error_code = 0;
    EXPECT_EQ(Run(), kRepairFailed);
    EXPECT_EQ(GlobalConfig::GetInstance()->error_code, kRepairFailed);
    EXPECT_EQ(sleeps_, std::vector<int>(10, 1000));
    EXPECT_EQ(sink_->states(), (std::vector<int>{1, 5, 100}));
    // symlink_status is used so that a link left at the library also counts, even one whose target
    // is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(library_)));
    EXPECT_TRUE(platform::Regsvr32Calls().empty());
    EXPECT_TRUE(Win11Runs().empty());
    EXPECT_TRUE(Links().empty());
    EXPECT_FALSE(m_.registry().KeyExists(platform::reg::Hive::kLocalMachine, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmoro"));
    // remove_all also clears the folder case, so the next case's arrange starts with no backup at
    // all.
    fs::remove_all(backup_);
  }
  EXPECT_EQ(ReadFile(outside), "not the library");
  // Closing the logger first makes sure the failure line has reached the file before it is read.
  Logger::GetInstance().Close();
  EXPECT_NE(ReadFile(log_dir_.path() / "repair.log").find("switch to normal mode fail"), std::string::npos);
}

// A link at the library's path must end up as a regular file with the library bytes, with its
// former target left unchanged and no temporary file left behind.
TEST_F(RepairTest, LinkAtTheLibraryIsReplacedNotWrittenThrough) {
  const fs::path outside = work_.path() / "outside.dll";
  std::ofstream(outside) << "someone else's file";
  fs::create_symlink(outside, library_);
  EXPECT_EQ(Run(), 0);
  EXPECT_FALSE(fs::is_symlink(library_));
  EXPECT_EQ(ReadFile(library_), kLibrary);
  EXPECT_EQ(ReadFile(outside), "someone else's file");
  // No temporary file is left beside the library.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(library_.parent_path()))
    if (e.path().filename().string().find(".tmp") != std::string::npos) ++entries;
  EXPECT_EQ(entries, 0u);
}

TEST_F(RepairTest, PullUpTypesGiveTheShowMessage) {
  struct Case {
    int32_t pullup;
    bool main_window, tray;
    const char* json;
  } cases[] = {
      {1, true, true, R"({"show_main_window":true,"show_tray":true})"},
      {2, false, true, R"({"show_main_window":false,"show_tray":true})"},
      {3, false, false, R"({"show_main_window":false,"show_tray":false})"},
  };
  // One store serves every case; its file only grows, so each case adds its line to expected and
  // compares the whole file.
  StartListeningStore();
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pullup);
    GlobalConfig::GetInstance()->install_config.pullup_type = c.pullup;
    const SwitchOptions o = BuildSwitchOptions();
    EXPECT_EQ(o.show_main_window, c.main_window);
    EXPECT_EQ(o.show_tray, c.tray);
    EXPECT_EQ(nlohmann::json(ShowStoreCommand{o.show_tray, o.show_main_window}).dump(), c.json);
    EXPECT_EQ(Run(), 0);
    // One line as the peer writes it: message id, sender, then the JSON sent.
    expected += std::string("10011 0 ") + c.json + "\n";
    std::string got;
    // Polls for up to 10 s until the file is at least as long as expected; a shorter file still
    // fails the comparison below.
    for (int i = 0; i < 500; ++i) {
      got = ReadFile(listen_);
      if (got.size() >= expected.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(got, expected);
  }
  // Unset values are left out.
  EXPECT_EQ(nlohmann::json(ShowStoreCommand{}).dump(), "{}");
}

// With both link options off, a successful repair creates no shortcut anywhere under the machine
// root.
TEST_F(RepairTest, LinkOptionsAreHonoured) {
  GlobalConfig::GetInstance()->install_config.create_desktop_link = 0;
  GlobalConfig::GetInstance()->install_config.create_start_menu_link = 0;
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(Links().empty());
}

}  // namespace
