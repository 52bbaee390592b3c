// The installer's report queue: one order on the report thread, the drain at stop and its
// bound, events before start-up, and the start-up configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/product_paths.h"
#include "common/registry_util.h"
#include "common/text_encoding.h"
#include "report/page_report.h"
#include "report/report.h"
#include "tests/support/isolated_machine.h"

namespace {

using velmoro_report::Reporter;

// Stands in for the SDK: records each delivery with its thread; a delivery can be held
// at a gate so the queue fills behind it.
class FakeSdk {
  static constexpr std::chrono::seconds kGateBound{20};

 public:
  struct Delivery {
    std::string event;
    ReportParams params;
    std::thread::id thread;
    bool after_init;
  };

  Reporter::Sdk Hooks() {
    return {[this](const MarletConfig& config, const ReportParams&, const velmoro_report::ParamGetters&) {
              std::lock_guard lock(mu_);
              init_key_ = config.app_key;
              deliveries_at_init_ = deliveries_.size();
              initialised_ = true;
            },
            [this](const std::string& event, const ReportParams& params) {
              std::unique_lock lock(mu_);
              deliveries_.push_back({event, params, std::this_thread::get_id(), initialised_});
              changed_.notify_all();
              // Bounded, so a delivery made on a thread that also opens the gate fails
              // the test instead of holding it until ctest's time-out.
              if (!changed_.wait_for(lock, kGateBound, [&] { return !gate_closed_ || event != gate_event_; }))
                ADD_FAILURE() << "a delivery of " << event << " waited at the closed gate for "
                              << kGateBound.count() << " s: delivered on the thread that was to open it?";
            }};
  }
  void CloseGate(const std::string& event) {
    std::lock_guard lock(mu_);
    gate_closed_ = true;
    gate_event_ = event;
  }
  void OpenGate() {
    std::lock_guard lock(mu_);
    gate_closed_ = false;
    changed_.notify_all();
  }
  void WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, kGateBound, [&] { return deliveries_.size() >= n; }))
      ADD_FAILURE() << "not " << n << " deliveries within " << kGateBound.count() << " s but " << deliveries_.size();
  }
  std::vector<Delivery> deliveries() {
    std::lock_guard lock(mu_);
    return deliveries_;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& d : deliveries()) out.push_back(d.event);
    return out;
  }
  size_t deliveries_at_init() {
    std::lock_guard lock(mu_);
    return deliveries_at_init_;
  }
  bool initialised() {
    std::lock_guard lock(mu_);
    return initialised_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
  bool gate_closed_ = false;
  std::string gate_event_;
  bool initialised_ = false;
  size_t deliveries_at_init_ = 0;
  std::string init_key_;
};

class Queue : public testing::Test {
 protected:
  Queue() {
    Reporter::GetInstance().ResetForTesting();
    Reporter::GetInstance().SetSdkForTesting(sdk_.Hooks());
  }
  ~Queue() override {
    Reporter::GetInstance().ResetForTesting();
    Reporter::GetInstance().SetSdkForTesting({});
  }
  void Init() { Reporter::GetInstance().Init(MarletConfig{}, {}, {}); }
  void Report(const std::string& event) { Reporter::GetInstance().Report(event, {{"e", event}}); }
  static std::vector<std::string> Names(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  }

  FakeSdk sdk_;
};

TEST_F(Queue, EveryEventGoesInOrderOnTheReportThread) {
  Init();
  sdk_.CloseGate("q0");
  for (const auto& name : Names("q", 10)) Report(name);
  sdk_.WaitFor(1);
  sdk_.OpenGate();
  sdk_.WaitFor(10);
  // Delivered events do not switch the queue off: a later event still waits its turn.
  Report("later");
  sdk_.WaitFor(11);
  const auto d = sdk_.deliveries();
  auto expected = Names("q", 10);
  expected.push_back("later");
  ASSERT_EQ(sdk_.events(), expected);
  for (const auto& one : d) {
    EXPECT_NE(one.thread, std::this_thread::get_id()) << one.event;
    EXPECT_EQ(one.thread, d[0].thread) << one.event;
    EXPECT_EQ(one.params.at("e"), one.event);
  }
}

