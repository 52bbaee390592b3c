/*
 * Tests RefreshReportEnvironment, which reads the facts in a ReportEnvironmentSources of injected
 * callbacks. It calls the id fetch and the graphics refresh, and stores HyperVState and VtState
 * qwords under product registry key 0. The matrix test covers all 24 combinations of the four
 * inputs and checks the stored values against a rule written out in the test. The other two tests
 * check that an unknown processor leaves an earlier VtState alone and that
 * ReportEnvironmentRefresh starts its pass only once.
 */
#include "env/report_environment.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/env/env_fixture.h"

namespace {

using env_testing::EnvTest;

class ReportEnvironmentTest : public EnvTest {
 protected:
  // Returns nullopt when the value is absent, so "not stored" is distinguishable from a stored 0.
  std::optional<uint64_t> Stored(const wchar_t* name) {
    const std::wstring key = ProductPaths::GetInstance().GetRegistryKey(0);
    if (!RegistryQwordExists(key, name)) return std::nullopt;
    return ReadRegistryQword(Hive::kLocalMachine, key, name, 0);
  }
};

TEST_F(ReportEnvironmentTest, VirtualisationMatrix) {
  for (bool windows7 : {false, true}) {
    for (int hyperv : {0, 1}) {
      for (int support : {-1, 0, 1}) {
        for (bool firmware : {false, true}) {
          SCOPED_TRACE(testing::Message() << "win7=" << windows7 << " hyperv=" << hyperv << " support=" << support
                                          << " firmware=" << firmware);
          testing_support::IsolatedMachine machine;
          int tamsil = 0, graphics = 0;
          ReportEnvironmentSources s;
          // Loop values are captured by copy, and the counters by reference, so each pass sees its
          // own inputs.
          s.is_windows7 = [=] { return windows7; };
          s.hyperv_present = [=] { return hyperv; };
          s.cpu_vt_support = [=] { return support; };
          s.firmware_vt = [=] { return firmware; };
          s.fetch_tamsil_id = [&] { ++tamsil; };
          s.refresh_graphics = [&] { ++graphics; };
          // A zero delay lets the refresh run without waiting.
          s.delay = std::chrono::milliseconds(0);
          RefreshReportEnvironment(s);
          EXPECT_EQ(tamsil, 1);
          EXPECT_EQ(graphics, 1);
          // On Windows 7 neither value is stored. Otherwise HyperVState is the Hyper-V answer.
          // VtState is 1 when Hyper-V is present. If not, VtState is stored only when support is
          // known: it is 1 only for support 1 with firmware on. For example, hyperv 0, support 1
          // and firmware false give 0.
          std::optional<uint64_t> want_hyperv, want_vt;
          if (!windows7) {
            want_hyperv = hyperv;
            if (hyperv == 1) want_vt = 1;
            else if (support != -1) want_vt = support == 1 && firmware ? 1 : 0;
          }
          EXPECT_EQ(Stored(L"HyperVState"), want_hyperv);
          EXPECT_EQ(Stored(L"VtState"), want_vt);
        }
      }
    }
  }
}

TEST_F(ReportEnvironmentTest, UnknownProcessorLeavesTheStoredState) {
  // Stored earlier, before the refresh runs.
  SaveVtState(1);
  ReportEnvironmentSources s;
  s.is_windows7 = [] { return false; };
  s.hyperv_present = [] { return 0; };
  s.cpu_vt_support = [] { return -1; };
  s.refresh_graphics = [] {};
  s.delay = std::chrono::milliseconds(0);
  RefreshReportEnvironment(s);
  // A support answer of -1 means unknown and writes nothing, so the earlier 1 stays.
  EXPECT_EQ(Stored(L"VtState"), 1u);
}

TEST_F(ReportEnvironmentTest, SecondStartRunsNoSecondRefresh) {
  // Atomic because refresh_graphics may run on the refresh's own thread while the test reads it.
  std::atomic<int> passes{0};
  ReportEnvironmentSources s;
  s.is_windows7 = [] { return true; };
  s.refresh_graphics = [&] { ++passes; };
  s.delay = std::chrono::milliseconds(0);
  ReportEnvironmentRefresh refresh(s);
  EXPECT_TRUE(refresh.Start());
  // Start reports false once a pass has already been started.
  EXPECT_FALSE(refresh.Start());
  refresh.Wait();
  EXPECT_EQ(passes.load(), 1);
}

}  // namespace
