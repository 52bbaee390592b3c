// The install stage end to end in a machine root of its own: fixture archives made by the
// 7z tool, the archive library written from the resources, real setup programs (shell
// scripts) started and waited for, and the registry they and the stage leave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/archive.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"
#include "report/report.h"
#include "config/global_config.h"
#include "src/impl/install_impl.h"
#include "src/impl/install_stage.h"
#include "tests/support/deep_tree.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/own_mounts.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Obrisk\\Velmoro";
constexpr wchar_t kInstallDir[] = L"C:\\Program Files\\Obrisk\\Velmoro";
constexpr wchar_t kDataDir[] = L"D:\\VelmoroData";
constexpr char kVersion[] = "3.1.0.2";

class StageInstall : public Install {
 public:
  using Install::Install;
  void SetComponents(std::vector<data::Component> c) { components_ = std::move(c); }
  void SetFromOemCache(bool v) { from_oem_cache_ = v; }
};

data::Component Comp(const char* name, ComponentType type) {
  data::Component c;
  c.name = name;
  c.type = type;
  return c;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class InstallStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductPaths::GetInstance().Init(L"Velmoro");
    fs::create_directories(platform::DriveFolder(m_.machine(), L'D'));
    auto* g = GlobalConfig::GetInstance();
    g->install_dir = kInstallDir;
    g->data_dir = kDataDir;
    g->component_dir = std::wstring(kDataDir) + L"\\Component";
    g->install_ui = 0;
    g->exp_id = "exp-7";
    g->install_config = InstallConfig();
    g->install_config.velmoro_main_version = kVersion;
    g->install_config.channel_id = 2042;
    g->error_code = g->detail_code_0 = 0;
    g->error_message.clear();
    g->current_component.clear();
    // A new logger, as in a process of its own: only a logger's first open takes effect.
    Logger::ResetForTesting();
    Logger::GetInstance().OpenIn(log_dir_.windows(), "stage", std::ios::app);
  }
  void TearDown() override { Logger::GetInstance().Close(); }

  // Makes the three fixture archives in the component folder.
  void MakeComponents(const std::string& env = "") {
    const fs::path main_root = platform::ToHostPath(m_.machine(), std::wstring(kInstallDir) + L"\\Application");
    const std::string cmd = env + " '" VELMORO_FIXTURES "/make_components' '" + Host(L"D:\\VelmoroData\\Component").string() +
                            "' '" + m_.root().string() + "' '" + (testing_support::BuildDir() / "velmoro-reg").string() +
                            "' '" + main_root.string() + "' " + kVersion + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // A first install whose waits, dropped lists and counts are recorded, not done.
  EngineServices Services() {
    EngineServices s;
    s.is_installed = [] { return false; };
    s.is_reinstall = [] { return false; };
    s.sleep_ms = [this](int ms) { sleeps_.push_back(ms); };
    s.drop_oem_component_list = [this](uint64_t channel) { dropped_.push_back(channel); };
    s.add_oem_count = [this](const std::string& name) { counted_.push_back(name); };
    return s;
  }

  int RunStage(std::vector<data::Component> components, bool from_oem_cache = false) {
    StageInstall install(std::weak_ptr<IInstallNotify>(), Services());
    install.SetComponents(std::move(components));
    install.SetFromOemCache(from_oem_cache);
    return install.InstallStage();
  }

  fs::path Host(const std::wstring& p) { return platform::ToHostPath(m_.machine(), p); }
  std::optional<std::wstring> Sz(Hive hive, const std::wstring& key, const std::wstring& name) {
    const std::wstring v = ReadRegistryString(hive, key, name, L"<absent>");
    return v == L"<absent>" ? std::nullopt : std::optional(v);
  }
  std::optional<uint64_t> Qword(Hive hive, const std::wstring& key, const std::wstring& name) {
    const uint64_t v = ReadRegistryQword(hive, key, name, 0xDEAD);
    return v == 0xDEAD ? std::nullopt : std::optional(v);
  }
  std::vector<std::string> SetupArgs(const char* name) {
    return Lines(ReadFile(Host(std::wstring(kDataDir) + L"\\Component\\" + platform::Utf8ToWide(name) +
                               L"\\setup_args.txt")));
  }
  std::string CloseLog() {
    Logger::GetInstance().Close();
    return ReadFile(log_dir_.path() / "stage.log");
  }

  testing_support::IsolatedMachine m_;
  testing_support::MachineFolder log_dir_;
  std::vector<int> sleeps_;
  std::vector<uint64_t> dropped_;
  std::vector<std::string> counted_;
};

