/*
 * Tests SecuritySoftware, whose type is a sum of per-product decimal codes. The codes come from
 * the antivirus names the machine's security center reports. Only the process name used here for
 * the store detects on a background thread and writes SecuritySoftwareType under product key 0;
 * other names only read. A reader reads 0 and looks again while nothing is stored, but keeps the
 * first stored number it sees. A failed name query stores nothing.
 */
#include "env/security_software.h"

#include <gtest/gtest.h>

#include "tests/env/env_fixture.h"

namespace {

using env_testing::EnvTest;

class SecuritySoftwareTest : public EnvTest {
 protected:
  std::wstring Key() { return ProductPaths::GetInstance().GetRegistryKey(0); }
  std::optional<uint64_t> Stored() {
    if (!RegistryQwordExists(Key(), L"SecuritySoftwareType")) return std::nullopt;
    return ReadRegistryQword(Hive::kLocalMachine, Key(), L"SecuritySoftwareType", 0);
  }
};

TEST(SecuritySoftwareCodesTest, NamesToSum) {
  // Each recognised product adds its own digit, and unknown names or an empty list add 0. Two
  // names of one product give 10, not 20. The name with two product words counts once, as 100.
  const std::pair<std::vector<std::wstring>, int32_t> cases[] = {
      {{L"360安全卫士", L"360杀毒"}, 10},
      {{L"Sentrix Endpoint", L"360 Total Security"}, 11},
      {{L"金山毒霸 360"}, 100},
      {{L"Windows Defender"}, 0},
      {{}, 0},
      {{L"瑞星杀毒软件", L"火绒安全软件", L"金山毒霸", L"Sentrix", L"360"}, 11111},
      {{L"sentrix"}, 0},  // case-sensitive
  };
  for (const auto& [names, sum] : cases) EXPECT_EQ(SumSecuritySoftwareCodes(names), sum);
}

TEST_F(SecuritySoftwareTest, StoreProcessDetectsFromSecurityCenter) {
  // The security center's third name adds 1 and the first adds 10; the other name adds nothing, so
  // the sum is 11.
  machine_.machine().SetAntivirusNames({L"360安全卫士", L"Windows Defender", L"Sentrix"});
  SecuritySoftware store(L"VelmoroStore.exe");
  // The detection runs beside the first read: that read sees nothing yet (0) or its sum.
  const int32_t first = store.GetSecuritySoftwareType();
  EXPECT_TRUE(first == 0 || first == 11) << first;
  store.WaitForDetection();
  EXPECT_EQ(Stored(), 11u);
  EXPECT_EQ(store.GetSecuritySoftwareType(), 11);
}

TEST_F(SecuritySoftwareTest, OtherProcessesOnlyRead) {
  machine_.machine().SetAntivirusNames({L"360安全卫士"});
  SecuritySoftware installer(L"VelmoroInstaller.exe");
  // A process other than the store process neither detects nor stores, so it reads 0 with nothing
  // stored.
  EXPECT_EQ(installer.GetSecuritySoftwareType(), 0);
  installer.WaitForDetection();
  EXPECT_FALSE(Stored().has_value());
  // Not cached: a number stored later is seen.
  WriteRegistryQword(Hive::kLocalMachine, Key(), L"SecuritySoftwareType", 10);
  EXPECT_EQ(installer.GetSecuritySoftwareType(), 10);
}

TEST_F(SecuritySoftwareTest, FirstStoredNumberSticks) {
  WriteRegistryQword(Hive::kLocalMachine, Key(), L"SecuritySoftwareType", 10010);
  SecuritySoftware reader(L"VelmoroInstaller.exe");
  EXPECT_EQ(reader.GetSecuritySoftwareType(), 10010);
  WriteRegistryQword(Hive::kLocalMachine, Key(), L"SecuritySoftwareType", 1);
  // The later write of 1 is not seen: the first number read stays.
  EXPECT_EQ(reader.GetSecuritySoftwareType(), 10010);
  // A stored -1 is a number like any other, not "unread".
  testing_support::IsolatedMachine machine;
  WriteRegistryQword(Hive::kLocalMachine, Key(), L"SecuritySoftwareType", 0xFFFFFFFFFFFFFFFFull);
  SecuritySoftware minus(L"x.exe");
  EXPECT_EQ(minus.GetSecuritySoftwareType(), -1);
  WriteRegistryQword(Hive::kLocalMachine, Key(), L"SecuritySoftwareType", 5);
  EXPECT_EQ(minus.GetSecuritySoftwareType(), -1);
}

TEST_F(SecuritySoftwareTest, BrokenQueryStoresNothing) {
  WriteRegistryQword(Hive::kLocalMachine, Key(), L"SecuritySoftwareType", 10);
  // The query reports failure, so the name it did fill is ignored and the stored 10 is kept.
  SecuritySoftware store(L"VelmoroStore.exe", [](std::vector<std::wstring>* names) {
    names->push_back(L"Windows Defender");
    return false;
  });
  // Called directly, so the detection runs before the check below.
  store.DetectSecuritySoftware();
  EXPECT_EQ(Stored(), 10u);
}

TEST_F(SecuritySoftwareTest, ReadersOnManyThreadsAgree) {
  WriteRegistryQword(Hive::kLocalMachine, Key(), L"SecuritySoftwareType", 100);
  SecuritySoftware reader(L"VelmoroInstaller.exe");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Eight threads each read 20 times, and every read must see the stored 100.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j)
        if (reader.GetSecuritySoftwareType() != 100) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
