// The service manager and the InfoDriver device of a machine root, driven as the probe
// drives them, by this process, by a forked child and through the reg tool.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/win_util.h"
#include "platform/child_process.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "tests/support/fake_cpuid.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace fs = std::filesystem;
namespace svc = platform::services;
using platform::reg::Hive;
using testing_support::FakeCpuid;

namespace {

constexpr wchar_t kImage[] = L"C:\\Drivers\\info.sys";

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetElevatedOverride(true); }
  void TearDown() override {
    platform::SetElevatedOverride(std::nullopt);
    platform::SetHostCpuidForTesting(nullptr);
  }

  // Writes a driver image at a Windows path of the machine.
  void WriteImage(const std::wstring& windows_path, const std::string& bytes) {
    const fs::path host = platform::ToHostPathForWrite(machine_.machine(), windows_path);
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::unique_ptr<svc::ServiceManager> Manager(uint32_t access = svc::kScManagerAllAccess) {
    std::unique_ptr<svc::ServiceManager> m;
    EXPECT_EQ(svc::ServiceManager::Open(access, &m), 0u);
    return m;
  }

  static svc::ServiceConfig Driver(const std::wstring& name, const std::wstring& image = kImage) {
    svc::ServiceConfig c;
    c.name = name;
    c.display_name = name;
    c.image_path = image;
    return c;
  }

  // 0 and the device's answer, or the failing step's code.
  static std::pair<uint32_t, uint32_t> Ask(uint32_t request = svc::kInfoDriverRequest) {
    std::unique_ptr<svc::Device> d;
    if (const uint32_t e = svc::Device::Open(L"\\\\.\\InfoDriver", svc::kGenericRead | svc::kGenericWrite, &d))
      return {e, 0};
    uint32_t answer = 0xDEAD, returned = 0;
    const uint32_t e = d->IoControl(0x222000, &request, 4, &answer, 4, &returned);
    return {e, answer};
  }

  testing_support::IsolatedMachine machine_;
};

