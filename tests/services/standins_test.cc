// Smaller stand-ins the virtualisation probe and the environment record stand on: token
// privileges, installed memory from the kernel's memory blocks, a replaceable processor and
// the machine's KVM node.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/system_info_host.h"
#include "tests/support/fake_cpuid.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(TokenPrivileges, WhatAPlainAndAnElevatedProcessMayEnable) {
  struct Case {
    const wchar_t* name;
    bool elevated;
    uint32_t code;
  } cases[] = {
      {L"SeDebugPrivilege", false, 1300},       {L"SeDebugPrivilege", true, 0},
      {L"sedebugprivilege", true, 0},           {L"SeLoadDriverPrivilege", false, 1300},
      {L"SeShutdownPrivilege", false, 0},       {L"SeChangeNotifyPrivilege", false, 0},
      {L"SeNoSuchPrivilege", true, 1313},       {L"", true, 1313},
      {L"SeDebugPrivilege ", true, 1313},
  };
  for (const auto& c : cases) {
    platform::SetElevatedOverride(c.elevated);
    platform::AdjustTokenPrivilege(c.name, false);
    EXPECT_EQ(platform::AdjustTokenPrivilege(c.name, true), c.code);
    EXPECT_EQ(platform::IsPrivilegeEnabled(c.name), c.code == 0);
    EXPECT_EQ(platform::AdjustTokenPrivilege(c.name, false), c.code);
    EXPECT_FALSE(platform::IsPrivilegeEnabled(c.name));
  }
  platform::SetElevatedOverride(std::nullopt);
}