TEST_F(InstallStageTest, InstallsAndRegistersTheProduct) {
  struct Case {
    int32_t auto_start;
    std::vector<std::string> args;
    uint64_t switch_value;
  };
  const std::vector<Case> cases = {
      {1, {"--install", "1", "--no-create-desktop-link", "1", "--no-create-start-menu-link", "1"}, 1},
      {0, {"--install", "1", "--no-create-desktop-link", "1", "--no-create-service", "", "--no-create-start-menu-link", "1"},
       0},
      {5, {"--install", "1", "--no-create-desktop-link", "1", "--no-create-start-menu-link", "1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auto_start);
    MakeComponents();
    GlobalConfig::GetInstance()->install_config.auto_start_market = c.auto_start;
    ASSERT_EQ(RunStage({Comp("Velmoro", kComponentMain), Comp("VelmoroBox", kComponentEngine)}), 0);
    EXPECT_EQ(SetupArgs("Velmoro"), c.args);
    EXPECT_EQ(SetupArgs("VelmoroBox"), c.args);
    const std::wstring settings = ProductPaths::GetInstance().GetStoreSettingsKey();
    EXPECT_EQ(Qword(Hive::kLocalMachine, settings, L"VelmoroAutoStartSwitch"), c.switch_value);
    EXPECT_EQ(Qword(Hive::kLocalMachine, settings, L"AppStoreAutoStartSwitch"), c.switch_value);
  }
  // What the stage and the main package's setup left.
  EXPECT_EQ(Sz(Hive::kLocalMachine, kProductKey, L"InstallPath"), kInstallDir);
  EXPECT_EQ(Sz(Hive::kLocalMachine, kProductKey, L"VelmoroData"), kDataDir);
  EXPECT_EQ(Qword(Hive::kCurrentUser, L"SOFTWARE\\Obrisk\\Velmoro\\Velmoro", L"BrandCode"), 0u);
  EXPECT_EQ(Sz(Hive::kLocalMachine, kProductKey, L"Version"), L"3.1.0.2");
  EXPECT_EQ(Sz(Hive::kLocalMachine, kProductKey, L"ExperimentId"), L"exp-7");
  EXPECT_EQ(ProductPaths::GetInstance().GetClientType(), 1);
  EXPECT_TRUE(ProductPaths::GetInstance().CheckInstalled());
  const std::wstring root = std::wstring(kInstallDir) + L"\\Application";
  const std::wstring uninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmoro";
  EXPECT_EQ(Sz(Hive::kLocalMachine, uninstall, L"UninstallString"),
            L"\"" + root + L"\\Uninstall.exe\" --oem-uninstall=0");
  EXPECT_EQ(Sz(Hive::kLocalMachine, uninstall, L"DisplayIcon"), root + L"\\Uninstall.exe");
  EXPECT_EQ(Sz(Hive::kLocalMachine, uninstall, L"DisplayName"), L"ObriskLumo");
  EXPECT_EQ(Sz(Hive::kLocalMachine, uninstall, L"DisplayVersion"), L"3.1.0.2");
  EXPECT_TRUE(Sz(Hive::kLocalMachine, uninstall, L"Publisher"));
  EXPECT_EQ(Sz(Hive::kClassesRoot, L"Velmoro", L"URL Protocol"), root + L"\\VelmoroLauncher.exe");
  EXPECT_EQ(Sz(Hive::kClassesRoot, L"Velmoro\\shell\\open\\command", L""),
            L"\"" + root + L"\\VelmoroLauncher.exe\" \"%1\"");
  EXPECT_TRUE(fs::is_regular_file(Host(root + L"\\VelmoroLauncher.exe")));
  // The library sits where the diagnosis packing looks for it; the archives stay.
  EXPECT_TRUE(fs::is_regular_file(Host(GetProductTempDir(kTempDirInstallResources) + L"\\7za.dll")));
  EXPECT_TRUE(fs::is_regular_file(Host(L"D:\\VelmoroData\\Component\\Velmoro.7z")));
  EXPECT_TRUE(dropped_.empty());
  EXPECT_EQ(counted_, std::vector<std::string>(3, "lumo"));
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(GlobalConfig::GetInstance()->current_component.empty());

  const std::string log = CloseLog();
  for (const char* line : {"set pre registery success", "start install Velmoro", "extract file success",
                           "execute setup success", "install success VelmoroBox", "install comps success",
                           "set post registery success"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  const auto sent = velmoro_report::Reporter::GetInstance().Sent();
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const auto& e) { return e.first == "engine_installed"; }));
}

TEST_F(InstallStageTest, ClientTypeRule) {
  struct Case {
    const char* name;
    int32_t configured;
    std::optional<int32_t> stored;
    std::vector<data::Component> components;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"main and engine", -1, std::nullopt,
       {Comp("Velmoro", kComponentMain), Comp("VelmoroBox", kComponentEngine)}, 1},
      {"engine and image", -1, std::nullopt,
       {Comp("Velmoro", kComponentMain), Comp("VelmoroBox", kComponentEngine), Comp("Image", kComponentImage)}, 0},
      {"configured, none stored", 2, std::nullopt, {Comp("Velmoro", kComponentMain)}, 2},
      {"configured, one stored", 2, 4, {Comp("Velmoro", kComponentMain)}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteRegistryTree(Hive::kLocalMachine, kProductKey);
    DeleteRegistryTree(Hive::kCurrentUser, kProductKey);
    if (c.stored) ProductPaths::GetInstance().SetClientType(*c.stored);
    MakeComponents();
    GlobalConfig::GetInstance()->install_config.client_type = c.configured;
    ASSERT_EQ(RunStage(c.components), 0);
    EXPECT_EQ(ProductPaths::GetInstance().GetClientType(), c.expected);
  }
}

TEST_F(InstallStageTest, SdkWindowDeletesArchivesAndOemCacheIsDropped) {
  MakeComponents();
  GlobalConfig::GetInstance()->install_ui = 1;
  ASSERT_EQ(RunStage({Comp("Velmoro", kComponentMain), Comp("VelmoroBox", kComponentEngine)}, true), 0);
  EXPECT_FALSE(fs::exists(Host(L"D:\\VelmoroData\\Component\\Velmoro.7z")));
  EXPECT_FALSE(fs::exists(Host(L"D:\\VelmoroData\\Component\\VelmoroBox.7z")));
  EXPECT_TRUE(fs::exists(Host(L"D:\\VelmoroData\\Component\\Image.7z")));
  EXPECT_EQ(dropped_, std::vector<uint64_t>{2042});
}

TEST_F(InstallStageTest, FailuresEndTheRunWithTheirCode) {
  struct Case {
    const char* name;
    std::string env;
    std::vector<data::Component> components;
    std::function<void()> prepare;
    int32_t code;
    std::optional<int32_t> detail;
    std::string message;
    std::string component;
  };
  const std::vector<Case> cases = {
      {"failing setup", "FIXTURE_ENGINE_EXIT=7",
       {Comp("Velmoro", kComponentMain), Comp("VelmoroBox", kComponentEngine)}, {}, 3, 7, "", "VelmoroBox"},
      {"missing apk.ico", "FIXTURE_NO_APK_ICO=1", {Comp("Velmoro", kComponentMain)}, {}, 9, std::nullopt, "apk.ico",
       "Velmoro"},
      {"corrupt archive", "",
       {Comp("Velmoro", kComponentMain)},
       [this] {
         std::ofstream(Host(L"D:\\VelmoroData\\Component\\Velmoro.7z"), std::ios::binary | std::ios::trunc)
             << "7z\xBC\xAF\x27\x1C garbage";
       },
       5, std::nullopt, "", "Velmoro"},
      {"missing archive", "", {Comp("Nothing", kComponentEngine)}, {}, 5, 2, "", "Nothing"},
      {"component name leaving the folder", "", {Comp("..", kComponentMain)}, {}, 5, 161, "", ".."},
      {"empty component name", "", {Comp("", kComponentMain)}, {}, 5, 161, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps_.clear();
    auto* g = GlobalConfig::GetInstance();
    g->error_code = g->detail_code_0 = 0;
    g->error_message.clear();
    fs::remove_all(Host(L"D:\\VelmoroData"));
    MakeComponents(c.env);
    if (c.prepare) c.prepare();
    std::ofstream(Host(L"D:\\VelmoroData\\keep.txt")) << "keep";
    EXPECT_EQ(RunStage(c.components), c.code);
    EXPECT_EQ(g->error_code, c.code);
    if (c.detail) {
      EXPECT_EQ(g->detail_code_0, *c.detail);
    } else if (c.code == 5) {
      EXPECT_NE(g->detail_code_0, 0);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(g->error_message, c.message);
    }
    EXPECT_EQ(g->current_component, c.component);
    // Nothing above the component folders was removed, and a failed run leaves no
    // product keys behind.
    EXPECT_EQ(ReadFile(Host(L"D:\\VelmoroData\\keep.txt")), "keep");
    EXPECT_FALSE(Sz(Hive::kLocalMachine, kProductKey, L"InstallPath"));
    if (c.code == 9) {
      EXPECT_EQ(sleeps_, std::vector<int>(5, 1000));
    }
  }
  const auto sent = velmoro_report::Reporter::GetInstance().Sent();
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const auto& e) {
    return e.first == "engine_install_failed" && e.second.count("msg") && e.second.at("msg") == "execute setup error";
  }));
  const std::string log = CloseLog();
  EXPECT_NE(log.find("execute setup fail, code: 7"), std::string::npos) << log;
  EXPECT_NE(log.find("file not found, D:\\VelmoroData\\Component\\Velmoro\\resources/icon/apk.ico"), std::string::npos);
  EXPECT_NE(log.find("extract file fail, error code: "), std::string::npos);
}