TEST_F(ServicesTest, CodesOfTheManagerAndItsServices) {
  WriteImage(kImage, "velmoro-driver InfoDriver\n");
  std::unique_ptr<svc::ServiceManager> manager = Manager();
  std::unique_ptr<svc::Service> service, other;

  // Steps in order; each sees what the earlier ones left.
  struct Step {
    const char* what;
    std::function<uint32_t()> run;
    uint32_t code;
  } steps[] = {
      {"plain user asks for all access", [] {
         platform::SetElevatedOverride(false);
         std::unique_ptr<svc::ServiceManager> m;
         const uint32_t e = svc::ServiceManager::Open(svc::kScManagerAllAccess, &m);
         platform::SetElevatedOverride(true);
         return e;
       }, 5},
      {"plain user connects", [] {
         platform::SetElevatedOverride(false);
         std::unique_ptr<svc::ServiceManager> m;
         const uint32_t e = svc::ServiceManager::Open(svc::kScManagerConnect, &m);
         platform::SetElevatedOverride(true);
         return e;
       }, 0},
      {"connect-only manager creates", [&] {
         std::unique_ptr<svc::ServiceManager> m;
         svc::ServiceManager::Open(svc::kScManagerConnect, &m);
         return m->CreateService(Driver(L"GET_VT"), svc::kServiceAllAccess, &other);
       }, 5},
      {"missing service opened", [&] { return manager->OpenService(L"GET_VT", svc::kServiceAllAccess, &other); }, 1060},
      {"created", [&] { return manager->CreateService(Driver(L"GET_VT"), svc::kServiceAllAccess, &service); }, 0},
      {"created again, other case", [&] { return manager->CreateService(Driver(L"get_vt"), svc::kServiceAllAccess, &other); }, 1073},
      {"plain user opens it for all access", [&] {
         platform::SetElevatedOverride(false);
         std::unique_ptr<svc::ServiceManager> m;
         svc::ServiceManager::Open(svc::kScManagerConnect, &m);
         const uint32_t e = m->OpenService(L"GET_VT", svc::kServiceAllAccess, &other);
         platform::SetElevatedOverride(true);
         return e;
       }, 5},
      {"stopped service stopped", [&] { return service->Control(svc::kServiceControlStop, nullptr); }, 1062},
      {"pause is no control of a driver", [&] { return service->Control(2, nullptr); }, 1052},
      {"started", [&] { return service->Start(); }, 0},
      {"started again", [&] { return service->Start(); }, 1056},
      {"query-only handle stops", [&] {
         manager->OpenService(L"GET_VT", svc::kServiceQueryStatus, &other);
         return other->Control(svc::kServiceControlStop, nullptr);
       }, 5},
      {"deleted while running: marked", [&] { return service->Delete(); }, 0},
      {"marked one still there", [] { return svc::ServiceExists(L"GET_VT") ? 0u : 1u; }, 0},
      {"marked one created", [&] { return manager->CreateService(Driver(L"GET_VT"), svc::kServiceAllAccess, &other); }, 1072},
      {"marked one deleted", [&] { return service->Delete(); }, 1072},
      {"stopped: removed", [&] {
         svc::ServiceStatus st;
         const uint32_t e = service->Control(svc::kServiceControlStop, &st);
         return e != 0 ? e : (st.current_state == svc::kServiceStopped ? 0u : 99u);
       }, 0},
      {"gone", [] { return svc::ServiceExists(L"GET_VT") ? 1u : 0u; }, 0},
      {"handle of a removed service", [&] { return service->Start(); }, 1060},
      {"made again", [&] { return manager->CreateService(Driver(L"GET_VT"), svc::kServiceAllAccess, &service); }, 0},
      {"stopped one deleted: removed at once", [&] {
         const uint32_t e = service->Delete();
         return e != 0 ? e : (svc::ServiceExists(L"GET_VT") ? 98u : 0u);
       }, 0},
      {"empty name", [&] { return manager->CreateService(Driver(L""), svc::kServiceAllAccess, &other); }, 123},
      {"name with a backslash", [&] { return manager->CreateService(Driver(L"a\\b"), svc::kServiceAllAccess, &other); }, 123},
      {"name of 257 characters",
       [&] { return manager->CreateService(Driver(std::wstring(257, L'x')), svc::kServiceAllAccess, &other); }, 123},
      {"own-process service", [&] {
         auto c = Driver(L"X");
         c.service_type = 0x10;
         return manager->CreateService(c, svc::kServiceAllAccess, &other);
       }, 87},
      {"no image path", [&] { return manager->CreateService(Driver(L"X", L""), svc::kServiceAllAccess, &other); }, 87},
  };
  for (const auto& s : steps) EXPECT_EQ(s.run(), s.code) << s.what;
  EXPECT_FALSE(platform::Machine::Current().registry().KeyExists(Hive::kLocalMachine,
                                                                 L"SYSTEM\\CurrentControlSet\\Services\\X"));
}

TEST_F(ServicesTest, TheRecordIsWhatWindowsKeeps) {
  WriteImage(kImage, "velmoro-driver InfoDriver\n");
  std::unique_ptr<svc::Service> s;
  ASSERT_EQ(Manager()->CreateService(Driver(L"GET_VT"), svc::kServiceAllAccess, &s), 0u);
  auto& r = platform::Machine::Current().registry();
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\GET_VT";
  struct Expect {
    const wchar_t* name;
    uint32_t type;
    std::vector<uint8_t> data;
  } expected[] = {
      {L"Type", platform::reg::kRegDword, {1, 0, 0, 0}},
      {L"Start", platform::reg::kRegDword, {3, 0, 0, 0}},
      {L"ErrorControl", platform::reg::kRegDword, {0, 0, 0, 0}},
      {L"ImagePath", platform::reg::kRegExpandSz, platform::WideToUtf16Le(kImage, true)},
      {L"DisplayName", platform::reg::kRegSz, platform::WideToUtf16Le(L"GET_VT", true)},
  };
  for (const auto& e : expected) {
    platform::reg::Value v;
    ASSERT_EQ(r.QueryValue(Hive::kLocalMachine, key, e.name, &v), 0) << platform::WideToUtf8(e.name);
    EXPECT_EQ(v.type, e.type) << platform::WideToUtf8(e.name);
    EXPECT_EQ(v.data, e.data) << platform::WideToUtf8(e.name);
  }
}

