// Shared set-up of the environment-record and VT-probe tests: a fresh machine with the
// product's paths, elevated, a graphics detector whose cache is fresh (it never probes), and
// helpers that pose as another Windows, lay out memory blocks and install the VT driver.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/product_paths.h"
#include "common/registry_util.h"
#include "common/win_util.h"
#include "env/env_detect.h"
#include "env/graphic_info.h"
#include "env/vt_probe.h"
#include "platform/machine.h"
#include "platform/memory_status.h"
#include "platform/memory_status_host.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/system_info_host.h"
#include "tests/support/isolated_machine.h"
#include "platform/host_path.h"

namespace env_record_testing {

// Sets (or, with null, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The machine's own privileges and services, with every request written down: "enable X",
// "disable X", "delete NAME ok|none", the latter with " (debug)" while SeDebugPrivilege is on.
class TracingWinSystem : public PlatformWinSystem {
 public:
  bool AdjustPrivilege(std::wstring_view name, bool enable) override {
    Add((enable ? L"enable " : L"disable ") + std::wstring(name));
    return PlatformWinSystem::AdjustPrivilege(name, enable);
  }
  bool StopAndDeleteService(std::wstring_view name) override {
    const bool debug = platform::IsPrivilegeEnabled(L"SeDebugPrivilege");
    const bool ok = PlatformWinSystem::StopAndDeleteService(name);
    Add(L"delete " + std::wstring(name) + (ok ? L" ok" : L" none") + (debug ? L" (debug)" : L""));
    return ok;
  }
  std::vector<std::wstring> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  void Add(std::wstring e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::wstring> events_;
};

class EnvRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductPaths::GetInstance().Init(L"Velmoro");
    platform::SetElevatedOverride(true);
    detector_ = StampedDetector(L"Intel", L"Mesa Intel(R) UHD Graphics 620 (KBL GT2)");
  }
  void TearDown() override {
    SetWinSystem(nullptr);
    platform::AdjustTokenPrivilege(L"SeDebugPrivilege", false);
    platform::SetElevatedOverride(std::nullopt);
    platform::SetHostCpuidForTesting(nullptr);
    platform::SetMemoryBlocksDirForTesting(std::nullopt);
    platform::SetMemInfoFileForTesting(std::nullopt);
  }

  static ProductPaths& Paths() { return ProductPaths::GetInstance(); }

  // Sources that reach nothing outside the machine root: the stamped detector, a fixed
  // report device id, no device-identity library.
  EnvInfoSources Sources() {
    EnvInfoSources s;
    s.graphics = detector_.get();
    s.device_id = [] { return std::string("0123456789abcdef0123456789abcdef"); };
    s.tamsil_id = [] { return std::string(); };
    return s;
  }

  // A detector of this test's executable name whose cache holds `vendor` and `renderer`
  // and whose stamp is fresh; a probe would be counted in probes_.
  std::unique_ptr<GraphicInfoDetector> StampedDetector(const std::wstring& vendor, const std::wstring& renderer) {
    const std::wstring exe = L"env_record_test.exe";
    const std::wstring key = Paths().GetEnvKey() + L"\\GraphicInfo\\" + exe;
    WriteRegistryString(Hive::kLocalMachine, key, L"OpenglVendor", vendor);
    WriteRegistryString(Hive::kLocalMachine, key, L"OpenglRenderer", renderer);
    WriteRegistryString(Hive::kLocalMachine, key, L"OpenglVersion", L"4.6");
    WriteRegistryQword(Hive::kCurrentUser, Paths().GetRegistryKey(0) + L"\\Duration", L"FetchOpenglInfo" + exe,
                       static_cast<uint64_t>(SystemTimeMs()));
    GraphicInfoDetector::Options o;
    o.exe_name = exe;
    o.prober = [this](const std::vector<std::pair<int, int>>&, const std::function<bool()>&) {
      ++probes_;
      return std::optional<platform::OpenGlFacts>();
    };
    o.dxdiag = [](const std::wstring&) { return false; };
    return std::make_unique<GraphicInfoDetector>(o);
  }

  // `count` online blocks of 128 MiB under `dir` (replacing what was there).
  static void WriteBlocks(const std::filesystem::path& dir, int count) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "block_size_bytes") << "8000000\n";
    for (int i = 0; i < count; ++i) {
      const auto block = dir / ("memory" + std::to_string(i));
      std::filesystem::create_directories(block);
      std::ofstream(block / "state") << "online\n";
    }
  }

  // The Windows version the machine reports.
  static void PoseWindowsVersion(uint32_t major, uint32_t minor, const std::wstring& build) {
    auto& r = platform::Machine::Current().registry();
    const std::wstring cv = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    using namespace platform::reg;
    r.SetValue(Hive::kLocalMachine, cv, L"CurrentMajorVersionNumber", kRegDword, DwordData(major));
    r.SetValue(Hive::kLocalMachine, cv, L"CurrentMinorVersionNumber", kRegDword, DwordData(minor));
    r.SetValue(Hive::kLocalMachine, cv, L"CurrentBuildNumber", kRegSz, SzData(build));
  }

  // Writes the driver file where the probe looks for it; none removes it.
  static std::filesystem::path DriverHostPath() {
    return platform::ToHostPathForWrite(platform::Machine::Current(), Paths().GetComponentInstallDir(1) +
                                                           L"\\cpuinfo_signed.sys");
  }
  static void InstallDriver(const std::optional<std::string>& image) {
    const auto host = DriverHostPath();
    std::filesystem::remove(host);
    if (image) std::ofstream(host, std::ios::binary) << *image;
  }

  testing_support::IsolatedMachine machine_;
  std::atomic<int> probes_{0};
  std::unique_ptr<GraphicInfoDetector> detector_;
};

}  // namespace env_record_testing