TEST(TokenPrivileges, AForkedChildStartsWithItsParentsToken) {
  platform::SetElevatedOverride(true);
  ASSERT_EQ(platform::AdjustTokenPrivilege(L"SeDebugPrivilege", true), 0u);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(platform::IsPrivilegeEnabled(L"SeDebugPrivilege") ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  platform::AdjustTokenPrivilege(L"SeDebugPrivilege", false);
  platform::SetElevatedOverride(std::nullopt);
}

// A memory-blocks folder as the kernel lays it out.
void MakeBlocks(const fs::path& dir, const std::string& block_size, int online, int offline) {
  fs::create_directories(dir);
  std::ofstream(dir / "block_size_bytes") << block_size;
  std::ofstream(dir / "auto_online_blocks") << "online\n";
  int n = 0;
  for (int i = 0; i < online + offline; ++i, n += 3) {  // numbers with gaps, as on real machines
    const fs::path block = dir / ("memory" + std::to_string(n));
    fs::create_directories(block);
    std::ofstream(block / "state") << (i < online ? "online\n" : "offline\n");
  }
}

TEST(InstalledMemory, OnlineBlocksTimesTheBlockSize) {
  struct Case {
    const char* what;
    std::string block_size;
    int online, offline;
    std::optional<uint64_t> kib;
  } cases[] = {
      {"128 blocks of 128 MiB", "8000000\n", 128, 0, 16777216},
      {"offline blocks left out", "8000000\n", 2, 5, 262144},
      {"upper-case digits, 0x, no line end", "0x8000000", 1, 0, 131072},
      {"2 GiB blocks", "80000000\n", 3, 0, 6291456},
      {"no block online", "8000000\n", 0, 4, std::nullopt},
      {"empty block size", "", 4, 0, std::nullopt},
      {"decimal-looking junk", "128M\n", 4, 0, std::nullopt},
      {"block size 0", "0\n", 4, 0, std::nullopt},
      {"block size below 1 KiB", "3ff\n", 4, 0, std::nullopt},
      {"17 digits", "10000000000000000\n", 4, 0, std::nullopt},
      {"total beyond 64 bits", "ffffffffffffffff\n", 2, 0, std::nullopt},
      {"block size with a NUL", std::string("8000000\0", 8), 4, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    MakeBlocks(dir.path(), c.block_size, c.online, c.offline);
    uint64_t kib = 0;
    const bool ok = platform::GetPhysicallyInstalledSystemMemory(&kib, dir.path());
    EXPECT_EQ(ok, c.kib.has_value()) << c.what;
    if (c.kib && ok) {
      EXPECT_EQ(kib, *c.kib) << c.what;
    }
  }
}

TEST(InstalledMemory, OnlyMemoryBlocksCountAndTheirStateMustReadOnline) {
  testing_support::TempDir dir;
  MakeBlocks(dir.path(), "8000000\n", 1, 0);  // memory0
  for (const char* name : {"memory", "memoryX", "memory1a", "power", "memory99999999999"}) {
    fs::create_directories(dir.path() / name);
    std::ofstream(dir.path() / name / "state") << "online\n";
  }
  for (const char* state : {"online \n", "Online\n", "going-offline\n", ""}) {
    const fs::path b = dir.path() / ("memory" + std::to_string(100 + std::string(state).size()));
    fs::create_directories(b);
    std::ofstream(b / "state") << state;
  }
  fs::create_directories(dir.path() / "memory7");  // no state file
  const fs::path big = dir.path() / "memory8";
  fs::create_directories(big);
  std::ofstream(big / "state") << "online" << std::string(100, ' ') << "\n";  // not an attribute
  uint64_t kib = 0;
  ASSERT_TRUE(platform::GetPhysicallyInstalledSystemMemory(&kib, dir.path()));
  EXPECT_EQ(kib, 131072u);

  EXPECT_FALSE(platform::GetPhysicallyInstalledSystemMemory(&kib, dir.path() / "missing"));
  platform::SetMemoryBlocksDirForTesting(dir.path());
  EXPECT_TRUE(platform::GetPhysicallyInstalledSystemMemory(&kib));
  EXPECT_EQ(kib, 131072u);
  platform::SetMemoryBlocksDirForTesting(std::nullopt);
}

TEST(HostCpuid, ATestProcessorStandsInUntilRemoved) {
  const platform::CpuidRegisters real = platform::HostCpuid().Query(0);
  testing_support::FakeCpuid fake;
  fake.SetVendor("CentaurHauls", 7);
  platform::SetHostCpuidForTesting(&fake);
  const auto r = platform::HostCpuid().Query(0);
  EXPECT_EQ(r.eax, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.ebx), 4), "Cent");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.edx), 4), "aurH");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.ecx), 4), "auls");
  platform::SetHostCpuidForTesting(nullptr);
  const auto back = platform::HostCpuid().Query(0);
  EXPECT_EQ(back.eax, real.eax);
  EXPECT_EQ(back.ebx, real.ebx);
}

TEST(KvmDevice, AMachineSettingKeptInTheRoot) {
  testing_support::TempDir root;
  {
    platform::Machine m(root.path());
    EXPECT_EQ(m.kvm_device(), fs::path("/dev/kvm"));
    m.SetKvmDevice("/tmp/somewhere/kvm");
  }
  {
    platform::Machine again(root.path());
    EXPECT_EQ(again.kvm_device(), fs::path("/tmp/somewhere/kvm"));
  }
  // A hand-edited description with a malformed entry falls back to the default.
  for (const char* entry : {"42", "\"\"", "null", "[\"/dev/kvm\"]"}) {
    std::ifstream in(root.path() / "machine.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const size_t at = text.find("\"kvm_device\"");
    ASSERT_NE(at, std::string::npos);
    const size_t value = text.find(':', at) + 1;
    const size_t end = text.find_first_of(",\n}", value);
    text.replace(value, end - value, std::string(" ") + entry);
    std::ofstream(root.path() / "machine.json", std::ios::trunc) << text;
    platform::Machine m(root.path());
    EXPECT_EQ(m.kvm_device(), fs::path("/dev/kvm")) << entry;
    EXPECT_EQ(m.drives().size(), 1u) << "the rest of the description is kept";
    m.SetKvmDevice("/tmp/somewhere/kvm");
  }
}

}  // namespace
