// The transport end to end: real store files, the collector stand-in on loopback, and
// child processes that share the store of one app key.
#include <csignal>
#include <future>
#include <set>

#include "marlet_sdk/src/report/transport/transport_mgr.h"
#include "tests/marlet/transport_test_util.h"
#include "tests/support/service_process.h"

using namespace marlet_test;

namespace {

// Bounds on the waits, a few times what they take on a busy machine: a delivery through
// the collector stand-in, and a child process from start to exit.
constexpr std::chrono::seconds kDeliveryBound(20);
constexpr std::chrono::seconds kChildBound(30);
// A child delivering what an earlier one stored waits for the store's first load and for
// the retry time of rows that failed before.
constexpr std::chrono::seconds kDelivererBound(60);
// Stop with uploads stalled at the collector takes its wait for idle and the short waits.
constexpr std::chrono::seconds kStopBound(15);

class Delivery : public TransportFixture {
 protected:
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
  ASSERT_TRUE(Within(kDeliveryBound, "20 events at the collector and none left in the store",
                     [&] { return service.CollectorEvents().size() >= 20 && StoredRows() == 0; }));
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
  ASSERT_TRUE(Within(kDeliveryBound, "the event's third try at the collector and an empty store",
                     [&] { return service.CollectorEvents().size() == 3 && StoredRows() == 0; }));
  manager.Stop();
  const auto events = service.CollectorEvents();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(events[i]["params"]["report_count"], std::to_string(i));
  // An exchange is logged once its connection has closed, after the client had its reply.
  ASSERT_TRUE(Within(kDeliveryBound, "three exchanges in the collector's log",
                     [&] { return service.CollectorExchanges().size() >= 3; }));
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
  ASSERT_TRUE(Within(kDeliveryBound, "five stored events waiting after three refused attempts each", [&] {
    const auto rows = SqliteRows(DbFile(), "SELECT COUNT(*) AS n FROM marlet_events WHERE running = 0 AND report_count >= 3");
    return rows[0]["n"] == 5;
  }));
  EXPECT_EQ(service.CollectorEvents().size(), 0u);
  service.SetCollectorFault("");
  ASSERT_TRUE(Within(kDeliveryBound, "an empty store once the collector accepts again",
                     [&] { return StoredRows() == 0; }));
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
  ASSERT_TRUE(Within(kDeliveryBound, "every socket worker's upload stalled at the collector", [&] {
    return manager.in_flight_count() == static_cast<size_t>(manager.socket_worker_count()) &&
           service.CollectorExchanges().size() >= static_cast<size_t>(manager.socket_worker_count());
  }));
  // Stop returns within the exchanges' short waits; one that does not is reported, and the
  // stand-in's end lets it return.
  auto stopping = std::async(std::launch::async, [&] { manager.Stop(); });
  const bool prompt = stopping.wait_for(kStopBound) == std::future_status::ready;
  if (!prompt) service.Stop();
  stopping.wait();
  ASSERT_TRUE(prompt) << "Stop did not return within " << kStopBound.count() << " s with every upload stalled";
  manager.Stop();
  EXPECT_EQ(StoredRows(), 6);
}

// Two processes of one app key: the second leaves the first one's running marks alone;
// one opened after the first ended clears them.
TEST_F(Delivery, OnlyTheFirstProcessOfTheKeyClearsRunningMarks) {
  {
    // The file and table, made by a child so this process holds nothing.
    auto maker = StartChild("open", {{"MARLET_CHILD_ID", "maker"}});
    ASSERT_TRUE(ExitsWithin(maker, kChildBound, "the child making the store"));
    ASSERT_EQ(maker->exit_code(), 0u) << maker->output();
  }
  auto first = StartChild("hold", {{"MARLET_CHILD_ID", "first"}});
  const KillAtEnd first_guard(first.get());
  ASSERT_TRUE(Within(kChildBound, "the first child's store opened", [&] {
    return std::filesystem::exists(Signal("opened_first"));
  }));
  SqliteTool(DbFile(),
             "INSERT INTO marlet_events (event_code, priority, report_count, event_time, event_content, "
             "last_upload_failed_time, running) VALUES ('held', 0, 0, 1, CAST('{}' AS BLOB), 0, 1)",
             false);
  auto second = StartChild("open", {{"MARLET_CHILD_ID", "second"}});
  ASSERT_TRUE(ExitsWithin(second, kChildBound, "the second child opening the store"));
  ASSERT_EQ(second->exit_code(), 0u) << second->output();
  EXPECT_EQ(SqliteRows(DbFile(), "SELECT running FROM marlet_events")[0]["running"], 1);

  std::ofstream(Signal("release_first")) << "1";
  ASSERT_TRUE(ExitsWithin(first, kChildBound, "the first child, released"));
  ASSERT_EQ(first->exit_code(), 0u) << first->output();
  auto third = StartChild("open", {{"MARLET_CHILD_ID", "third"}});
  ASSERT_TRUE(ExitsWithin(third, kChildBound, "the third child opening the store"));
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
      {Marlet::kPublicKeyVariable, service.CollectorKeyVariable()},
      {Marlet::kReportHostVariable, service.CollectorHost()},
      {"MARLET_CHILD_EVENTS", std::to_string(kEvents)}};
  auto reporter = StartChild("report", env);
  const KillAtEnd reporter_guard(reporter.get());
  ASSERT_TRUE(Within(kChildBound, "the reporting child's events all stored", [&] {
    return std::filesystem::exists(Signal("reported_child")) && StoredRows() == kEvents;
  }));
  // Some are in flight.
  ASSERT_TRUE(Within(kDeliveryBound, "two uploads stalled at the collector",
                     [&] { return service.CollectorExchanges().size() >= 2; }));
  ASSERT_TRUE(reporter->Kill());
  ASSERT_TRUE(ExitsWithin(reporter, kChildBound, "the killed reporting child"));
  EXPECT_EQ(reporter->exit_code(), 128u + SIGKILL);
  EXPECT_EQ(StoredRows(), kEvents);

  service.SetCollectorFault("");
  auto deliverer = StartChild("deliver", env);
  ASSERT_TRUE(ExitsWithin(deliverer, kDelivererBound, "the delivering child emptying the store"));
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