TEST_F(Queue, StopDeliversWhatIsQueued) {
  Init();
  sdk_.CloseGate("s0");
  for (const auto& name : Names("s", 6)) Report(name);
  sdk_.WaitFor(1);
  size_t delivered_when_stopped = 0;
  std::thread stopper([&] {
    Reporter::GetInstance().TakeWorker().reset();
    delivered_when_stopped = sdk_.deliveries().size();
  });
  sdk_.OpenGate();
  stopper.join();
  EXPECT_EQ(delivered_when_stopped, 6u);
  EXPECT_EQ(sdk_.events(), Names("s", 6));
  // Without a worker, reports go directly.
  Report("after");
  EXPECT_EQ(sdk_.deliveries().back().thread, std::this_thread::get_id());
}

TEST_F(Queue, IdleWorkerStopsAtOnce) {
  Init();
  Reporter::GetInstance().TakeWorker().reset();  // returns without any event (no time-out)
  EXPECT_TRUE(sdk_.deliveries().empty());
}

TEST_F(Queue, EventsBeforeInitArriveAfterItInOrder) {
  for (const auto& name : Names("early", 5)) Report(name);
  EXPECT_FALSE(sdk_.initialised());
  EXPECT_TRUE(sdk_.deliveries().empty());
  Init();
  Report("late");
  sdk_.WaitFor(6);
  EXPECT_EQ(sdk_.deliveries_at_init(), 0u);
  auto expected = Names("early", 5);
  expected.push_back("late");
  EXPECT_EQ(sdk_.events(), expected);
  for (const auto& d : sdk_.deliveries()) EXPECT_TRUE(d.after_init) << d.event;
}

TEST_F(Queue, EventsBeforeInitAreBounded) {
  const int n = static_cast<int>(Reporter::kHeldLimit) + 5;
  for (const auto& name : Names("b", n)) Report(name);
  Init();
  Reporter::GetInstance().TakeWorker().reset();
  EXPECT_EQ(sdk_.events(), Names("b", static_cast<int>(Reporter::kHeldLimit)));
}

TEST_F(Queue, ReportRacingTheRemovalLosesNothing) {
  Init();
  sdk_.CloseGate("r-first");  // keeps the queue in use while the worker is taken out
  Report("r-first");
  sdk_.WaitFor(1);
  // Reporters run until well after the worker is gone, so some are inside Report while it
  // is being taken out.
  constexpr int kThreads = 4;
  std::atomic<bool> go{false}, stopped{false};
  std::atomic<size_t> reported{1};
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t) {
    reporters.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      int after = 0;
      for (int i = 0; after < 50; ++i) {
        if (stopped) ++after;
        Report("r" + std::to_string(t) + "-" + std::to_string(i));
        ++reported;
      }
    });
  }
  go = true;
  std::thread stopper([&] {
    Reporter::GetInstance().TakeWorker().reset();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the queue grow behind the gate
  sdk_.OpenGate();
  for (auto& r : reporters) r.join();
  stopper.join();
  const auto events = sdk_.events();
  EXPECT_EQ(events.size(), reported.load());
  std::set<std::string> unique(events.begin(), events.end());
  EXPECT_EQ(unique.size(), events.size());
}

// Threads of this process now.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Events with the common parameters (the window's page events among them) are sent on the
// report thread: the caller goes on while the SDK is stuck, nothing handed in
// before the stop is lost, the order is the order handed in, and the stop leaves no thread.
TEST_F(Queue, CommonEventsAreSentOffTheCallersThreadInOrderAndAllAtStop) {
  std::thread([] {}).join();  // the runtime's own helper threads start with the first thread
  const size_t threads_before = Threads();
  Init();
  Report("first");
  sdk_.WaitFor(1);
  sdk_.CloseGate("c0");
  std::vector<std::string> handed = {"c0"};
  std::promise<std::thread::id> caller_id;
  auto caller = std::async(std::launch::async, [&] {
    caller_id.set_value(std::this_thread::get_id());
    ReportWithCommonParams("c0", {{"e", "c0"}});
    for (int i = 1; i < 300; ++i) {
      ReportParams p{{"e", "click" + std::to_string(i)}};
      ReportClick("install_start_card", "authorize_option", p);
      handed.push_back("pexo_clck");
    }
  });
  const std::thread::id caller_thread = caller_id.get_future().get();
  // A caller that sends the events itself is held at the stuck SDK: seen at its first
  // delivery, and the gate is opened so it ends.
  bool sent_by_caller = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (caller.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    for (const auto& d : sdk_.deliveries()) sent_by_caller = sent_by_caller || d.thread == caller_thread;
    if (sent_by_caller) break;
  }
  const bool caller_done = caller.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  sdk_.OpenGate();
  caller.wait();  // joins the caller's thread
  ASSERT_FALSE(sent_by_caller) << "events were built and sent on the caller's thread, which waited for the SDK";
  ASSERT_TRUE(caller_done) << "the caller did not return within 20 s while the SDK was stuck";
  Reporter::GetInstance().TakeWorker().reset();
  const auto d = sdk_.deliveries();
  ASSERT_EQ(d.size(), 301u);
  for (size_t i = 1; i < d.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d[i].event, handed[i - 1]);
    EXPECT_EQ(d[i].params.at("e"), i == 1 ? "c0" : "click" + std::to_string(i - 1));
    EXPECT_NE(d[i].thread, std::this_thread::get_id());
    EXPECT_TRUE(d[i].params.count("installer_version")) << "no common parameters";
  }
  EXPECT_EQ(d[2].params.at("element_id"), "authorize_option");
  EXPECT_EQ(Threads(), threads_before) << "a report thread outlived the stop";
  // After the stop, such an event is built and sent before the call returns.
  ReportWithCommonParams("late", {});
  EXPECT_EQ(sdk_.deliveries().back().event, "late");
}

