// Events in flight when the transport stops, against the collector stand-in on loopback:
// an exchange under way keeps its own waits, and a reply too long to keep still delivers.
#include <set>

#include "marlet_sdk/src/report/transport/transport_mgr.h"
#include "tests/marlet/transport_test_util.h"
#include "tests/support/service_process.h"

using namespace marlet_test;

namespace {

// A few times what delivery takes on a busy machine.
constexpr std::chrono::seconds kExitBound(15);

class ExitDelivery : public TransportFixture {
 protected:
  // Every event received exactly once and every exchange answered to its end.
  void ExpectEachOnceAndAnswered(testing_support::ServiceProcess& service, int events) {
    std::multiset<std::string> ids;
    for (const auto& e : service.CollectorEvents()) ids.insert(e["params"]["log_id"].get<std::string>());
    EXPECT_EQ(ids.size(), static_cast<size_t>(events));
    for (int i = 0; i < events; ++i) EXPECT_EQ(ids.count(EventParams(i)["log_id"]), 1u) << "event " << i;
    ASSERT_TRUE(Within(kExitBound, "the collector's log of every exchange",
                       [&] { return service.CollectorExchanges().size() >= static_cast<size_t>(events); }));
    for (const auto& x : service.CollectorExchanges()) EXPECT_EQ(x["outcome"], "replied") << x.dump();
    EXPECT_EQ(StoredRows(), 0) << "an answered event stayed stored to be sent again";
  }
};

// The collector answers 0.8 s after it has the event, and the owner stops at once: the
// exchanges under way finish with their long waits and are acknowledged.
TEST_F(ExitDelivery, StopKeepsTheWaitsOfExchangesUnderWay) {
  testing_support::ServiceProcess service({.collector = true, .collector_fault = "delay:800"});
  UseCollector(service);
  TransportMgr manager;
  manager.Start();
  const int events = manager.socket_worker_count();
  for (int i = 0; i < events; ++i) manager.Enqueue(NewRequest(i));
  ASSERT_TRUE(Within(kExitBound, "every event at the collector",
                     [&] { return service.CollectorEvents().size() >= static_cast<size_t>(events); }));
  manager.Stop();
  ExpectEachOnceAndAnswered(service, events);
}

// Events handed in just before the stop, as shutdown hands in the run's last ones: they
// are under way with the long waits, received once and acknowledged, not cut off at the
// short waits and sent again.
TEST_F(ExitDelivery, EventsHandedInJustBeforeStopAreAnsweredOnce) {
  testing_support::ServiceProcess service({.collector = true, .collector_fault = "delay:800"});
  UseCollector(service);
  TransportMgr manager;
  manager.Start();
  const int events = manager.socket_worker_count();
  for (int i = 0; i < events; ++i) manager.Enqueue(NewRequest(i));
  manager.Stop();
  ExpectEachOnceAndAnswered(service, events);
}

// A reply of 1 MiB: read to the collector's close and counted as delivered.
TEST_F(ExitDelivery, AnOverlongReplyDelivers) {
  testing_support::ServiceProcess service({.collector = true, .collector_fault = "pad:1048576"});
  UseCollector(service);
  TransportMgr manager;
  manager.Start();
  manager.Enqueue(NewRequest(0));
  ASSERT_TRUE(Within(kExitBound, "the event's exchange at the collector and an empty store",
                     [&] { return StoredRows() == 0 && service.CollectorExchanges().size() >= 1; }));
  manager.Stop();
  ExpectEachOnceAndAnswered(service, 1);
  EXPECT_GT(service.CollectorExchanges()[0]["reply_bytes"].get<int64_t>(), 1048576);
}

}  // namespace
