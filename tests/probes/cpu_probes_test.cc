// Processor, hypervisor and board facts through a scripted CPUID and SMBIOS.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "common/machine_probes.h"
#include "common/registry_util.h"
#include "platform/machine.h"
#include "tests/support/isolated_machine.h"

namespace {

// A scripted CPUID source: any leaf not in the map reads as all-zero registers, which is how a
// test makes a leaf or feature absent. The subleaf argument is ignored.
class FakeCpuid : public platform::CpuidSource {
 public:
  std::map<uint32_t, platform::CpuidRegisters> leaves;
  platform::CpuidRegisters Query(uint32_t leaf, uint32_t) const override {
    auto it = leaves.find(leaf);
    return it == leaves.end() ? platform::CpuidRegisters{} : it->second;
  }

  // Vendor words as CPUID returns them: EBX, EDX, ECX.
  void Vendor(const char* name, uint32_t max_leaf = 0x16) {
    platform::CpuidRegisters r;
    // EAX of leaf 0 is the highest standard leaf; a value of 0 must make the vendor unknown, as
    // the last VendorAndBrand row expects.
    r.eax = max_leaf;
    std::memcpy(&r.ebx, name, 4);
    std::memcpy(&r.edx, name + 4, 4);
    std::memcpy(&r.ecx, name + 8, 4);
    leaves[0] = r;
  }
  // Spreads up to 48 bytes over leaves 0x80000002 to 0x80000004, 16 bytes per leaf in EAX, EBX,
  // ECX, EDX order; shorter text is padded with zeros, longer text is cut.
  void Brand(const std::string& text) {
    char buf[48] = {};
    std::memcpy(buf, text.data(), std::min<size_t>(text.size(), 48));
    for (uint32_t i = 0; i < 3; ++i) {
      platform::CpuidRegisters r;
      std::memcpy(&r.eax, buf + i * 16, 4);
      std::memcpy(&r.ebx, buf + i * 16 + 4, 4);
      std::memcpy(&r.ecx, buf + i * 16 + 8, 4);
      std::memcpy(&r.edx, buf + i * 16 + 12, 4);
      leaves[0x80000002u + i] = r;
    }
  }
  // A Microsoft hypervisor: vendor leaf, interface "Hv#1", and its privilege bits.
  void HyperV(uint32_t max_leaf, const char* vendor, const char* iface, bool bit11) {
    // Sets bit 31 of leaf 1 ECX with OR, so leaf-1 bits a test wrote earlier survive;
    // HypervisorNeedsEveryMark shows the check needs this bit.
    leaves[1].ecx |= 1u << 31;
    platform::CpuidRegisters base;
    base.eax = max_leaf;
    std::memcpy(&base.ebx, vendor, 4);
    std::memcpy(&base.ecx, vendor + 4, 4);
    std::memcpy(&base.edx, vendor + 8, 4);
    leaves[0x40000000u] = base;
    // operator[] creates the leaf if it is absent, so only the named register changes.
    std::memcpy(&leaves[0x40000001u].eax, iface, 4);
    leaves[0x40000003u].ebx = bit11 ? 1u << 11 : 0;
  }
};

TEST(Cpuid, VendorAndBrand) {
  struct Case {
    const char* vendor;
    uint32_t max_leaf;
    CpuVendor want;
  };
  // Only an exact vendor string counts: another vendor and a one-letter change both read as other,
  // and a max leaf of 0 reads as unknown even for a known vendor.
  const Case table[] = {
      {"GenuineIntel", 0x16, kCpuVendorIntel}, {"AuthenticAMD", 0x10, kCpuVendorAmd},
      {"HygonGenuine", 0x0d, kCpuVendorOther}, {"GenuineIotel", 0x0d, kCpuVendorOther},
      {"GenuineIntel", 0, kCpuVendorUnknown},
  };
  for (const auto& c : table) {
    FakeCpuid cpu;
    cpu.Vendor(c.vendor, c.max_leaf);
    cpu.Brand("  Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz");
    CpuVendor v = kCpuVendorOther;
    std::string brand = "old";
    GetCpuVendorAndBrand(v, brand, cpu);
    EXPECT_EQ(v, c.want) << c.vendor;
    EXPECT_EQ(brand, "  Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz");  // leading blanks kept
  }
  // With no brand leaves the caller's brand string is left as it was.
  FakeCpuid no_brand;
  no_brand.Vendor("AuthenticAMD");
  std::string brand = "kept";
  CpuVendor v;
  GetCpuVendorAndBrand(v, brand, no_brand);
  EXPECT_EQ(brand, "kept");
}

TEST(Cpuid, VirtualisationStateTable) {
  struct Case {
    const char* what;
    const char* vendor;
    uint32_t leaf1_ecx, ext_ecx;
    bool hyperv;
    bool firmware;
    int support, hv, state;
  };
  // Bit 5 of leaf 1 ECX decides support for the first vendor and bit 2 of the extended leaf for
  // the second. An unrecognised vendor gives -1. Under the hypervisor the enable state is 1
  // whatever the support or firmware flag.
  const Case table[] = {
      {"Intel with VMX, enabled in firmware", "GenuineIntel", 1u << 5, 0, false, true, 1, 0, 1},
      {"Intel with VMX, off in firmware", "GenuineIntel", 1u << 5, 0, false, false, 1, 0, 0},
      {"Intel without VMX", "GenuineIntel", 0, 1u << 2, false, true, 0, 0, 0},
      {"AMD with SVM", "AuthenticAMD", 1u << 5, 1u << 2, false, true, 1, 0, 1},
      {"AMD without SVM", "AuthenticAMD", 1u << 5, 0, false, true, 0, 0, 0},
      {"third vendor", "CentaurHauls", 1u << 5, 1u << 2, false, true, -1, 0, -1},
      {"third vendor under Hyper-V", "CentaurHauls", 0, 0, true, false, -1, 1, 1},
      {"Intel under Hyper-V, VMX hidden", "GenuineIntel", 0, 0, true, false, 0, 1, 1},
  };
  for (const auto& c : table) {
    FakeCpuid cpu;
    cpu.Vendor(c.vendor);
    cpu.leaves[1].ecx = c.leaf1_ecx;
    cpu.leaves[0x80000001u].ecx = c.ext_ecx;
    if (c.hyperv) cpu.HyperV(0x4000000B, "Microsoft Hv", "Hv#1", true);
    const int support = ComputeCpuVtSupport(cpu);
    const int hv = ComputeHyperVPresent(cpu);
    EXPECT_EQ(support, c.support) << c.what;
    EXPECT_EQ(hv, c.hv) << c.what;
    EXPECT_EQ(ComputeVtEnableState(hv, support, c.firmware), c.state) << c.what;
  }
}

TEST(Cpuid, Windows7ReportsACapableProcessorAsUnknown) {
  struct Case {
    bool windows7;
    int support, enable_state, reported;
  };
  // On Windows 7 a support of 1 is reported as -1 whatever the enable state, and every other row
  // as 0; elsewhere the enable state is reported unchanged.
  const Case table[] = {
      {true, 1, 1, -1}, {true, 1, 0, -1}, {true, 0, 1, 0}, {true, -1, -1, 0}, {true, 0, 0, 0},
      {false, 1, 1, 1}, {false, 1, 0, 0}, {false, -1, -1, -1}, {false, 0, 1, 1},
  };
  for (const auto& c : table)
    EXPECT_EQ(ComputeReportedVtState(c.windows7, c.support, c.enable_state), c.reported)
        << c.windows7 << " " << c.support << " " << c.enable_state;
}

TEST(Cpuid, HypervisorNeedsEveryMark) {
  struct Case {
    const char* what;
    uint32_t max_leaf;
    const char* vendor;
    const char* iface;
    bool bit11;
    int want;
  };
  // Each row breaks one mark. In the signed comparison row, 0x80000000 is above 0x40000005 as
  // unsigned but negative as a 32-bit signed value, and the expected 0 pins that it does not count
  // as enough leaves.
  const Case table[] = {
      {"all marks", 0x40000005, "Microsoft Hv", "Hv#1", true, 1},
      {"bit 11 clear", 0x40000005, "Microsoft Hv", "Hv#1", false, 0},
      {"too few leaves", 0x40000004, "Microsoft Hv", "Hv#1", true, 0},
      {"signed comparison", 0x80000000, "Microsoft Hv", "Hv#1", true, 0},
      {"another hypervisor", 0x40000010, "KVMKVMKVM\0\0\0", "Hv#1", true, 0},
      {"other interface", 0x40000005, "Microsoft Hv", "Hv#0", true, 0},
  };
  for (const auto& c : table) {
    FakeCpuid cpu;
    cpu.Vendor("GenuineIntel");
    cpu.HyperV(c.max_leaf, c.vendor, c.iface, c.bit11);
    EXPECT_EQ(ComputeHyperVPresent(cpu), c.want) << c.what;
  }
  FakeCpuid bare;  // no hypervisor bit in leaf 1
  bare.Vendor("GenuineIntel");
  bare.HyperV(0x40000005, "Microsoft Hv", "Hv#1", true);
  // Clears leaf 1 after HyperV set bit 31, so every other mark is present and only that bit is
  // missing.
  bare.leaves[1].ecx = 0;
  EXPECT_EQ(ComputeHyperVPresent(bare), 0);
}

TEST(MachineFacts, ArchitectureVersionAndBoard) {
  // 9, 12 and 0 name the three architectures; any other value, such as 7, reads as Unknown.
  EXPECT_EQ(CpuArchitectureName(9), "x64");
  EXPECT_EQ(CpuArchitectureName(12), "ARM64");
  EXPECT_EQ(CpuArchitectureName(0), "x86");
  EXPECT_EQ(CpuArchitectureName(7), "Unknown");
  EXPECT_NE(GetCpuArchitecture(), "");
  EXPECT_EQ(GetOsVersionString(), "10.0.19045");  // a fresh machine is Windows 10 22H2

  struct Board : platform::SmbiosSource {
    std::string maker;
    std::string BaseBoardManufacturer() const override { return maker; }
  };
  Board two_words;
  two_words.maker = "ASUSTeK COMPUTER INC.";
  // The maker's spaces are removed; an empty answer stays empty.
  EXPECT_EQ(GetBaseBoardManufacturer(two_words), "ASUSTeKCOMPUTERINC.");
  Board none;
  EXPECT_EQ(GetBaseBoardManufacturer(none), "");
}

}  // namespace