// The stop's bound: the thread delivers until the deadline, then hands the rest, in
// order, to the SDK's store; an event reported meanwhile comes after them, and the thread
// is gone.
TEST_F(Queue, StopByADeadlineKeepsWhatIsLeftInOrder) {
  std::mutex mu;
  std::vector<std::string> kept;
  auto hooks = sdk_.Hooks();
  hooks.keep = [&](const std::vector<velmoro_report::QueuedEvent>& events) {
    std::lock_guard lock(mu);
    for (const auto& e : events) {
      EXPECT_GT(e.handed_in_ms, 0) << e.event;
      kept.push_back(e.event);
    }
    return events.size();
  };
  Reporter::GetInstance().SetSdkForTesting(hooks);
  std::thread([] {}).join();
  const size_t threads_before = Threads();
  Init();
  sdk_.CloseGate("k0");
  for (const auto& name : Names("k", 100)) Report(name);
  sdk_.WaitFor(1);
  // The deadline has passed while k0 is being delivered: nothing after it goes out.
  auto stopping = std::async(std::launch::async, [] {
    return Reporter::GetInstance().StopBy(std::chrono::steady_clock::now());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Report("during");
  sdk_.OpenGate();
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop did not end";
  EXPECT_EQ(stopping.get(), 100u);
  EXPECT_EQ(sdk_.events(), std::vector<std::string>{"k0"});
  auto expected = Names("k", 100);
  expected.erase(expected.begin());
  expected.push_back("during");
  std::lock_guard lock(mu);
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(Threads(), threads_before) << "the report thread outlived the stop";
}

TEST(ReportSetUp, FillMarletConfigTable) {
  testing_support::IsolatedMachine machine;
  ProductPaths::GetInstance().Init(L"Velmoro");
  const std::wstring key = ProductPaths::GetInstance().GetRegistryKey(0);
  struct Case {
    const char* name;
    int kind;  // 0 none, 1 qword, 2 string
    uint64_t value;
    bool debug;
  } cases[] = {{"absent", 0, 0, false}, {"one", 1, 1, true}, {"two", 1, 2, false},
               {"zero", 1, 0, false},   {"text 1", 2, 1, false}};
  for (const auto& c : cases) {
    DeleteRegistryTree(Hive::kLocalMachine, key);
    if (c.kind == 1) {
      ASSERT_TRUE(WriteRegistryQword(Hive::kLocalMachine, key, L"DEV_enable_marlet_debug", c.value));
    }
    if (c.kind == 2) {
      ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, key, L"DEV_enable_marlet_debug", L"1"));
    }
    MarletConfig config;
    FillMarletConfig(config);
    EXPECT_EQ(config.debug, c.debug) << c.name;
    EXPECT_EQ(config.app_key, kReportAppKey);
    EXPECT_EQ(config.db_dir, WideToUtf8(ProductPaths::GetInstance().GetAppDataDir(kAppDataDb)));
    EXPECT_TRUE(config.tcp_upload);
    EXPECT_EQ(config.use_db, 1);
    EXPECT_EQ(config.stop_wait_ms, 1000);
    EXPECT_TRUE(config.spare_text_1.empty() && config.spare_text_2.empty() && config.spare_text_3.empty());
  }
  EXPECT_EQ(std::string(kReportAppKey).size(), 16u);
  EXPECT_EQ(std::string(kReportAppKey).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
  EXPECT_STRNE(kReportAppKey, Marlet::kDebugAppKey);
}

}  // namespace
