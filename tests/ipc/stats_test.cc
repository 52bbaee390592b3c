// Delivery statistics: the running averages, the merge with the stored totals, damaged
// stored values, and two real runs adding up in the registry.
#include <string>

#include <gtest/gtest.h>

#include "common/product_paths.h"
#include "common/registry_util.h"
#include "ipc/ipc.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/ipc/test_util.h"

namespace {

using ipc_test::Fork;
using ipc_test::Join;
using ipc_test::Signal;
using nlohmann::json;

// Each test gets its own product key made from the process id and the test name, so neither
// another test nor another run of this binary can see or change its stored totals.
class StatsTest : public ipc_test::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // Each test keeps its totals under a product key of its own.
    ProductPaths::GetInstance().Init(
        platform::Utf8ToWide("StatsTest-" + std::to_string(platform::CurrentProcessId()) + "-" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }

  // Reads the named value from the current user's product key and turns its UTF-16LE bytes into
  // UTF-8. Any query result other than success comes back as "<absent>", so tests can compare a
  // missing value like any other string.
  static std::string Stored(const wchar_t* name) {
    platform::reg::Value v;
    if (platform::Machine::Current().registry().QueryValue(Hive::kCurrentUser,
                                                            ProductPaths::GetInstance().product_key, name,
                                                            &v) != platform::reg::kSuccess) {
      return "<absent>";
    }
    return platform::WideToUtf8(platform::Utf16LeToWide(v.data.data(), v.data.size()));
  }
  // A failed write ends only this helper; the calling test goes on.
  static void Store(const wchar_t* name, const std::string& text) {
    ASSERT_TRUE(WriteRegistryString(Hive::kCurrentUser, ProductPaths::GetInstance().product_key, name,
                                    platform::Utf8ToWide(text)));
  }
};

TEST_F(StatsTest, RunningAverageAndNegativeCosts) {
  ipc::IpcQualityMonitor m;
  const ipc::StatKey key{1, 2, 3};
  for (int64_t cost : {10, 20, 40}) m.OnRecv(key, cost);
  // The average is a whole number: the costs 10, 20 and 40 have a mean of 70 / 3 = 23.33, which is
  // kept as 23.
  EXPECT_EQ(m.recv_stats().at(key).avg_cost, 23u);
  EXPECT_EQ(m.recv_stats().at(key).total, 3u);
  const ipc::StatKey back{1, 2, 4};
  // A negative cost counts as 0 in the average instead of wrapping in the unsigned field.
  m.OnRecv(back, -5000);  // the wall clock went back
  EXPECT_EQ(m.recv_stats().at(back).avg_cost, 0u);
  m.OnSend(key, true);
  m.OnSend(key, false);
  EXPECT_EQ(m.send_stats().at(key).total, 2u);
  EXPECT_EQ(m.send_stats().at(key).success, 1u);
}

// With nothing stored yet, a save writes only this run's entries. Each entry is a pair of a key
// object and a counts object, with the object fields in sorted order. Loading then removes the
// stored value.
TEST_F(StatsTest, FirstRunWritesItsOwnEntriesAndLoadDeletesTheValue) {
  ipc::IpcQualityMonitor m;
  m.OnSend({10008, 20001, 80001}, false);
  m.OnRecv({10001, 10008, 50001}, 7);
  m.SaveSendStats();
  m.SaveRecvStats();
  EXPECT_EQ(Stored(L"ipc_send_analysis"),
            "[[{\"from\":10008,\"msg_id\":80001,\"to\":20001},{\"success\":0,\"total\":1}]]");
  EXPECT_EQ(Stored(L"ipc_recv_analysis"),
            "[[{\"from\":10001,\"msg_id\":50001,\"to\":10008},{\"avg_cost\":7,\"total\":1}]]");
  ipc::IpcQualityMonitor reader;
  EXPECT_EQ(reader.LoadSendStats().size(), 1u);
  EXPECT_EQ(Stored(L"ipc_send_analysis"), "<absent>");
}

// Each case stores a value, receives two packets at cost 300 each, and saves. A valid entry merges
// as a weighted mean: stored total 2 at 100 plus 2 at 300 gives total 4 at (200 + 600) / 4 = 200.
// Any damaged or out-of-range value is dropped whole, leaving only this run's 2 at 300.
TEST_F(StatsTest, StoredValuesMergeOrAreDiscarded) {
  const std::string key = "{\"from\":1,\"msg_id\":3,\"to\":2}";
  struct Case {
    std::string stored;
    uint64_t total;
    uint64_t avg;
  };
  // This run: total 2, avg_cost 300 for the key.
  const Case cases[] = {
      {"[[" + key + ",{\"avg_cost\":100,\"total\":2}]]", 4, 200},
      {"[[" + key + ",{\"avg_cost\":100,\"total\":2}],[" + key + ",{\"avg_cost\":900,\"total\":50}]]", 4, 200},
      {"{}", 2, 300},
      {"[[" + key + ",{\"total\":2}]]", 2, 300},  // damaged: nothing is merged
      {"not json", 2, 300},
      {"[[" + key + ",{\"avg_cost\":100,\"total\":1e300}]]", 2, 300},  // beyond any count
      {"[[" + key + ",{\"avg_cost\":-1.0,\"total\":2}]]", 2, 300},
      {"[[{\"from\":1e20,\"msg_id\":3,\"to\":2},{\"avg_cost\":100,\"total\":2}]]", 2, 300},
  };
  for (const Case& c : cases) {
    Store(L"ipc_recv_analysis", c.stored);
    ipc::IpcQualityMonitor m;
    m.OnRecv({1, 2, 3}, 300);
    m.OnRecv({1, 2, 3}, 300);
    m.SaveRecvStats();
    const json saved = json::parse(Stored(L"ipc_recv_analysis"));
    // Only one entry may come out, even when the stored value repeats the key. The second case
    // shows that the later duplicate (50 at 900) adds nothing to the result.
    ASSERT_EQ(saved.size(), 1u) << c.stored;
    EXPECT_EQ(saved[0][1]["total"], c.total) << c.stored;
    EXPECT_EQ(saved[0][1]["avg_cost"], c.avg) << c.stored;
  }

  // An edited value whose totals are 0 merges without dividing by zero.
  Store(L"ipc_recv_analysis", "[[" + key + ",{\"avg_cost\":5,\"total\":0}]]");
  ipc::IpcQualityMonitor m;
  m.SaveRecvStats();
  // With no packets stored or received, the merged average is 0, not the stored 5.
  EXPECT_EQ(Stored(L"ipc_recv_analysis"), "[[" + key + ",{\"avg_cost\":0,\"total\":0}]]");
}

TEST_F(StatsTest, EditedTotalsNeitherWrapNorOverflowTheAverage) {
  const std::string key = "{\"from\":1,\"msg_id\":3,\"to\":2}";
  Store(L"ipc_send_analysis", "[[" + key + ",{\"success\":18446744073709551615,\"total\":18446744073709551615}]]");
  // 2^40 - 2 packets of 2^40 us stored; this run two of 2^39 + 2^38: the mean is 2^40 - 0.5.
  Store(L"ipc_recv_analysis", "[[" + key + ",{\"avg_cost\":1099511627776,\"total\":1099511627774}]]");
  ipc::IpcQualityMonitor m;
  // One more success on top of a stored UINT64_MAX.
  m.OnSend({1, 2, 3}, true);
  m.OnRecv({1, 2, 3}, 824633720832);
  m.OnRecv({1, 2, 3}, 824633720832);
  m.SaveSendStats();
  m.SaveRecvStats();
  const json sent = json::parse(Stored(L"ipc_send_analysis"));
  EXPECT_EQ(sent[0][1]["total"], UINT64_MAX);  // stays at the top, never back to 0
  EXPECT_EQ(sent[0][1]["success"], UINT64_MAX);
  const json received = json::parse(Stored(L"ipc_recv_analysis"));
  EXPECT_EQ(received[0][1]["total"], 1099511627776u);
  // The exact mean, 2^40 - 0.5, is kept as 2^40 - 1. The total cost is about 2^80, which is past
  // 64 bits, so a plain 64-bit product of total and average would wrap and fail this check.
  EXPECT_EQ(received[0][1]["avg_cost"], 1099511627775u);

  // An average above the signed range is stored at its top, so the next load can read it.
  Store(L"ipc_recv_analysis", "[[" + key + ",{\"avg_cost\":18446744073709551615,\"total\":5}]]");
  ipc::IpcQualityMonitor big;
  big.SaveRecvStats();
  EXPECT_EQ(json::parse(Stored(L"ipc_recv_analysis"))[0][1]["avg_cost"], INT64_MAX);
  ipc::IpcQualityMonitor reader;
  EXPECT_EQ(reader.LoadRecvStats().at({1, 2, 3}).avg_cost, static_cast<uint64_t>(INT64_MAX));
}

// The first run receives 2 packets and the second receives 1. Each run sends one packet that no
// one takes.
TEST_F(StatsTest, TwoRunsAddUpInTheRegistry) {
  // Each run receives `n` packets from the test, sends one that nobody takes, and stops.
  auto run = [&](int n) {
    Signal ready, got;
    pid_t child = Fork([&] {
      ipc::GetIpcContext().msg_handler->Register({ipc::kMsgAppEvent, [&](ipc::PacketPtr) {
                                                    got.Notify();
                                                    return true;
                                                  }});
      ipc::Init(ipc::kInstaller);
      ready.Notify();
      for (int i = 0; i < n; ++i) {
        if (got.Wait() != '1') return 1;
      }
      auto lost = std::make_shared<ipc::IpcPacket>(ipc::kInstaller, ipc::kVizaraVev, ipc::kMsgAppStatus, nullptr, false);
      ipc::Send(lost, true);
      ipc::Uninit();
      return 0;
    });
    // The store process starts only after the child has called Init and signalled. A failed wait
    // gives -1.
    if (ready.Wait() != '1') return -1;
    // The store's side runs in a process of its own, so no run inherits its counts.
    pid_t store = Fork([&] {
      for (int i = 0; i < n; ++i) {
        auto p = std::make_shared<ipc::IpcPacket>(ipc::kAppStore, ipc::kInstaller, ipc::kMsgAppEvent, nullptr, false);
        if (!ipc::Send(p, platform::IsElevated())) return 1;
      }
      return 0;
    });
    // The store is joined first. A failed send in the store gives -2; otherwise the child's exit
    // code is returned.
    if (Join(store) != 0) return -2;
    return Join(child);
  };
  // Whatever the runs write to stderr is captured and then dropped.
  testing::internal::CaptureStderr();
  ASSERT_EQ(run(2), 0);
  ASSERT_EQ(run(1), 0);
  testing::internal::GetCapturedStderr();

  const json sent = json::parse(Stored(L"ipc_send_analysis"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], json({{"from", 10008}, {"msg_id", 80001}, {"to", 20001}}));
  // The totals add up over both runs: 1 + 1 = 2 sends, none of them delivered.
  EXPECT_EQ(sent[0][1], json({{"success", 0}, {"total", 2}}));
  const json received = json::parse(Stored(L"ipc_recv_analysis"));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0][0], json({{"from", 10001}, {"msg_id", 50001}, {"to", 10008}}));
  // 2 + 1 = 3 packets are received. Only the total is checked, because the average depends on real
  // delivery times.
  EXPECT_EQ(received[0][1]["total"], 3);
}

}  // namespace