namespace {

TEST(MachineFacts, VersionTextAndWindows7ComeFromOneSource) {
  struct Case {
    uint32_t major, minor;
    std::wstring build;
    std::string text;
    bool windows7;
  } cases[] = {
      {6, 1, L"7601", "6.1.7601", true},
      {10, 0, L"19045", "10.0.19045", false},
      {6, 1, L"7601x", "", false},  // a build number the kernel would not report
      {6, 1, L" 7601", "", false},
      {6, 1, L"", "", false},
      {6, 2, L"9200", "6.2.9200", false},
  };
  // Each case gets a fresh isolated registry holding only the three version values. A build that
  // is not plain digits gives empty text and not Windows 7, and 6.2 shows that only 6.1 counts as
  // Windows 7.
  for (const auto& c : cases) {
    testing_support::IsolatedMachine machine;
    auto& r = machine.registry();
    const std::wstring key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    ASSERT_EQ(r.CreateKey(platform::reg::Hive::kLocalMachine, key), platform::reg::kSuccess);
    r.SetValue(platform::reg::Hive::kLocalMachine, key, L"CurrentMajorVersionNumber", platform::reg::kRegDword,
               platform::reg::DwordData(c.major));
    r.SetValue(platform::reg::Hive::kLocalMachine, key, L"CurrentMinorVersionNumber", platform::reg::kRegDword,
               platform::reg::DwordData(c.minor));
    r.SetValue(platform::reg::Hive::kLocalMachine, key, L"CurrentBuildNumber", platform::reg::kRegSz,
               platform::reg::SzData(c.build));
    EXPECT_EQ(GetOsVersionString(), c.text) << c.text;
    EXPECT_EQ(IsWindows7(), c.windows7) << c.text;
    // The text says Windows 7 exactly when the predicate does.
    EXPECT_EQ(GetOsVersionString().starts_with("6.1."), IsWindows7()) << c.text;
  }
}

}  // namespace
