// diagnosis.log's bytes and the samplers behind its numbers.
#include "env/diagnosis_log.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "common/product_paths.h"
#include "platform/codepage.h"
#include "platform/text.h"
#include "report/report.h"
#include "tests/diagnosis/diag_util.h"
#include "tests/support/isolated_machine.h"

// Handed to posix_spawn in RunAs so the copies of sleep inherit this process's environment.
extern char** environ;

namespace {

using namespace diag_test;
using testing_support::ReadFile;

// Each case runs on a fresh IsolatedMachine with every outside reading fixed: the CPU, Windows
// version, display devices and system description are constants, and the system times come from
// times_ unless times_fail_ makes the reader fail. TearDown puts back the sources that were in
// force before SetUp.
class DiagnosisLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductPaths::GetInstance().Init(L"Velmoro");
    // Decides how the wide description keys become bytes in the log: ExactBytes expects the first
    // key in this code page, not in UTF-8 like the version fields.
    platform::SetAnsiCodePage(936);
    DiagnosisSources fixed;
    fixed.cpu_brand = [] { return std::string("Test CPU @ 3.00GHz"); };
    fixed.windows_version = [] { return std::string("10.0.19045"); };
    // Duplicates in reverse order, so the log must list each adapter once, sorted.
    fixed.display_devices = [] { return std::vector<std::string>{"B Adapter", "A Adapter", "B Adapter", "A Adapter"}; };
    // Records that the writer asked to wait for graphics; ExactBytes checks it.
    fixed.wait_for_graphics = [this] { waited_ = true; };
    fixed.system_description = [] {
      return std::vector<std::pair<std::wstring, std::wstring>>{{L"\u663e\u5361", L"card one\ncard two ()"},
                                                                {L"memory", L"16 GB"}};
    };
    fixed.system_times = [this](platform::SystemTimes* out) {
      if (times_fail_) return false;
      *out = times_;
      return true;
    };
    previous_ = SetDiagnosisSources(std::move(fixed));
    // Clears the kept system totals so the first reading is measured against zero, that is, since
    // boot.
    ResetSystemCpuTotalsForTesting();
    // Each case writes into this folder, created on the isolated machine so the writer finds it
    // already in place.
    folder_ = L"C:\\Temp\\W";
    fs::create_directories(Host(folder_));
  }
  void TearDown() override { SetDiagnosisSources(previous_); }
  fs::path Host(const std::wstring& windows) { return platform::ToHostPath(machine_.machine(), windows); }
  std::string Log() { return ReadFile(Host(folder_) / "diagnosis.log"); }

  testing_support::IsolatedMachine machine_;
  DiagnosisSources previous_;
  std::wstring folder_;
  bool waited_ = false;
  bool times_fail_ = false;
  platform::SystemTimes times_;
};

TEST_F(DiagnosisLog, ExactBytes) {
  // Kernel time includes idle: busy is kernel + user - idle = 800 + 200 - 250 = 750 of 1000, so
  // 75.
  times_ = {.kernel = 800, .user = 200, .idle = 250};  // 75 % busy since "boot"
  WriteDiagnosisLog(folder_);
  auto& paths = ProductPaths::GetInstance();
  auto utf8 = [](const std::wstring& w) { return platform::WideToUtf8(w); };
  // Lines end in CRLF, and the description value's own newline becomes a CRLF too. None of the
  // three programs runs on the isolated machine, so each line shows cpu:-1 and private memory 0.
  const std::string expected =
      "CPU: Test CPU @ 3.00GHz\r\n"
      "windows version: 10.0.19045\r\n"
      "GPU: \r\n"
      "A Adapter\r\n"
      "B Adapter\r\n"
      "MainVersion: " + utf8(paths.GetVersion()) + "\r\n"
      "VelmoroVersion: " + utf8(paths.GetComponentVersion(1)) + "\r\n"
      "ImageVersion: " + utf8(paths.GetComponentVersion(3)) + "\r\n"
      "KorrinVersion: " + utf8(paths.GetComponentVersion(2)) + "\r\n"
      "GUID: " + MarletClient::MarletDeviceId() + "\r\n"
      "ChannelId: " + std::to_string(paths.GetChannelId()) + "\r\n"
      "env detect desc: \r\n"
      "\xcf\xd4\xbf\xa8: card one\r\ncard two ()\r\n"
      "memory: 16 GB\r\n"
      "KorrinHeadless.exe cpu:-1 private memory:0\r\n"
      "Velmoro.exe cpu:-1 private memory:0\r\n"
      "VelmoroStore.exe cpu:-1 private memory:0\r\n"
      "system cpu usage:75\r\n";
  EXPECT_EQ(Log(), expected);
  EXPECT_TRUE(waited_);
}