TEST_F(ServicesTest, StartReadsTheImage) {
  constexpr wchar_t kSystemDriver[] = L"C:\\Windows\\System32\\drivers\\info.sys";
  struct Case {
    const char* what;
    std::optional<std::string> image;  // none: no file
    std::wstring image_path;           // as the record holds it
    std::wstring file;                 // where the image lies
    uint32_t code;
  } cases[] = {
      {"no file", std::nullopt, kImage, kImage, 2},
      {"the stand-in", "velmoro-driver InfoDriver\n", kImage, kImage, 0},
      {"CR LF and no final line end", "velmoro-driver InfoDriver\r\nnodevice", kImage, kImage, 0},
      {"with its options", "velmoro-driver InfoDriver\nanswer=0x1000\nnodevice\n", kImage, kImage, 0},
      {"NT path form", "velmoro-driver InfoDriver\n", L"\\??\\C:\\Drivers\\info.sys", kImage, 0},
      {"System32-relative form", "velmoro-driver InfoDriver\n", L"System32\\drivers\\info.sys", kSystemDriver, 0},
      {"a PE file", std::string("MZ\x90\0\3\0\0\0", 8), kImage, kImage, 577},
      {"another driver's name", "velmoro-driver OtherDriver\n", kImage, kImage, 577},
      {"header not on the first line", "\nvelmoro-driver InfoDriver\n", kImage, kImage, 577},
      {"header with a trailing blank", "velmoro-driver InfoDriver \n", kImage, kImage, 577},
      {"unknown option", "velmoro-driver InfoDriver\nfast\n", kImage, kImage, 577},
      {"answer not hexadecimal", "velmoro-driver InfoDriver\nanswer=2000\n", kImage, kImage, 577},
      {"answer beyond 32 bits", "velmoro-driver InfoDriver\nanswer=0x100000000\n", kImage, kImage, 577},
      {"NUL in the image", std::string("velmoro-driver InfoDriver\n\0", 27), kImage, kImage, 577},
      {"image over 4 KiB", "velmoro-driver InfoDriver\n" + std::string(5000, '\n'), kImage, kImage, 577},
      {"a folder in the image's place", std::nullopt, L"C:\\Drivers", L"C:\\Drivers", 2},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(platform::ToHostPathForWrite(machine_.machine(), c.file), ec);
    if (c.image) WriteImage(c.file, *c.image);
    std::unique_ptr<svc::Service> s;
    ASSERT_EQ(Manager()->CreateService(Driver(L"T", c.image_path), svc::kServiceAllAccess, &s), 0u) << c.what;
    EXPECT_EQ(s->Start(), c.code) << c.what;
    EXPECT_EQ(svc::ServiceRunning(L"T"), c.code == 0) << c.what;
    if (c.code == 0) s->Control(svc::kServiceControlStop, nullptr);
    EXPECT_EQ(s->Delete(), 0u) << c.what;
    EXPECT_FALSE(svc::ServiceExists(L"T")) << c.what;
  }
}

