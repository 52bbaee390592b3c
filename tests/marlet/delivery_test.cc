// The transport end to end: real store files, the collector stand-in on loopback, and
// child processes that share the store of one app key.
#include <csignal>
#include <set>

#include "marlet_sdk/src/report/transport/transport_mgr.h"
#include "tests/marlet/transport_test_util.h"
#include "tests/support/service_process.h"

using namespace marlet_test;

namespace {

class Delivery : public TransportFixture {
 protected:
  void UseCollector(testing_support::ServiceProcess& service) {
    setenv(Marlet::kPublicKeyVariable, service.CollectorKeyFile().c_str(), 1);
    setenv(Marlet::kReportHostVariable, service.CollectorHost().c_str(), 1);
    Marlet::ResetPackageKeyForTesting();
  }
  int64_t StoredRows() {
    if (!std::filesystem::exists(DbFile())) return -1;
    return SqliteRows(DbFile(), "SELECT COUNT(*) AS n FROM marlet_events")[0]["n"];
  }
  static std::multiset<std::string> LogIds(const nlohmann::json& events) {
    std::multiset<std::string> ids;
    for (const auto& e : events) ids.insert(e["params"]["log_id"].get<std::string>());
    return ids;
  }
};

TEST_F(Delivery, TwentyEventsArriveOnceEach) {
  testing_support::ServiceProcess service({.collector = true});
  UseCollector(service);
  TransportMgr manager;
  manager.Start();
  for (int i = 0; i < 20; ++i) manager.Enqueue(NewRequest(i));
  ASSERT_TRUE(Eventually([&] { return service.CollectorEvents().size() >= 20 && StoredRows() == 0; }));
  manager.Stop();
  const auto ids = LogIds(service.CollectorEvents());
  EXPECT_EQ(ids.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ids.count(EventParams(i)["log_id"]), 1u) << i;
  for (const auto& e : service.CollectorEvents()) {
    EXPECT_EQ(e["app_key"], kAppKey);
    EXPECT_EQ(e["event_code"], "velmoro_test_event");
  }
}

TEST_F(Delivery, RejectedTwiceThenDeliveredOnTheThirdTry) {
  testing_support::ServiceProcess service({.collector = true, .collector_fault = "result:-1,times:2"});
  UseCollector(service);
  TransportMgr manager;
  manager.Start();
  manager.Enqueue(NewRequest(1));
  ASSERT_TRUE(Eventually([&] { return service.CollectorEvents().size() == 3 && StoredRows() == 0; }));
  manager.Stop();
  const auto events = service.CollectorEvents();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(events[i]["params"]["report_count"], std::to_string(i));
  // An exchange is logged once its connection has closed, after the client had its reply.
  ASSERT_TRUE(Eventually([&] { return service.CollectorExchanges().size() >= 3; }));
  const auto exchanges = service.CollectorExchanges();
  ASSERT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(exchanges[2]["result"], 0);
}

TEST_F(Delivery, RefusedEventsStayStoredAndGoOutWhenTheCollectorIsBack) {
  testing_support::ServiceProcess service({.collector = true, .collector_fault = "refuse"});
  UseCollector(service);
  TransportMgr manager;
  manager.Start();
  for (int i = 0; i < 5; ++i) manager.Enqueue(NewRequest(i));
  // Three attempts each, then back in the store, waiting.
  ASSERT_TRUE(Eventually([&] {
    const auto rows = SqliteRows(DbFile(), "SELECT COUNT(*) AS n FROM marlet_events WHERE running = 0 AND report_count >= 3");
    return rows[0]["n"] == 5;
  }));
  EXPECT_EQ(service.CollectorEvents().size(), 0u);
  service.SetCollectorFault("");
  ASSERT_TRUE(Eventually([&] { return StoredRows() == 0; }));
  manager.Stop();
  const auto ids = LogIds(service.CollectorEvents());
  EXPECT_EQ(ids.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ids.count(EventParams(i)["log_id"]), 1u) << i;
}

// Stop with uploads stalled at the collector returns (the exchanges switch to their short
// waits); the rows stay for a later run.
TEST_F(Delivery, StopWithStalledUploadsEndsAndKeepsTheRows) {
  testing_support::ServiceProcess service({.extra_args = {"--stall-max", "30"}, .collector = true, .collector_fault = "stall"});
  UseCollector(service);
  TransportMgr manager;
  manager.Start();
  for (int i = 0; i < 6; ++i) manager.Enqueue(NewRequest(i));
  ASSERT_TRUE(Eventually([&] {
    return manager.in_flight_count() == static_cast<size_t>(manager.socket_worker_count()) &&
           service.CollectorExchanges().size() >= static_cast<size_t>(manager.socket_worker_count());
  }));
  manager.Stop();
  manager.Stop();
  EXPECT_EQ(StoredRows(), 6);
}

// Two processes of one app key: the second leaves the first one's running marks alone;
// one opened after the first ended clears them.
TEST_F(Delivery, OnlyTheFirstProcessOfTheKeyClearsRunningMarks) {
  {
    // The file and table, made by a child so this process holds nothing.
    auto maker = StartChild("open", {{"MARLET_CHILD_ID", "maker"}});
    ASSERT_EQ(maker->Wait(120000), platform::ProcessWait::kExited);
    ASSERT_EQ(maker->exit_code(), 0u) << maker->output();
  }
  auto first = StartChild("hold", {{"MARLET_CHILD_ID", "first"}});
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(Signal("opened_first")); }));
  SqliteTool(DbFile(),
             "INSERT INTO marlet_events (event_code, priority, report_count, event_time, event_content, "
             "last_upload_failed_time, running) VALUES ('held', 0, 0, 1, CAST('{}' AS BLOB), 0, 1)",
             false);
  auto second = StartChild("open", {{"MARLET_CHILD_ID", "second"}});
  ASSERT_EQ(second->Wait(120000), platform::ProcessWait::kExited);
  ASSERT_EQ(second->exit_code(), 0u) << second->output();
  EXPECT_EQ(SqliteRows(DbFile(), "SELECT running FROM marlet_events")[0]["running"], 1);

  std::ofstream(Signal("release_first")) << "1";
  ASSERT_EQ(first->Wait(120000), platform::ProcessWait::kExited);
  ASSERT_EQ(first->exit_code(), 0u) << first->output();
  auto third = StartChild("open", {{"MARLET_CHILD_ID", "third"}});
  ASSERT_EQ(third->Wait(120000), platform::ProcessWait::kExited);
  ASSERT_EQ(third->exit_code(), 0u) << third->output();
  EXPECT_EQ(SqliteRows(DbFile(), "SELECT running FROM marlet_events")[0]["running"], 0);
}