// Worked: the first reading gives 75 as in ExactBytes. The second has identical totals, so no time
// passed and -1. The third, with kernel, user and idle each up 1000, gives (2000 - 1000) / 2000 =
// 50. The failed read gives -1 and keeps the third as baseline. The fifth against the third has
// kernel +1000, idle +1000 and user 0, so 0. The sixth has kernel +1000 and idle 0, so 100.
TEST_F(DiagnosisLog, SystemUsageBetweenReadings) {
  struct Step {
    platform::SystemTimes times;
    bool fail;
    int usage;
  };
  // Each reading is against the previous successful one.
  const std::vector<Step> steps = {
      {{.kernel = 800, .user = 200, .idle = 250}, false, 75},
      {{.kernel = 800, .user = 200, .idle = 250}, false, -1},  // no time passed
      {{.kernel = 1800, .user = 1200, .idle = 1250}, false, 50},
      {{}, true, -1},
      {{.kernel = 2800, .user = 1200, .idle = 2250}, false, 0},
      {{.kernel = 3800, .user = 1200, .idle = 2250}, false, 100},
  };
  for (const Step& s : steps) {
    times_ = s.times;
    times_fail_ = s.fail;
    EXPECT_EQ(SystemCpuUsage(), s.usage);
  }
  // Against the sixth reading: kernel +1000, user +1000 and idle +500 make 1500 busy of 2000.
  times_ = {.kernel = 4800, .user = 2200, .idle = 2750};  // 75 % of the last 2000
  WriteDiagnosisLog(folder_);
  const std::string log = Log();
  EXPECT_TRUE(log.ends_with("\r\nsystem cpu usage:75\r\n")) << log;
}

// A missing folder is not created, a folder that is a link is not written through, a link at
// diagnosis.log is not followed and a host drive folder is left untouched.
TEST_F(DiagnosisLog, UnwritableFolderWritesNothing) {
  WriteDiagnosisLog(L"C:\\Temp\\missing");
  EXPECT_FALSE(fs::exists(Host(L"C:\\Temp\\missing")));
  fs::create_directories(machine_.root() / "elsewhere");
  fs::create_directory_symlink(machine_.root() / "elsewhere", Host(L"C:\\Temp") / "link");
  WriteDiagnosisLog(L"C:\\Temp\\link");
  EXPECT_FALSE(fs::exists(machine_.root() / "elsewhere" / "diagnosis.log"));
  // A link planted at the log's own name is not written through.
  std::ofstream(machine_.root() / "elsewhere" / "named") << "named";
  fs::create_directories(Host(L"C:\\Temp\\planted"));
  fs::create_symlink(machine_.root() / "elsewhere" / "named", Host(L"C:\\Temp\\planted") / "diagnosis.log");
  WriteDiagnosisLog(L"C:\\Temp\\planted");
  EXPECT_EQ(testing_support::ReadFile(machine_.root() / "elsewhere" / "named"), "named");
  // Nor is a folder of the host's own (Z:), which is read only.
  testing_support::TempDir host;
  // The host temp folder reached through its Windows path on the machine.
  WriteDiagnosisLog(platform::ToWindowsPath(machine_.machine(), host.path()));
  EXPECT_TRUE(fs::is_empty(host.path()));
}