TEST_F(ServicesTest, TheDeviceAnswersFromTheProcessorAndTheKvmNode) {
  testing_support::TempDir dir;
  const fs::path node = dir.path() / "kvm";
  machine_.machine().SetKvmDevice(node);
  WriteImage(kImage, "velmoro-driver InfoDriver\n");
  std::unique_ptr<svc::Service> s;
  ASSERT_EQ(Manager()->CreateService(Driver(L"GET_VT"), svc::kServiceAllAccess, &s), 0u);
  EXPECT_EQ(Ask().first, 2u) << "no device before the driver runs";
  ASSERT_EQ(s->Start(), 0u);

  FakeCpuid intel_low = FakeCpuid::Intel(true);
  intel_low.leaves[0].eax = 0;  // leaf 1 not offered: its bits mean nothing
  FakeCpuid amd_low = FakeCpuid::Amd(true);
  amd_low.leaves[0x80000000u].eax = 0x80000000u;
  FakeCpuid other;
  other.SetVendor("CentaurHauls");
  other.leaves[1].ecx = 1u << 5;
  struct Case {
    const char* what;
    FakeCpuid cpu;
    bool node;
    uint32_t answer;
  } cases[] = {
      {"Intel VMX, node", FakeCpuid::Intel(true), true, 0x2000},
      {"Intel VMX, no node", FakeCpuid::Intel(true), false, 0x1000},
      {"Intel without VMX, node", FakeCpuid::Intel(false), true, 0},
      {"AMD SVM, node", FakeCpuid::Amd(true), true, 0x2000},
      {"AMD SVM, no node", FakeCpuid::Amd(true), false, 0x1000},
      {"AMD without SVM, node", FakeCpuid::Amd(false), true, 0},
      {"Intel max leaf 0", intel_low, true, 0},
      {"AMD without the extended leaf", amd_low, true, 0},
      {"other vendor with bit 5", other, true, 0},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(node, ec);
    if (c.node) std::ofstream(node) << "";
    platform::SetHostCpuidForTesting(&c.cpu);
    const auto [error, answer] = Ask();
    EXPECT_EQ(error, 0u) << c.what;
    EXPECT_EQ(answer, c.answer) << c.what;
  }
  platform::SetHostCpuidForTesting(nullptr);

  // The request's shape.
  std::unique_ptr<svc::Device> d;
  ASSERT_EQ(svc::Device::Open(L"\\\\.\\infodriver", svc::kGenericRead, &d), 0u);
  const uint32_t request = svc::kInfoDriverRequest;
  uint32_t out[2] = {0, 0};
  uint32_t returned = 7;
  struct Shape {
    const char* what;
    uint32_t code;
    const void* in;
    uint32_t in_size;
    uint32_t out_size;
    uint32_t error;
  } shapes[] = {
      {"other control", 0x222004, &request, 4, 4, 1},
      {"3 bytes in", 0x222000, &request, 3, 4, 87},
      {"no input", 0x222000, nullptr, 4, 4, 87},
      {"8 bytes out", 0x222000, &request, 4, 8, 87},
      {"2 bytes out", 0x222000, &request, 4, 2, 87},
      {"right shape", 0x222000, &request, 4, 4, 0},
  };
  for (const auto& sh : shapes) {
    returned = 7;
    EXPECT_EQ(d->IoControl(sh.code, sh.in, sh.in_size, out, sh.out_size, &returned), sh.error) << sh.what;
    EXPECT_EQ(returned, sh.error == 0 ? 4u : 0u) << sh.what;
  }
  EXPECT_EQ(Ask(svc::kInfoDriverRequest + 1).first, 87u) << "a wrong request value";
  EXPECT_EQ(Ask(0).first, 87u);

  std::unique_ptr<svc::Device> other_device;
  EXPECT_EQ(svc::Device::Open(L"\\\\.\\OtherDriver", svc::kGenericRead, &other_device), 2u);
  ASSERT_EQ(s->Control(svc::kServiceControlStop, nullptr), 0u);
  EXPECT_EQ(Ask().first, 2u) << "no device once the driver stopped";
}

TEST_F(ServicesTest, ImageOptionsFixTheAnswerOrLeaveNoDevice) {
  struct Case {
    const char* image;
    uint32_t open_error;
    uint32_t answer;
  } cases[] = {
      {"velmoro-driver InfoDriver\nanswer=0x3000\n", 0, 0x3000},
      {"velmoro-driver InfoDriver\nanswer=0xFFFFFFFF\n", 0, 0xFFFFFFFF},
      {"velmoro-driver InfoDriver\nnodevice\n", 2, 0},
  };
  for (const auto& c : cases) {
    WriteImage(kImage, c.image);
    std::unique_ptr<svc::Service> s;
    ASSERT_EQ(Manager()->CreateService(Driver(L"GET_VT"), svc::kServiceAllAccess, &s), 0u);
    ASSERT_EQ(s->Start(), 0u);
    const auto [error, answer] = Ask();
    EXPECT_EQ(error, c.open_error) << c.image;
    if (error == 0) {
      EXPECT_EQ(answer, c.answer) << c.image;
    }
    s->Control(svc::kServiceControlStop, nullptr);
    s->Delete();
  }
}

