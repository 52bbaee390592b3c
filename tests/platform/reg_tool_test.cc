// The reg.exe stand-in run as a real process against a machine root: what it refuses
// and what it stores.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/registry.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace platform::reg;

struct ToolRun {
  int exit_code;
  std::string out;
};

std::string Quote(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class RegToolTest : public ::testing::Test {
 protected:
  ToolRun Reg(const std::vector<std::string>& args) {
    std::string cmd = Quote((testing_support::BuildDir() / "velmoro-reg").string()) + " --root " + Quote(root_.path().string());
    for (const auto& a : args) cmd += " " + Quote(a);
    cmd += " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ToolRun r{-1, {}};
    if (!p) return r;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
  std::optional<Value> Stored(const std::wstring& key, const std::wstring& name) {
    platform::Machine m(root_.path());
    Value v;
    if (m.registry().QueryValue(Hive::kLocalMachine, key, name, &v) != kSuccess) return std::nullopt;
    return v;
  }

  testing_support::TempDir root_;
};

TEST_F(RegToolTest, NumbersAreReadStrictly) {
  struct Case {
    const char* type;
    const char* data;
    std::optional<std::vector<uint8_t>> stored;  // nullopt: refused
  } cases[] = {
      {"REG_DWORD", "0x12", DwordData(0x12)},
      {"REG_DWORD", "4294967295", DwordData(0xFFFFFFFF)},
      {"REG_DWORD", "0xFFFFFFFF", DwordData(0xFFFFFFFF)},
      {"REG_DWORD", "0x12zz", std::nullopt},
      {"REG_DWORD", "0x100000000", std::nullopt},
      {"REG_DWORD", "4294967296", std::nullopt},
      {"REG_DWORD", "0x", std::nullopt},
      {"REG_DWORD", "12a", std::nullopt},
      {"REG_DWORD", "-1", std::nullopt},
      {"REG_DWORD", "", std::nullopt},
      {"REG_QWORD", "0xffffffffffffffff", QwordData(UINT64_MAX)},
      {"REG_QWORD", "0x-1", std::nullopt},
      {"REG_QWORD", "0x+1", std::nullopt},
      {"REG_QWORD", "0x10000000000000000", std::nullopt},
      {"REG_QWORD", "18446744073709551616", std::nullopt},
      {"REG_BINARY", "00fF7a", std::vector<uint8_t>{0x00, 0xFF, 0x7A}},
      {"REG_BINARY", "1z", std::nullopt},
      {"REG_BINARY", "-1", std::nullopt},
      {"REG_BINARY", "abc", std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "v" + std::to_string(i++);
    const ToolRun r = Reg({"add", "HKLM\\Software\\T", "/v", name, "/t", c.type, "/d", c.data, "/f"});
    const auto v = Stored(L"Software\\T", std::wstring(name.begin(), name.end()));
    if (c.stored) {
      EXPECT_EQ(r.exit_code, 0) << c.type << " " << c.data << r.out;
      ASSERT_TRUE(v) << c.type << " " << c.data;
      EXPECT_EQ(v->data, *c.stored) << c.type << " " << c.data;
    } else {
      EXPECT_EQ(r.exit_code, 1) << c.type << " " << c.data << r.out;
      EXPECT_FALSE(v) << c.type << " " << c.data;
    }
  }
}

TEST_F(RegToolTest, AHiveIsNeverDeleted) {
  ASSERT_EQ(Reg({"add", "HKLM\\Software\\Keep", "/v", "x", "/t", "REG_DWORD", "/d", "1", "/f"}).exit_code, 0);
  for (const char* key : {"HKLM", "HKLM\\", "HKLM\\\\", "HKEY_LOCAL_MACHINE\\\\\\"}) {
    const ToolRun r = Reg({"delete", key, "/f"});
    EXPECT_EQ(r.exit_code, 1) << key << r.out;
    EXPECT_TRUE(Stored(L"Software\\Keep", L"x")) << key;
  }
  EXPECT_EQ(Reg({"delete", "HKLM\\Software\\Keep", "/f"}).exit_code, 0);
  EXPECT_FALSE(Stored(L"Software\\Keep", L"x"));
}

}  // namespace