TEST_F(InstallStageTest, AnArchiveEntryLeavingTheFolderFailsTheExtraction) {
  MakeComponents();
  const fs::path work = m_.root() / "hostile" / "inner";
  fs::create_directories(work);
  std::ofstream(work / "Setup.exe") << "#!/bin/sh\nexit 0\n";
  std::ofstream(work.parent_path() / "escape.txt") << "escape";
  const fs::path archive = Host(L"D:\\VelmoroData\\Component\\VelmoroBox.7z");
  fs::remove(archive);
  ASSERT_EQ(std::system(("cd '" + work.string() + "' && 7z a -spf '" + archive.string() +
                         "' Setup.exe ../escape.txt >/dev/null")
                            .c_str()),
            0);
  EXPECT_EQ(RunStage({Comp("VelmoroBox", kComponentEngine)}), 5);
  EXPECT_EQ(GlobalConfig::GetInstance()->detail_code_0, 161);
  EXPECT_FALSE(fs::exists(Host(L"D:\\VelmoroData\\Component\\escape.txt")));
  EXPECT_FALSE(fs::exists(Host(L"D:\\VelmoroData\\Component\\VelmoroBox\\Setup.exe")));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Two extraction attempts fail and the third succeeds, with nothing in the stage told
// about it. The archive's name holds a FIFO: an attempt waits in its open until a writer
// comes, so this side sees each attempt start, and the attempt then fails on the FIFO.
// Each is let go while this side holds the error fields' lock, where the failed attempt
// stops to record its error: the real archive takes the name while the second one waits
// there, so the third finds it.
TEST_F(InstallStageTest, AnExtractionThatFailsTwiceThenSucceedsEndsTheRunWithoutAnError) {
  using namespace std::chrono_literals;
  MakeComponents();
  const fs::path archive = Host(L"D:\\VelmoroData\\Component\\VelmoroBox.7z");
  const fs::path real = archive.string() + ".real";
  fs::rename(archive, real);
  ASSERT_EQ(::mkfifo(archive.c_str(), 0600), 0) << std::strerror(errno);

  std::atomic<bool> stage_done{false};
  std::string fault;
  std::unique_lock fields(ErrorFieldsMutex(), std::defer_lock);
  // Each wait also ends with the stage: an attempt that never comes fails the test at once.
  auto until = [&](const std::function<bool()>& event) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!event()) {
      if (stage_done.load() || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  // A write end opens without blocking only while an attempt has the FIFO open or waits
  // in its open; opening one lets that attempt go on.
  auto reader_there = [&] {
    const int fd = ::open(archive.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  };
  auto release_attempt = [&] {
    return until([&] {
      fields.lock();
      if (reader_there()) return true;
      fields.unlock();
      return false;
    }) && until([&] { return !reader_there(); });  // it failed and closed the FIFO
  };
  auto give_up = [&](const char* what) {
    fault = what;
    if (fields.owns_lock()) fields.unlock();
    reader_there();
    std::error_code ec;
    fs::rename(real, archive, ec);
  };
  std::thread feeder([&] {
    if (!release_attempt()) return give_up("the first extraction attempt never opened the archive, or never failed");
    fields.unlock();
    if (!release_attempt()) return give_up("no second extraction attempt opened the archive, or it never failed");
    fs::rename(real, archive);
    fields.unlock();
  });
  const int result = RunStage({Comp("VelmoroBox", kComponentEngine)});
  stage_done.store(true);
  feeder.join();
  EXPECT_EQ(fault, "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(GetErrorCode(), 0) << "a later good attempt must clear the failed attempts' error";
  EXPECT_EQ(GlobalConfig::GetInstance()->detail_code_0, 0);
  EXPECT_EQ(SetupArgs("VelmoroBox").size(), 6u);
  const std::string log = CloseLog();
  EXPECT_EQ(Count(log, "extract file fail"), 2u) << log;
  EXPECT_EQ(Count(log, "extract file success"), 1u) << log;
  EXPECT_NE(log.find("install success VelmoroBox"), std::string::npos) << log;
}

// A small archive that unpacks to more than the drive holds: the extraction stops at the
// free space less a margin, each attempt fails with the full disk's code, and the
// component's folder is gone afterwards.
TEST_F(InstallStageTest, ABombFailsTheComponentAsDiskFullAndLeavesNothing) {
  MakeComponents();
  const fs::path work = m_.root() / "bomb";
  fs::create_directories(work);
  std::ofstream(work / "Setup.exe") << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(std::system(("head -c 96M /dev/zero > '" + (work / "zeros.bin").string() + "'").c_str()), 0);
  const fs::path archive = Host(L"D:\\VelmoroData\\Component\\VelmoroBox.7z");
  fs::remove(archive);
  ASSERT_EQ(std::system(("cd '" + work.string() + "' && 7z a -mx=5 '" + archive.string() +
                         "' Setup.exe zeros.bin >/dev/null")
                            .c_str()),
            0);
  fs::remove_all(work);
  auto drives = m_.machine().drives();
  platform::Drive d;
  d.letter = L'D';
  d.free_bytes = 48ull << 20;
  drives.push_back(d);
  m_.machine().SetDrives(drives);
  EXPECT_EQ(RunStage({Comp("VelmoroBox", kComponentEngine)}), 5);
  EXPECT_EQ(GlobalConfig::GetInstance()->detail_code_0, 112);
  EXPECT_FALSE(fs::exists(Host(L"D:\\VelmoroData\\Component\\VelmoroBox")));
  EXPECT_TRUE(fs::exists(archive));
  const std::string log = CloseLog();
  EXPECT_NE(log.find("extract file fail, error code: 112"), std::string::npos) << log;
}

// The stage's set-up (the log's writer thread) runs in the child that has mounts of its
// own, which forks from this test while it has no thread of its own.
class InstallStageWithOwnMountsTest : public InstallStageTest {
 protected:
  void SetUp() override {}
  void TearDown() override {}
};

// A share the user mounted into a component's folder, or on the component's folder itself:
// the unpack fails (an item's checksum), the folder is removed before each attempt and after
// the last, and every removal leaves the share whole and named in the log. With the share
// inside, the component's own files go; with the share on the folder, the folder is never
// entered, so what the unpack wrote onto the share stays there too.
TEST_F(InstallStageWithOwnMountsTest, AFailedUnpackLeavesAShareMountedOnOrInTheComponentWhole) {
  for (const bool on_the_folder : {false, true}) {
    SCOPED_TRACE(on_the_folder ? "mounted on the component's folder" : "mounted in the component's folder");
    testing_support::TempDir share;
    testing_support::WriteFile(share.path() / "keep", "k");
    testing_support::WriteFile(share.path() / "inner" / "d" / "keep2", "k2");
    const auto result = testing_support::RunWithOwnMounts(
        [&] {
          fs::remove(log_dir_.path() / "stage.log");  // the case before's
          InstallStageTest::SetUp();
          platform::SetLogHandler([](const std::string& line) { LOG_WRITE("{}", line); });
          MakeComponents();
          // Stored items, so one byte changed in the packed stream fails only its checksum.
          const fs::path work = m_.root() / "crc";
          testing_support::WriteFile(work / "Setup.exe", "#!/bin/sh\nexit 0\n", true);
          testing_support::WriteFile(work / "lib" / "one.dll", std::string(20000, 'A'));
          testing_support::WriteFile(work / "zz.bin", std::string(20000, 'B'));
          const fs::path archive = Host(L"D:\\VelmoroData\\Component\\VelmoroBox.7z");
          fs::remove(archive);
          ASSERT_EQ(std::system(("cd '" + work.string() + "' && 7z a -mx=0 '" + archive.string() +
                                 "' Setup.exe lib zz.bin >/dev/null")
                                    .c_str()),
                    0);
          std::string bytes = ReadFile(archive);
          const size_t run = bytes.find(std::string(20000, 'B'));
          ASSERT_NE(run, std::string::npos);
          bytes[run + 10000] ^= 0x55;
          testing_support::WriteFile(archive, bytes);
          const std::string said = (m_.root() / "said.txt").string();
          std::system(("7z t '" + archive.string() + "' >'" + said + "' 2>&1").c_str());
          ASSERT_NE(ReadFile(said).find("CRC Failed"), std::string::npos) << ReadFile(said);

          const fs::path folder = Host(L"D:\\VelmoroData\\Component\\VelmoroBox");
          const fs::path mount_point = on_the_folder ? folder : folder / "share";
          fs::create_directories(mount_point);
          ASSERT_TRUE(testing_support::BindMount(share.path(), mount_point)) << std::strerror(errno);
          EXPECT_EQ(RunStage({Comp("VelmoroBox", kComponentEngine)}), 5);
          EXPECT_EQ(GlobalConfig::GetInstance()->detail_code_0, platform::archive::kErrorCrc);
          EXPECT_EQ(ReadFile(mount_point / "keep"), "k");
          EXPECT_EQ(ReadFile(mount_point / "inner" / "d" / "keep2"), "k2");
          if (!on_the_folder) {
            std::vector<std::string> left;
            for (const auto& e : fs::recursive_directory_iterator(folder)) {
              const std::string name = e.path().lexically_relative(folder).string();
              if (!name.starts_with("share/")) left.push_back(name);
            }
            EXPECT_EQ(left, std::vector<std::string>{"share"}) << "the component's own files stayed";
          } else {
            // What the unpack wrote before the broken item is on the share now.
            EXPECT_EQ(ReadFile(folder / "Setup.exe"), "#!/bin/sh\nexit 0\n");
          }
          platform::SetLogHandler({});
          const std::string log = CloseLog();
          EXPECT_EQ(Count(log, "extract file fail, error code: 23"), 3u) << log;
          const std::string kept = on_the_folder ? "removal: D:\\VelmoroData\\Component\\VelmoroBox left in place"
                                                 : "removal: D:\\VelmoroData\\Component\\VelmoroBox\\share left in place";
          EXPECT_EQ(Count(log, kept), 4u) << log;
          EXPECT_EQ(Count(log, "removal: "), 4u) << log;
        },
        std::chrono::seconds(120));
    if (result == testing_support::kNoOwnMounts) GTEST_SKIP() << "no user and mount namespaces of its own here";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(share.path() / "keep"), "k");
    EXPECT_EQ(ReadFile(share.path() / "inner" / "d" / "keep2"), "k2");
  }
}

// A component's setup gets its standard streams and nothing else: descriptors this process
// holds without close-on-exec (a file, a socket pair, a listening socket, as a library may
// open them) and the ones the stage itself holds (the log, the registry, the archive) stay
// behind, as CreateProcess without handle inheritance leaves them.
TEST_F(InstallStageTest, ASetupInheritsOnlyItsStandardStreams) {
  MakeComponents();
  const int file = ::open("/dev/null", O_RDONLY);
  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(listener, 0);
  const fs::path work = m_.root() / "fds";
  fs::create_directories(work);
  std::ofstream(work / "Setup.exe") << "#!/bin/sh\nls -l /proc/self/fd > \"$(dirname \"$0\")/fds.txt\"\n";
  fs::permissions(work / "Setup.exe", fs::perms(0755));
  const fs::path archive = Host(L"D:\\VelmoroData\\Component\\VelmoroBox.7z");
  fs::remove(archive);
  ASSERT_EQ(std::system(("cd '" + work.string() + "' && 7z a '" + archive.string() + "' . >/dev/null").c_str()), 0);
  const int stage = RunStage({Comp("VelmoroBox", kComponentEngine)});
  for (int fd : {file, pair[0], pair[1], listener}) ::close(fd);
  ASSERT_EQ(stage, 0) << CloseLog();
  std::vector<std::string> held;
  for (const std::string& line : Lines(ReadFile(Host(L"D:\\VelmoroData\\Component\\VelmoroBox\\fds.txt")))) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;  // ls's own listing
    held.push_back(line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1) + " " + target);
  }
  std::sort(held.begin(), held.end());
  ASSERT_EQ(held.size(), 3u) << testing::PrintToString(held);
  for (int fd = 0; fd < 3; ++fd) EXPECT_TRUE(held[fd].starts_with(std::to_string(fd) + " ")) << held[fd];
}

// 30,000 small files unpack for seconds: a stop sent once the unpack has begun ends the
// run as a cancel within a bound, rolls the product key back and leaves no component
// folder; the component's setup never runs.
TEST_F(InstallStageTest, AStopDuringTheUnpackCancelsTheRunAndRemovesTheFolder) {
  MakeComponents();
  const fs::path work = m_.root() / "many";
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(work / ("d" + std::to_string(d)));
    for (int f = 0; f < 300; ++f) std::ofstream(work / ("d" + std::to_string(d)) / ("f" + std::to_string(f))) << f;
  }
  std::ofstream(work / "Setup.exe") << "#!/bin/sh\ntouch \"$(dirname \"$0\")/setup_ran\"\n";
  fs::permissions(work / "Setup.exe", fs::perms(0755));
  const fs::path archive = Host(L"D:\\VelmoroData\\Component\\VelmoroBox.7z");
  fs::remove(archive);
  ASSERT_EQ(std::system(("cd '" + work.string() + "' && 7z a -mx=1 '" + archive.string() + "' . >/dev/null").c_str()), 0);
  fs::remove_all(work);
  const fs::path folder = Host(L"D:\\VelmoroData\\Component\\VelmoroBox");

  StageInstall install(std::weak_ptr<IInstallNotify>(), Services());
  install.SetComponents({Comp("VelmoroBox", kComponentEngine)});
  auto result = std::async(std::launch::async, [&] { return install.InstallStage(); });
  const auto began = std::chrono::steady_clock::now();
  while (!fs::exists(folder / "d0") && std::chrono::steady_clock::now() - began < std::chrono::seconds(20) &&
         result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  ASSERT_TRUE(fs::exists(folder / "d0")) << "the unpack did not begin within 20 s";
  install.Stop();
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: the stopped install stage did not end within 10 s\n");
    std::_Exit(1);
  }
  EXPECT_EQ(result.get(), kInstallCancelled);
  EXPECT_EQ(GlobalConfig::GetInstance()->error_code, kInstallCancelled);
  EXPECT_EQ(install.state(), InstallState::kCancelled);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(Sz(Hive::kLocalMachine, kProductKey, L"InstallPath"), std::nullopt);
  const std::string log = CloseLog();
  EXPECT_NE(log.find("extract file stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("extract file fail"), std::string::npos) << log;
}

using testing_support::LowOpenFileLimit;
using testing_support::ReadAtDepth;

// Stage runs whose component unpacks to folders thousands deep, with the D: drive in
// memory: this machine's disk takes up to milliseconds for each folder removed (3,000 empty
// sibling folders: 10.7 s with rm -rf, 3,000 files: 0.17 s), whatever walks them, and these
// tests bound the walk, not the disk.
class DeepInstallStageTest : public InstallStageTest {
 protected:
  static constexpr int kDepth = 3000;

  void SetUp() override {
    char shm[] = "/dev/shm/velmoro-deep-XXXXXX";
    if (::mkdtemp(shm) == nullptr) GTEST_SKIP() << "no memory file system at /dev/shm";
    memory_ = shm;
    const fs::path d = platform::DriveFolder(m_.machine(), L'D');
    fs::remove_all(d);
    fs::create_symlink(memory_, d);
    InstallStageTest::SetUp();
  }
  void TearDown() override {
    InstallStageTest::TearDown();
    if (!memory_.empty()) std::system(("rm -rf '" + memory_.string() + "'").c_str());
  }

  // VelmoroBox.7z: a Setup.exe, the file "bottom" kDepth folders "d" deep, and what `more`
  // adds, packed with links as links. The tool renames a packed file to the deep path,
  // which is longer than the kernel takes at once.
  void MakeDeepArchive(const std::function<void(const fs::path&)>& more) {
    MakeComponents();
    const fs::path work = m_.root() / "deep";
    fs::remove_all(work);
    fs::create_directories(work);
    std::ofstream(work / "Setup.exe") << "#!/bin/sh\ntouch \"$(dirname \"$0\")/setup_ran\"\n";
    fs::permissions(work / "Setup.exe", fs::perms(0755));
    std::ofstream(work / "bottom") << "deep";
    more(work);
    const fs::path archive = Host(L"D:\\VelmoroData\\Component\\VelmoroBox.7z");
    fs::remove(archive);
    ASSERT_EQ(std::system(("cd '" + work.string() + "' && 7z a -mx=1 -snl '" + archive.string() + "' . >/dev/null")
                              .c_str()),
              0);
    std::string chain;
    for (int i = 0; i < kDepth; ++i) chain += "d/";
    ASSERT_EQ(std::system(("7z rn '" + archive.string() + "' bottom " + chain + "bottom >/dev/null").c_str()), 0);
    fs::remove_all(work);
  }

  fs::path memory_;
};

// A stop once the file 3,000 folders deep stands and thousands of files are still to come,
// under an open-file limit of 256: the stage ends as a cancel, and the component's folder
// is gone soon after the stop. The bound is generous: alone the stage ends 0.3-0.5 s after
// the stop (ASan), with five copies under TSan at a load of 30 up to 4 s; removing such a
// tree path by path took 9.7 s on the disk and failed under the limit.
TEST_F(DeepInstallStageTest, AStopDuringAnUnpackThousandsDeepEndsAsAStopAndLeavesNothing) {
  MakeDeepArchive([](const fs::path& work) {
    for (int d = 0; d < 50; ++d) {
      fs::create_directories(work / ("m" + std::to_string(d)));
      for (int f = 0; f < 400; ++f) std::ofstream(work / ("m" + std::to_string(d)) / ("f" + std::to_string(f))) << f;
    }
  });
  const fs::path folder = Host(L"D:\\VelmoroData\\Component\\VelmoroBox");
  StageInstall install(std::weak_ptr<IInstallNotify>(), Services());
  install.SetComponents({Comp("VelmoroBox", kComponentEngine)});
  LowOpenFileLimit limit(256);
  ASSERT_TRUE(limit.ok());
  auto result = std::async(std::launch::async, [&] { return install.InstallStage(); });
  const auto began = std::chrono::steady_clock::now();
  // The many files come after the deep one: the first of them says it stands.
  while (!fs::exists(folder / "m0" / "f0") && std::chrono::steady_clock::now() - began < std::chrono::seconds(30) &&
         result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  const bool deep = ReadAtDepth(folder, "d", kDepth, "bottom") == "deep";
  const bool unpacking = !fs::exists(folder / "m49" / "f399");
  const auto stopped = std::chrono::steady_clock::now();
  install.Stop();
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: the stopped install stage did not end within 60 s\n");
    std::_Exit(1);
  }
  const int code = result.get();
  const bool left = fs::exists(folder);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  std::printf("[timing] stop to end of a stage unpacking 3,000 levels: %.3f s\n", seconds);
  ASSERT_TRUE(deep) << "the deep file was not unpacked before the many small ones, or not within 30 s";
  ASSERT_TRUE(unpacking) << "the unpack ended before the stop came";
  EXPECT_EQ(code, kInstallCancelled);
  EXPECT_FALSE(left) << "the component's folder was left";
  EXPECT_FALSE(fs::exists(folder / "setup_ran"));
  const std::string log = CloseLog();
  EXPECT_LT(seconds, 10.0) << "the stopped stage took " << seconds << " s to end\n" << log;
  EXPECT_NE(log.find("extract file stopped"), std::string::npos) << log;
}

// Each of the three attempts unpacks 3,000 levels and then meets a link leading out of the
// folder, under an open-file limit of 256: the stage ends with 5, each attempt's tree is
// removed by one removal of the folder (the one before the next attempt, or the last), and
// nothing is left.
TEST_F(DeepInstallStageTest, AFailingInstallThousandsDeepRemovesEachTreeOnce) {
  MakeDeepArchive([](const fs::path& work) { fs::create_symlink("../../outside", work / "zz-escape"); });
  const std::wstring folder = L"D:\\VelmoroData\\Component\\VelmoroBox";
  const fs::path host = Host(folder);
  int removals = 0, trees = 0;
  platform::files::SetFaultHookForTesting([&](platform::files::Op op, std::wstring_view path) -> uint32_t {
    if (op == platform::files::Op::kRemove && path == folder) {
      ++removals;
      std::error_code ec;
      if (fs::exists(host / "d", ec)) ++trees;
    }
    return 0;
  });
  const auto start = std::chrono::steady_clock::now();
  int code = 0;
  {
    LowOpenFileLimit limit(256);
    ASSERT_TRUE(limit.ok());
    code = RunStage({Comp("VelmoroBox", kComponentEngine)});
  }
  platform::files::SetFaultHookForTesting({});
  std::printf("[timing] a stage failing three times on 3,000 levels: %.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_EQ(code, 5);
  EXPECT_EQ(GlobalConfig::GetInstance()->detail_code_0, 161);
  EXPECT_EQ(trees, 3) << "each attempt's tree is removed once";
  EXPECT_EQ(removals, 4) << "one removal before each attempt and one after the last";
  EXPECT_FALSE(fs::exists(host)) << "the component's folder was left";
  const std::string log = CloseLog();
  EXPECT_EQ(Count(log, "extract file fail, error code: 161"), 3u) << log;
}

// A data folder on Z: names the host's own files: nothing there is removed or written.
TEST_F(InstallStageTest, AnUnpackFolderOnZIsRefusedAndTheHostFolderStays) {
  MakeComponents();
  const fs::path host_data = m_.root() / "host_data";
  fs::create_directories(host_data / "Component" / "VelmoroBox");
  std::ofstream(host_data / "Component" / "VelmoroBox" / "keep.txt") << "keep";
  std::wstring z = L"Z:" + platform::Utf8ToWide(host_data.string());
  std::replace(z.begin(), z.end(), L'/', L'\\');
  GlobalConfig::GetInstance()->data_dir = z;
  EXPECT_EQ(RunStage({Comp("VelmoroBox", kComponentEngine)}), 5);
  EXPECT_EQ(GlobalConfig::GetInstance()->detail_code_0, 5);
  EXPECT_EQ(ReadFile(host_data / "Component" / "VelmoroBox" / "keep.txt"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(host_data / "Component" / "VelmoroBox"), fs::directory_iterator()), 1);
}

TEST(WaitForFileLanded, ReportsTheFirstMissingFile) {
  testing_support::IsolatedMachine m;
  fs::create_directories(platform::ToHostPath(m.machine(), L"C:\\d"));
  std::ofstream(platform::ToHostPath(m.machine(), L"C:\\d\\a.txt")) << "a";
  std::vector<int> sleeps;
  auto sleep = [&](int ms) { sleeps.push_back(ms); };
  EXPECT_TRUE(WaitForFileLanded({L"C:\\d\\a.txt"}, sleep));
  EXPECT_TRUE(sleeps.empty());
  EXPECT_FALSE(WaitForFileLanded({L"C:\\d\\a.txt", L"C:\\d\\sub/b.dll", L"C:\\d\\c.dll"}, sleep));
  EXPECT_EQ(sleeps, std::vector<int>(5, 1000));
  EXPECT_EQ(GlobalConfig::GetInstance()->error_code, 9);
  EXPECT_EQ(GlobalConfig::GetInstance()->error_message, "b.dll");
  // A file that lands during the wait ends it.
  sleeps.clear();
  auto land = [&](int ms) {
    sleeps.push_back(ms);
    if (sleeps.size() == 2) std::ofstream(platform::ToHostPath(m.machine(), L"C:\\d\\late.txt")) << "x";
  };
  EXPECT_TRUE(WaitForFileLanded({L"C:\\d\\late.txt"}, land));
  EXPECT_EQ(sleeps.size(), 2u);
}

}  // namespace
