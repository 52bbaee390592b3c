// A processor for tests: CPUID leaves answered from a table written by the test.
#pragma once
#include <cstring>
#include <map>
#include <string>

#include "platform/system_info.h"

namespace testing_support {

class FakeCpuid : public platform::CpuidSource {
 public:
  platform::CpuidRegisters Query(uint32_t leaf, uint32_t /*subleaf*/) const override {
    auto it = leaves.find(leaf);
    return it == leaves.end() ? platform::CpuidRegisters{} : it->second;
  }

  // Leaf 0 as CPUID lays out the vendor: EBX, EDX, ECX hold its 12 characters in order.
  void SetVendor(const char (&vendor)[13], uint32_t max_leaf = 1) {
    platform::CpuidRegisters r{};
    r.eax = max_leaf;
    std::memcpy(&r.ebx, vendor, 4);
    std::memcpy(&r.edx, vendor + 4, 4);
    std::memcpy(&r.ecx, vendor + 8, 4);
    leaves[0] = r;
  }

  // GenuineIntel with VMX (leaf 1, ECX bit 5) as given.
  static FakeCpuid Intel(bool vmx) {
    FakeCpuid c;
    c.SetVendor("GenuineIntel");
    c.leaves[1].ecx = vmx ? (1u << 5) : 0;
    return c;
  }
  // AuthenticAMD with SVM (leaf 0x80000001, ECX bit 2) as given.
  static FakeCpuid Amd(bool svm) {
    FakeCpuid c;
    c.SetVendor("AuthenticAMD");
    c.leaves[0x80000000u].eax = 0x80000008u;
    c.leaves[0x80000001u].ecx = svm ? (1u << 2) : 0;
    return c;
  }

  std::map<uint32_t, platform::CpuidRegisters> leaves;
};

}  // namespace testing_support