// A process killed with its events stored and in flight loses none of them: the next
// process of the key delivers every one (those the collector saw before the kill may
// come twice).
TEST_F(Delivery, EventsOfAKilledProcessAreDeliveredByTheNextOne) {
  constexpr int kEvents = 12;
  testing_support::ServiceProcess service({.extra_args = {"--stall-max", "30"}, .collector = true, .collector_fault = "stall"});
  const std::vector<std::pair<std::string, std::string>> env = {
      {Marlet::kPublicKeyVariable, service.CollectorKeyFile().string()},
      {Marlet::kReportHostVariable, service.CollectorHost()},
      {"MARLET_CHILD_EVENTS", std::to_string(kEvents)}};
  auto reporter = StartChild("report", env);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(Signal("reported_child")) && StoredRows() == kEvents; }));
  ASSERT_TRUE(Eventually([&] { return service.CollectorExchanges().size() >= 2; }));  // some are in flight
  ASSERT_TRUE(reporter->Kill());
  ASSERT_EQ(reporter->Wait(60000), platform::ProcessWait::kExited);
  EXPECT_EQ(reporter->exit_code(), 128u + SIGKILL);
  EXPECT_EQ(StoredRows(), kEvents);

  service.SetCollectorFault("");
  auto deliverer = StartChild("deliver", env);
  ASSERT_EQ(deliverer->Wait(180000), platform::ProcessWait::kExited);
  ASSERT_EQ(deliverer->exit_code(), 0u) << deliverer->output();
  EXPECT_EQ(StoredRows(), 0);
  const auto ids = LogIds(service.CollectorEvents());
  size_t duplicates = 0;
  for (int i = 0; i < kEvents; ++i) {
    const size_t n = ids.count(EventParams(i)["log_id"]);
    EXPECT_GE(n, 1u) << i;
    if (n > 1) duplicates += n - 1;
  }
  std::printf("delivered %d events, %zu duplicate deliveries\n", kEvents, duplicates);
}

}  // namespace