// Maps 64 MiB (64 << 20 bytes, 64 << 10 = 65536 KB in the unit read back). An untouched
// readable-writable mapping must count in full, while an inaccessible one must add less than its
// size.
TEST(PrivateMemory, UntouchedMappingCountsInaccessibleDoesNot) {
  const uint64_t before = GetProcessPrivateMemoryKb(static_cast<uint32_t>(::getpid()));
  void* rw = ::mmap(nullptr, 64 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(rw, MAP_FAILED);
  const uint64_t with_rw = GetProcessPrivateMemoryKb(static_cast<uint32_t>(::getpid()));
  EXPECT_GE(with_rw, before + (64 << 10));
  ::munmap(rw, 64 << 20);
  const uint64_t base = GetProcessPrivateMemoryKb(static_cast<uint32_t>(::getpid()));
  void* none = ::mmap(nullptr, 64 << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(none, MAP_FAILED);
  EXPECT_LT(GetProcessPrivateMemoryKb(static_cast<uint32_t>(::getpid())), base + (64 << 10));
  ::munmap(none, 64 << 20);
  // Pid 0 and this large id both read as 0.
  EXPECT_EQ(GetProcessPrivateMemoryKb(0), 0u);
  EXPECT_EQ(GetProcessPrivateMemoryKb(0x7ffffff0u), 0u);
}

TEST(PrivateMemory, MapsLines) {
  struct Case {
    std::string line;
    uint64_t bytes;
  };
  // These cases pin what counts. Private mappings that are readable and not executable count,
  // whether anonymous or file-backed. Shared, no-access and executable mappings count 0. Reversed
  // or malformed ranges, a line cut after the permissions and an empty stream also give 0. Two
  // full-range lines, each nearly 2^64 bytes, sum to UINT64_MAX rather than wrapping. A bound of
  // more than 16 hex digits gives 0.
  const std::vector<Case> cases = {
      {"00400000-00401000 rw-p 00000000 00:00 0 ", 4096},
      {"00400000-00402000 rw-p 00000000 00:00 0                          [heap]", 8192},
      {"00400000-00401000 ---p 00000000 00:00 0 ", 0},
      {"00400000-00401000 r--p 00000000 00:00 0 ", 4096},
      {"00400000-00401000 rw-s 00000000 00:01 5 /dev/shm/x", 0},
      {"00400000-00401000 rw-p 00000000 08:01 77 /usr/lib/libx.so", 4096},
      {"00400000-00401000 r-xp 00000000 08:01 77 /usr/lib/libx.so", 0},
      {"7fff0000-7fff2000 r-xp 00000000 00:00 0                          [vdso]", 0},
      {"00401000-00400000 rw-p 00000000 00:00 0 ", 0},
      {"zz-00401000 rw-p 00000000 00:00 0 ", 0},
      {"00400000-00401000x rw-p 00000000 00:00 0 ", 0},
      {"00400000-00401000 rw-p", 0},
      {"0-ffffffffffffffff rw-p 0 00:00 0\n0-ffffffffffffffff rw-p 0 00:00 0", UINT64_MAX},
      {"0-fffffffffffffffffffff rw-p 0 00:00 0", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.line);
    EXPECT_EQ(PrivateMemoryBytesFromMaps(in), c.bytes) << c.line;
  }
}

// Meters are kept per pid and process start time: the same pair reuses its meter, a new start time
// under the same pid adds one, and pid 0 gives -1 without adding any.
TEST(CpuMeters, ReusedPidGetsANewMeter) {
  uint64_t start = 100;
  SetDiagnosisSources({.process_start = [&](uint32_t) -> std::optional<uint64_t> { return start; }});
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const size_t before = CpuMeterCountForTesting();
  GetProcessCpuPercent(self);
  EXPECT_EQ(CpuMeterCountForTesting(), before + 1);
  GetProcessCpuPercent(self);
  EXPECT_EQ(CpuMeterCountForTesting(), before + 1) << "the same process keeps its meter";
  start = 200;  // the id now names another process
  GetProcessCpuPercent(self);
  EXPECT_EQ(CpuMeterCountForTesting(), before + 2);
  EXPECT_EQ(GetProcessCpuPercent(0), -1);
  EXPECT_EQ(CpuMeterCountForTesting(), before + 2);
  // Leaves a start source that answers 0, so later tests never call the lambda that holds a
  // reference to this test's local `start`.
  SetDiagnosisSources({.process_start = [](uint32_t) -> std::optional<uint64_t> { return 0; }});
}

// Runs a copy of `sleep` under the given host path; its pid.
pid_t RunAs(const fs::path& exe) {
  fs::create_directories(exe.parent_path());
  // A copy rather than a link, so the child's image carries the Windows-looking path the log
  // writer matches on.
  fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms::owner_all);
  const std::string path = exe.string();
  // Sleeping 60 seconds outlasts the test, which kills and reaps each child itself.
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// Four copies run: two in the product folder spelled as passed to Init, one in a lower-case folder
// of the same name and one with another image name in another folder. Only the first two may get a
// line.
TEST_F(DiagnosisLog, HostProcessesOfTheProductOnly) {
  const fs::path c = machine_.root() / "drive_c";
  const std::vector<pid_t> pids = {RunAs(c / "Velmoro" / "a" / "TellusAppEx.exe"),
                                   RunAs(c / "velmoro" / "TellusAppEx.exe"),
                                   RunAs(c / "Velmoro" / "b" / "TellusAppEx.exe"),
                                   RunAs(c / "Other" / "TellusAppHost.exe")};
  // Wait until the children run their own image (bounded).
  for (int i = 0; i < 500; ++i) {
    bool all = true;
    for (pid_t pid : pids) {
      std::error_code ec;
      const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      all = all && !ec && exe.filename() != "sleep";
    }
    if (all) break;
    ::usleep(10000);
  }
  times_ = {.kernel = 800, .user = 200, .idle = 250};
  // Written while the children still run; they are killed and reaped only afterwards.
  WriteDiagnosisLog(folder_);
  for (pid_t pid : pids) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  const std::string log = Log();
  size_t count = 0;
  // Matching from a line break counts only lines that begin with the image name.
  for (size_t at = log.find("\r\nTellusAppEx.exe cpu:"); at != std::string::npos;
       at = log.find("\r\nTellusAppEx.exe cpu:", at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << log;
  EXPECT_EQ(log.find("TellusAppHost.exe"), std::string::npos) << log;
}

}  // namespace