TEST_F(ServicesTest, AForkedChildSeesTheParentsServiceAndLeavesItsOwn) {
  WriteImage(kImage, "velmoro-driver InfoDriver\nanswer=0x1000\n");
  std::unique_ptr<svc::Service> s;
  ASSERT_EQ(Manager()->CreateService(Driver(L"GET_VT"), svc::kServiceAllAccess, &s), 0u);
  ASSERT_EQ(s->Start(), 0u);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    if (!svc::ServiceRunning(L"GET_VT")) code |= 1;
    if (Ask() != std::pair<uint32_t, uint32_t>{0, 0x1000}) code |= 2;
    std::unique_ptr<svc::ServiceManager> m;
    std::unique_ptr<svc::Service> mine;
    if (svc::ServiceManager::Open(svc::kScManagerAllAccess, &m) != 0 ||
        m->CreateService(Driver(L"CHILD_VT"), svc::kServiceAllAccess, &mine) != 0 || mine->Start() != 0)
      code |= 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(svc::ServiceRunning(L"CHILD_VT")) << "a loaded driver outlives the process that loaded it";

  // What the child left is removed by stopping and deleting it here.
  PlatformWinSystem system;
  EXPECT_TRUE(system.StopAndDeleteService(L"CHILD_VT"));
  EXPECT_FALSE(svc::ServiceExists(L"CHILD_VT"));
  EXPECT_FALSE(system.StopAndDeleteService(L"CHILD_VT"));
}

TEST_F(ServicesTest, TheRegToolShowsTheRecord) {
  WriteImage(kImage, "velmoro-driver InfoDriver\n");
  std::unique_ptr<svc::Service> s;
  ASSERT_EQ(Manager()->CreateService(Driver(L"GET_VT"), svc::kServiceAllAccess, &s), 0u);
  platform::StartOptions options;
  options.capture_output = true;
  auto& m = platform::Machine::Current();
  auto tool = platform::ChildProcess::Start(
      platform::ToWindowsPath(m, testing_support::BuildDir() / "velmoro-reg"),
      {L"--root", platform::Utf8ToWide(machine_.root().string()), L"query",
       L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\GET_VT"},
      options, nullptr);
  ASSERT_TRUE(tool);
  ASSERT_EQ(tool->Wait(platform::kWaitInfinite), platform::ProcessWait::kExited);
  EXPECT_EQ(tool->exit_code(), 0u);
  const std::string& out = tool->output();
  for (const char* line : {"    Type    REG_DWORD    0x1\n", "    Start    REG_DWORD    0x3\n",
                           "    ErrorControl    REG_DWORD    0x0\n",
                           "    ImagePath    REG_EXPAND_SZ    C:\\Drivers\\info.sys\n",
                           "    DisplayName    REG_SZ    GET_VT\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
}

TEST_F(ServicesTest, PlatformWinSystemStopsAndDeletesOnlyWhenElevated) {
  WriteImage(kImage, "velmoro-driver InfoDriver\n");
  std::unique_ptr<svc::Service> s;
  ASSERT_EQ(Manager()->CreateService(Driver(L"GET_VT"), svc::kServiceAllAccess, &s), 0u);
  ASSERT_EQ(s->Start(), 0u);
  platform::SetElevatedOverride(false);
  EXPECT_FALSE(DeleteVtDriverService());
  EXPECT_TRUE(svc::ServiceRunning(L"GET_VT"));
  platform::SetElevatedOverride(true);
  EXPECT_TRUE(DeleteVtDriverService()) << "the process's WinSystem is the machine's";
  EXPECT_FALSE(svc::ServiceExists(L"GET_VT"));
  EXPECT_FALSE(DeleteVtDriverService());
}

}  // namespace
