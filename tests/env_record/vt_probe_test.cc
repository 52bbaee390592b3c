// The VT driver probe against the machine's service manager and the InfoDriver stand-in.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/product_paths.h"
#include "common/registry_util.h"
#include "env/vt_probe.h"
#include "platform/machine.h"
#include "platform/services.h"
#include "platform/system_info.h"
#include "tests/env_record/env_record_fixture.h"
#include "tests/support/fake_cpuid.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace fs = std::filesystem;
namespace svc = platform::services;

namespace {

using env_record_testing::EnvRecordTest;
using env_record_testing::TracingWinSystem;
using testing_support::FakeCpuid;

// The image the service manager loads as InfoDriver; lines appended in the cases below change what
// it answers or whether it makes a device.
constexpr char kDriver[] = "velmoro-driver InfoDriver\n";

class VtProbeTest : public EnvRecordTest {
 protected:
  void SetUp() override {
    EnvRecordTest::SetUp();
    // The KVM node lives in a temporary folder so each case can create or remove it with
    // SetKvmNode.
    platform::Machine::Current().SetKvmDevice(kvm_dir_.path() / "kvm");
    // tracing_ records every privilege and service request; the base TearDown clears the system
    // before tracing_ is destroyed.
    SetWinSystem(&tracing_);
  }

  void SetKvmNode(bool present) {
    std::error_code ec;
    // The error_code turns removing an absent node into a no-op instead of a throw.
    fs::remove(kvm_dir_.path() / "kvm", ec);
    if (present) std::ofstream(kvm_dir_.path() / "kvm") << "";
  }

  static std::optional<uint64_t> StoredVtState() {
    const std::wstring key = ProductPaths::GetInstance().GetRegistryKey(0);
    // Absence is returned as nullopt so a failed probe, which stores nothing, differs from a
    // stored 0.
    if (!RegistryQwordExists(key, L"VtState")) return std::nullopt;
    return ReadRegistryQword(Hive::kLocalMachine, key, L"VtState", 0);
  }
  static void ForgetVtState() {
    // Cleared before each probe so StoredVtState sees only what that probe wrote.
    platform::Machine::Current().registry().DeleteValue(Hive::kLocalMachine,
                                                        ProductPaths::GetInstance().GetRegistryKey(0), L"VtState");
  }

  testing_support::TempDir kvm_dir_;
  TracingWinSystem tracing_;
};

// The first delete clears any leftover GET_VT and finds none; the second removes the probe's own
// service. Both run with SeDebugPrivilege on, and it is switched off last.
const std::vector<std::wstring> kProbeEvents = {L"enable SeDebugPrivilege", L"delete GET_VT none (debug)",
                                                L"delete GET_VT ok (debug)", L"disable SeDebugPrivilege"};

TEST_F(VtProbeTest, TheDriversAnswerIsTheStateAndIsStored) {
  struct Case {
    const char* what;
    FakeCpuid cpu;
    bool node;
    std::string image;
    int32_t state;
  } cases[] = {
      {"Intel VMX with the KVM node", FakeCpuid::Intel(true), true, kDriver, 1},
      {"Intel VMX without the node", FakeCpuid::Intel(true), false, kDriver, 0},
      {"AMD SVM with the node", FakeCpuid::Amd(true), true, kDriver, 1},
      {"no VMX: answer 0", FakeCpuid::Intel(false), true, kDriver, -1},
      {"answer 0x3000", FakeCpuid::Intel(true), true, std::string(kDriver) + "answer=0x3000\n", -1},
      {"answer 0x1000", FakeCpuid::Intel(true), true, std::string(kDriver) + "answer=0x1000\n", 0},
  };
  // VMX or SVM with the KVM node gives 1, and without the node 0; no VMX or the 0x3000 answer
  // gives -1, and the 0x1000 answer gives 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::SetHostCpuidForTesting(&c.cpu);
    SetKvmNode(c.node);
    InstallDriver(c.image);
    ForgetVtState();
    tracing_.Clear();
    VtDriverProbe probe;
    EXPECT_EQ(probe.GetState(), c.state);
    EXPECT_EQ(StoredVtState(), static_cast<uint64_t>(int64_t{c.state})) << "-1 is stored as all bits";
    EXPECT_EQ(tracing_.Events(), kProbeEvents) << "leftover removed, then ours; the privilege on, then off";
    EXPECT_FALSE(svc::ServiceExists(L"GET_VT"));
    // The privilege is off again after the probe, whatever the answer.
    EXPECT_FALSE(platform::IsPrivilegeEnabled(L"SeDebugPrivilege"));
  }
}

TEST_F(VtProbeTest, FailuresGiveMinusOneAndLeaveNoService) {
  auto intel = FakeCpuid::Intel(true);
  platform::SetHostCpuidForTesting(&intel);
  SetKvmNode(true);
  struct Case {
    const char* what;
    bool elevated;
    std::optional<std::string> image;
    std::vector<std::wstring> events;
  } cases[] = {
      {"not elevated", false, kDriver,
       {L"enable SeDebugPrivilege", L"delete GET_VT none", L"disable SeDebugPrivilege"}},
      {"no driver file", true, std::nullopt, kProbeEvents},
      {"an image the manager does not know", true, "MZ\x90", kProbeEvents},
      {"a driver that makes no device", true, std::string(kDriver) + "nodevice\n", kProbeEvents},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The driver file is always written while elevated; only the probe sees the case's elevation,
    // and elevation is restored before the service check.
    platform::SetElevatedOverride(true);
    InstallDriver(c.image);
    platform::SetElevatedOverride(c.elevated);
    ForgetVtState();
    tracing_.Clear();
    VtDriverProbe probe;
    EXPECT_EQ(probe.GetState(), -1);
    // Not elevated, the enable request is logged but the delete runs without the privilege, and no
    // second delete follows.
    EXPECT_EQ(tracing_.Events(), c.events);
    platform::SetElevatedOverride(true);
    EXPECT_FALSE(svc::ServiceExists(L"GET_VT")) << "nothing left loaded";
    EXPECT_EQ(StoredVtState(), std::nullopt) << "no answer, nothing stored";
  }
}

// A forked child creates and starts GET_VT from an older image that answers 0x1000, then exits
// with the service still running; the probe must delete it before loading its own driver.
TEST_F(VtProbeTest, AForkedProcessesLeftoverIsRemovedFirst) {
  auto intel = FakeCpuid::Intel(true);
  platform::SetHostCpuidForTesting(&intel);
  SetKvmNode(true);
  // The earlier run's driver answers "disabled" and still runs when this process starts.
  const std::wstring old_image = L"C:\\Old\\cpuinfo_signed.sys";
  const fs::path old_host = platform::ToHostPathForWrite(platform::Machine::Current(), old_image);
  fs::create_directories(old_host.parent_path());
  std::ofstream(old_host) << kDriver << "answer=0x1000\n";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so none of the parent's copied gtest or static teardown runs
  // in it.
  if (pid == 0) {
    std::unique_ptr<svc::ServiceManager> m;
    std::unique_ptr<svc::Service> s;
    svc::ServiceConfig c;
    c.name = c.display_name = L"GET_VT";
    c.image_path = old_image;
    const bool left = svc::ServiceManager::Open(svc::kScManagerAllAccess, &m) == 0 &&
                      m->CreateService(c, svc::kServiceAllAccess, &s) == 0 && s->Start() == 0;
    ::_exit(left ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(svc::ServiceRunning(L"GET_VT"));

  InstallDriver(kDriver);
  VtDriverProbe probe;
  EXPECT_EQ(probe.GetState(), 1) << "our driver answered, not the leftover";
  // Both deletes now succeed: the first removes the leftover, and the second removes the probe's
  // own service.
  EXPECT_EQ(tracing_.Events(),
            (std::vector<std::wstring>{L"enable SeDebugPrivilege", L"delete GET_VT ok (debug)",
                                       L"delete GET_VT ok (debug)", L"disable SeDebugPrivilege"}));
  EXPECT_FALSE(svc::ServiceExists(L"GET_VT"));
}

TEST_F(VtProbeTest, OneProbePerObjectWhateverTheCallers) {
  auto intel = FakeCpuid::Intel(true);
  platform::SetHostCpuidForTesting(&intel);
  SetKvmNode(true);
  InstallDriver(kDriver);
  VtDriverProbe probe;
  constexpr int kCallers = 6;
  std::latch start(kCallers);
  std::vector<int32_t> states(kCallers, -2);
  std::vector<std::thread> threads;
  // Six threads released together share one probe, and the single event sequence shows the driver
  // was loaded once.
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      states[i] = probe.GetState();
    });
  for (auto& t : threads) t.join();
  for (int32_t s : states) EXPECT_EQ(s, 1);
  EXPECT_EQ(tracing_.Events(), kProbeEvents);

  // A later call answers from memory: even a changed driver is not asked.
  InstallDriver(std::string(kDriver) + "answer=0x1000\n");
  // The stored value is cleared too, and the call from memory must not store it again.
  ForgetVtState();
  tracing_.Clear();
  EXPECT_EQ(probe.GetState(), 1);
  EXPECT_TRUE(tracing_.Events().empty()) << "no service made, none deleted";
  EXPECT_EQ(StoredVtState(), std::nullopt);

  // A failed probe is not retried either.
  platform::SetElevatedOverride(false);
  // Not elevated, this probe fails once, and its -1 is kept even after elevation returns.
  VtDriverProbe failing;
  EXPECT_EQ(failing.GetState(), -1);
  platform::SetElevatedOverride(true);
  tracing_.Clear();
  EXPECT_EQ(failing.GetState(), -1);
  EXPECT_TRUE(tracing_.Events().empty());

  // GetInstance hands back the same object on each call.
  EXPECT_EQ(&VtDriverProbe::GetInstance(), &VtDriverProbe::GetInstance());
}

}  // namespace
