// The messaging layer between real processes: sending and dispatch, filters, queries with
// each of their outcomes, and start-up and shutdown.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "ipc/ipc.h"
#include "ipc/ipc_query.h"
#include "ipc/shm_channel.h"
#include "platform/named_objects.h"
#include "platform/process.h"
#include "tests/ipc/test_util.h"
#include "tests/support/isolated_machine.h"

namespace {

using ipc_test::Fork;
using ipc_test::Join;
using ipc_test::Signal;
using nlohmann::json;

class MessagingTest : public ipc_test::IsolatedTest {};

bool Elevated() { return platform::IsElevated(); }

ipc::PacketPtr Packet(int32_t from, int32_t to, int32_t msg_id, json data = nullptr) {
  return std::make_shared<ipc::IpcPacket>(from, to, msg_id, data, false);
}

TEST_F(MessagingTest, FiltersDropPacketsForOthersAndFromItself) {
  ipc::GetIpcContext().client_type = ipc::kInstaller;
  const uint64_t self = platform::CurrentProcessId();
  struct Case {
    int32_t to;
    std::optional<uint64_t> to_pid;
    std::optional<uint64_t> from_pid;
    std::optional<bool> handle_self;
    const char* reason;  // empty: accepted
  };
  const Case cases[] = {
      {ipc::kAppStore, 0, 1, false, "Target client not matched."},
      {ipc::kInstaller, std::nullopt, 1, false, "Target pid not matched."},
      {ipc::kInstaller, self + 1, 1, false, "Target pid not matched."},
      {ipc::kInstaller, self, 1, false, ""},
      {ipc::kInstaller, 0, self, false, "Skip self ipc message."},
      {ipc::kInstaller, 0, self, std::nullopt, "Skip self ipc message."},
      {ipc::kInstaller, 0, self, true, ""},
      {ipc::kInstaller, 0, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    ipc::IpcPacket p;
    p.to = c.to;
    p.to_process_id = c.to_pid;
    p.from_process_id = c.from_pid;
    p.handle_self_ipc = c.handle_self;
    std::string reason;
    EXPECT_EQ(ipc::Filtered(p, &reason), *c.reason != '\0') << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
  ipc::GetIpcContext().client_type = 0;
}

TEST_F(MessagingTest, RegistrationIsFirstComeAndLivenessOnlyForTestedTypes) {
  ipc::IpcMsgHandler handlers;
  EXPECT_TRUE(handlers.Register({50001, [](ipc::PacketPtr) { return true; }}));
  EXPECT_FALSE(handlers.Register({50001, [](ipc::PacketPtr) { return false; }}));
  ipc::IpcQueryResponser queries;
  EXPECT_TRUE(queries.Register({50001, [](const json&) { return json(); }}));
  EXPECT_FALSE(queries.Register({50001, [](const json&) { return json(1); }}));

  EXPECT_TRUE(ipc::IsClientAlive(ipc::kInstaller, true));  // never tested
  EXPECT_TRUE(ipc::IsClientAlive(ipc::kVizaraVev, false));
  EXPECT_FALSE(ipc::IsClientAlive(ipc::kAppStore, true));
  EXPECT_FALSE(ipc::IsClientAlive(ipc::kAiAssistant, false));
}

TEST_F(MessagingTest, SendRefusalsAndTheirStatistics) {
  auto& monitor = *ipc::GetIpcContext().quality_monitor;
  const auto before = monitor.send_stats();
  EXPECT_FALSE(ipc::Send(Packet(10008, 0, 1)));
  EXPECT_FALSE(ipc::Send(Packet(10008, 10007, 1)));
  EXPECT_FALSE(ipc::Send(Packet(10008, ipc::kAppStore, 10003)));  // no store runs
  EXPECT_EQ(monitor.send_stats().size(), before.size());

  // A channel nobody receives on: tried, refused, counted once.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ipc::Send(Packet(10008, ipc::kVizaraVev, 80001), true));
  testing::internal::GetCapturedStderr();
  const auto after = monitor.send_stats();
  const auto it = after.find(ipc::StatKey{10008, ipc::kVizaraVev, 80001});
  ASSERT_NE(it, after.end());
  EXPECT_EQ(it->second.total, before.count(it->first) ? before.at(it->first).total + 1 : 1u);
  EXPECT_EQ(it->second.success, 0u);
}

TEST_F(MessagingTest, PacketsReachHandlersInAnotherProcessAndAFailingHandlerHarmsNothing) {
  Signal ready, handled, finish;
  pid_t child = Fork([&] {
    auto& ctx = ipc::GetIpcContext();
    ctx.msg_handler->Register({ipc::kMsgAppEvent, [](ipc::PacketPtr) -> bool { throw std::runtime_error("boom"); }});
    ctx.msg_handler->Register({ipc::kMsgInstallCtrl, [&](ipc::PacketPtr p) {
                                 handled.Notify(p->data.value("code", 0) == 2 && p->from == ipc::kVizaraVev ? 'k' : 'x');
                                 return true;
                               }});
    ipc::Init(ipc::kInstaller);
    ready.Notify();
    finish.Wait(30000);
    ipc::Uninit();
    return 0;
  });
  ASSERT_EQ(ready.Wait(), '1');
  EXPECT_TRUE(ipc::Send(Packet(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgAppEvent), Elevated()));
  // Addressed to another process of the type: filtered out, no handler runs.
  auto elsewhere = Packet(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgInstallCtrl, json{{"code", 1}});
  elsewhere->to_process_id = static_cast<uint64_t>(child) + 100000;
  EXPECT_TRUE(ipc::Send(elsewhere, Elevated()));
  EXPECT_TRUE(ipc::Send(Packet(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgInstallCtrl, json{{"code", 2}}), Elevated()));
  EXPECT_EQ(handled.Wait(), 'k');
  EXPECT_EQ(handled.Wait(200), 0);
  finish.Notify();
  EXPECT_EQ(Join(child), 0);
}

TEST_F(MessagingTest, UninitWaitsForRunningHandlersAndStopsSending) {
  Signal ready, started, go;
  pid_t child = Fork([&] {
    std::atomic<bool> done{false};
    ipc::GetIpcContext().msg_handler->Register({ipc::kMsgInstallCtrl, [&](ipc::PacketPtr) {
                                                  started.Notify();
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                                  done = true;
                                                  return true;
                                                }});
    ipc::Init(ipc::kInstaller);
    ipc::Init(ipc::kAppStore);  // a second start changes nothing
    if (ipc::GetIpcContext().client_type != ipc::kInstaller) return 1;
    if (!platform::kobj::PresenceObject::Exists(ipc::MakeInitMutexName(ipc::kInstaller, Elevated()))) return 2;
    if (ipc::IsClientAlive(ipc::kAppStore, Elevated())) return 3;
    ready.Notify();
    if (go.Wait() != '1') return 4;
    ipc::Uninit();
    if (!done) return 5;
    if (platform::kobj::PresenceObject::Exists(ipc::MakeInitMutexName(ipc::kInstaller, Elevated()))) return 6;
    if (ipc::Send(Packet(ipc::kInstaller, ipc::kVizaraVev, 80001), true)) return 7;
    if (ipc::IpcQuerier::DoQuery(ipc::kInstaller, ipc::kQueryStopDownload, nullptr, 100, true).status !=
        ipc::kQueryStopping) {
      return 8;
    }
    return 0;
  });
  ASSERT_EQ(ready.Wait(), '1');
  ASSERT_TRUE(ipc::Send(Packet(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgInstallCtrl), Elevated()));
  ASSERT_EQ(started.Wait(), '1');
  go.Notify();
  EXPECT_EQ(Join(child), 0);
}

// A stop that comes over IPC: its handler wakes the main thread and ends (at once, or a
// moment later), the main thread shuts messaging down. Every thread messaging started is
// joined by then, the handler's own included: none is left to outlive the log.
TEST_F(MessagingTest, AfterUninitOnlyTheMainThreadIsLeftWhenAHandlerRanTheStop) {
  for (const int linger_ms : {0, 300}) {
    SCOPED_TRACE("the handler ends " + std::to_string(linger_ms) + " ms after the stop");
    Signal ready, result;
    ipc_test::Reaper reaper;
    const pid_t child = reaper.Add(Fork([&, linger_ms] {
      auto threads = [] {
        int n = 0;
        for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
        return n;
      };
      // A sanitizer may start a thread of its own with the first thread of the process.
      std::thread([] {}).join();
      const int before = threads();
      static std::mutex mu;
      static std::condition_variable cv;
      static bool stop = false;
      static int linger = 0;
      linger = linger_ms;
      ipc::GetIpcContext().msg_handler->Register({ipc::kMsgInstallCtrl, [](ipc::PacketPtr) {
                                                    {
                                                      std::lock_guard lock(mu);
                                                      stop = true;
                                                    }
                                                    cv.notify_all();
                                                    std::this_thread::sleep_for(std::chrono::milliseconds(linger));
                                                    return true;
                                                  }});
      ipc::Init(ipc::kInstaller);
      ready.Notify();
      {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(30), [] { return stop; })) return 2;
      }
      ipc::Uninit();
      const int after = threads();
      result.Notify(static_cast<char>('0' + std::min(after - before, 9)));
      return 0;
    }));
    ASSERT_EQ(ready.Wait(), '1');
    ASSERT_TRUE(ipc::Send(Packet(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgInstallCtrl, json{{"code", 2}}), Elevated()));
    const char left = result.Wait(30000);
    ASSERT_NE(left, 0) << "the child never shut down";
    EXPECT_EQ(left, '0') << (left - '0') << " thread(s) more than before Init are left after Uninit: the handler's "
                         << "thread outlives the shutdown";
    EXPECT_EQ(ipc_test::JoinWithin(child, 30000), 0);
    reaper.Forget(child);
  }
}

TEST_F(MessagingTest, UninitWithoutInitOnlyStopsAndKeepsTheStoredTotals) {
  pid_t child = Fork([] {
    ProductPaths::GetInstance().Init(L"UninitOnly");
    const std::wstring key = ProductPaths::GetInstance().product_key;
    const std::wstring stored = L"[[{\"from\":1,\"msg_id\":3,\"to\":2},{\"success\":1,\"total\":4}]]";
    if (!WriteRegistryString(Hive::kCurrentUser, key, L"ipc_send_analysis", stored)) return 1;
    ipc::Uninit();
    if (!ipc::GetIpcContext().stopping.load()) return 2;
    if (ReadRegistryString(Hive::kCurrentUser, key, L"ipc_send_analysis", L"") != stored) return 3;
    return 0;
  });
  EXPECT_EQ(Join(child), 0);
}

class QueryTest : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    responder_ = Fork([this] {
      auto& q = *ipc::GetIpcContext().query_responser;
      q.Register({ipc::kQueryStopDownload, [](const json& data) {
                    return json{{"stopped", data.get<QueryStopDownload>().channel_id.value_or(0)}};
                  }});
      q.Register({777, [](const json&) { return json(); }});
      q.Register({888, [](const json&) -> json { throw std::runtime_error("no answer"); }});
      ipc::Init(ipc::kInstallerDownloader);
      ready_.Notify();
      finish_.Wait(60000);
      ipc::Uninit();
      return 0;
    });
    ASSERT_EQ(ready_.Wait(), '1');
  }
  void TearDown() override {
    finish_.Notify();
    EXPECT_EQ(Join(responder_), 0);
  }

  Signal ready_, finish_;
  pid_t responder_ = 0;
};

TEST_F(QueryTest, EachStatusIsProduced) {
  auto r = ipc::IpcQuerier::DoQuery(ipc::kInstallerDownloader, ipc::kQueryStopDownload, json{{"channel_id", 7}},
                                    5000, Elevated());
  EXPECT_EQ(r.status, ipc::kQueryAnswered);
  EXPECT_EQ(r.reply, json({{"stopped", 7}}));

  r = ipc::IpcQuerier::DoQuery(ipc::kInstallerDownloader, static_cast<ipc::QueryId>(777), nullptr, 5000, Elevated());
  EXPECT_EQ(r.status, ipc::kQueryAnswered);
  EXPECT_TRUE(r.reply.is_null());

  // Nobody answers: no handler, or a handler that failed. The asker waits its own time-out,
  // not a whole slice of the reply wait (a second) past it.
  for (int id : {999, 888}) {
    const auto asked = std::chrono::steady_clock::now();
    r = ipc::IpcQuerier::DoQuery(ipc::kInstallerDownloader, static_cast<ipc::QueryId>(id), nullptr, 100, Elevated());
    EXPECT_EQ(r.status, ipc::kQueryTimedOut) << id;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1000)) << id;
  }

  // The AI assistant is tested for liveness and does not run.
  r = ipc::IpcQuerier::DoQuery(ipc::kAiAssistant, ipc::kQueryAiAssistant, nullptr, 2000);
  EXPECT_EQ(r.status, ipc::kQuerySendFailed);
  EXPECT_FALSE((ipc::IpcQuerier::Query<json, json>(ipc::kAiAssistant, ipc::kQueryAiAssistant, nullptr, 2000).get()));
}

TEST_F(QueryTest, ConcurrentQueriesGetTheirOwnReplies) {
  std::vector<std::future<std::optional<json>>> futures;
  for (uint64_t i = 1; i <= 12; ++i) {
    futures.push_back(ipc::IpcQuerier::Query<json, QueryStopDownload>(
        ipc::kInstallerDownloader, ipc::kQueryStopDownload, QueryStopDownload{i * 11}, 5000, Elevated()));
  }
  for (uint64_t i = 1; i <= 12; ++i) {
    auto reply = futures[i - 1].get();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(*reply, json({{"stopped", i * 11}}));
  }
}

// Shutdown goes on to tear down what handlers may hold (their packets, the objects their
// functions captured): a handler counts as running until those are released.
TEST(HandlerThreadsTest, WaitAllReturnsOnlyOnceAHandlersCapturesAreReleased) {
  struct Held {
    explicit Held(std::shared_ptr<std::atomic<bool>> flag) : released(std::move(flag)) {}
    std::shared_ptr<std::atomic<bool>> released;
    ~Held() {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a release that takes a while
      released->store(true);
    }
  };
  ipc::HandlerThreads threads;
  for (int round = 0; round < 3; ++round) {
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<Held>(released);
    ASSERT_TRUE(threads.Start([held] {}));
    held.reset();
    threads.WaitAll();
    EXPECT_TRUE(released->load()) << round;
    EXPECT_EQ(threads.running(), 0);
  }
}

TEST(HandlerThreadsTest, HandlersPastTheThreadLimitWaitTheirTurnAndOnlyAFullQueueDrops) {
  ipc::HandlerThreads threads;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> ran{0};
  const int accepted = ipc::HandlerThreads::kMaxThreads + static_cast<int>(ipc::HandlerThreads::kMaxQueued);
  for (int i = 0; i < accepted; ++i) {
    ASSERT_TRUE(threads.Start([open, &ran] {
      open.wait();
      ++ran;
    })) << i;
  }
  EXPECT_FALSE(threads.Start([&ran] { ++ran; }));
  EXPECT_EQ(threads.dropped(), 1u);
  EXPECT_FALSE(threads.WaitFor(std::chrono::milliseconds(0)));
  gate.set_value();
  threads.WaitAll();
  EXPECT_EQ(ran.load(), accepted);
  EXPECT_EQ(threads.running(), 0);
}

// With every handler thread busy and the queue full, a caller that may wait is held until a
// handler ends, and its work then runs.
TEST(HandlerThreadsTest, WithEveryThreadBusyAndTheQueueFullTheNextWaitsAndRuns) {
  ipc::HandlerThreads threads;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> ran{0};
  const int accepted = ipc::HandlerThreads::kMaxThreads + static_cast<int>(ipc::HandlerThreads::kMaxQueued);
  for (int i = 0; i < accepted; ++i) {
    ASSERT_TRUE(threads.Start([open, &ran] {
      open.wait();
      ++ran;
    })) << i;
  }
  std::atomic<int> asked{0};
  auto next = std::async(std::launch::async, [&] {
    return threads.Start([&ran] { ran += 1000; }, [&asked] {
      ++asked;
      return false;
    });
  });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "refused or run at once";
  EXPECT_GT(asked.load(), 1) << "the wait did not look at its stop in slices";
  gate.set_value();
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "still waiting with room made";
  EXPECT_TRUE(next.get());
  EXPECT_TRUE(threads.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(ran.load(), accepted + 1000);
  EXPECT_EQ(threads.dropped(), 0u);
}

TEST_F(MessagingTest, UninitDoesNotWaitForEverForAHandlerThatNeverEnds) {
  Signal ready, started, go;
  pid_t child = Fork([&] {
    ipc::GetIpcContext().msg_handler->Register({ipc::kMsgInstallCtrl, [&](ipc::PacketPtr) {
                                                  started.Notify();
                                                  // Waits for something only the shut-down caller would do.
                                                  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
                                                  return true;
                                                }});
    ipc::Init(ipc::kInstaller);
    ready.Notify();
    if (go.Wait() != '1') return 1;
    ipc::Uninit();
    return ipc::GetIpcContext().handler_threads.running() == 1 ? 0 : 2;
  });
  ASSERT_EQ(ready.Wait(), '1');
  ASSERT_TRUE(ipc::Send(Packet(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgInstallCtrl), Elevated()));
  ASSERT_EQ(started.Wait(), '1');
  go.Notify();
  EXPECT_EQ(ipc_test::JoinWithin(child, 30000), 0);
}

// Names of this test's namespace in the host's object directory that contain `part`.
int NamesContaining(const std::string& part) {
  const std::string probe = platform::kobj::HostName('m', "Global\\probe").substr(1);
  const std::string tag = probe.substr(0, probe.find("-G-") + 1);
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(tag, 0) == 0 && name.find(part) != std::string::npos) ++n;
  }
  return n;
}

TEST_F(MessagingTest, AQueryLeavesNoNamesOfItsReplyChannelEvenWhenTheAnswererKeepsItOpen) {
  Signal ready, finish;
  // An answerer that replies and then keeps the reply channel open.
  pid_t answerer = Fork([&] {
    ipc::shm::channel_info rx(ipc::GetClientName(ipc::kInstallerDownloader), Elevated());
    if (!rx.connect(true)) return 1;
    ready.Notify();
    auto b = rx.recv(10000);
    if (b.empty()) return 2;
    const auto packet = ipc::FromWire(b.data(), b.size());
    if (!packet.response_channel) return 3;
    ipc::shm::channel_info reply(*packet.response_channel, packet.uac.value_or(true));
    if (!reply.send("42", 3, 0)) return 4;
    finish.Wait(30000);
    return 0;
  });
  ASSERT_EQ(ready.Wait(), '1');
  auto r = ipc::IpcQuerier::DoQuery(ipc::kInstallerDownloader, static_cast<ipc::QueryId>(777), nullptr, 5000, Elevated());
  EXPECT_EQ(r.status, ipc::kQueryAnswered);
  EXPECT_EQ(r.reply, json(42));
  EXPECT_EQ(NamesContaining("CONN__ipc_test-"), 0);
  finish.Notify();
  EXPECT_EQ(Join(answerer), 0);
}

TEST_F(MessagingTest, APacketThatCannotBeWrittenIsRefusedWithoutThrowing) {
  auto packet = Packet(ipc::kInstaller, ipc::kVizaraVev, 80002, json{{"text", std::string("\xFF\xFE broken")}});
  bool sent = true;
  EXPECT_NO_THROW(sent = ipc::Send(packet, true));
  EXPECT_FALSE(sent);
}

TEST(ResponseChannelNameTest, OnlyAPrivateReplyChannelIsAcceptedFromAPeer) {
  const std::string guid = "0123ABCD-4567-89EF-0123-456789ABCDEF";
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"setup.exe-" + guid, true},
      {"ipc_test-" + guid, true},
      {"Installer", false},
      {"InstallerDownloader", false},
      {guid, false},
      {"-" + guid, false},
      {"setup.exe-0123abcd-4567-89ef-0123-456789abcdef", false},
      {"setup.exe_" + guid, false},
      {"a\\b-" + guid, false},
      {"a/b-" + guid, false},
      {std::string(300, 'x') + "-" + guid, false},
      {"setup.exe-" + guid + "x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ipc::IsResponseChannelName(c.name), c.ok) << c.name;
}

TEST_F(QueryTest, AQueryWithoutUacIsAnsweredInTheGlobalNamespace) {
  // A peer that does not say whether it is elevated counts as elevated: the reply goes to
  // the Global channel.
  const std::string reply_channel = ipc::MakeResponseChannelName();
  ipc::shm::channel_info reply(reply_channel, true);
  ASSERT_TRUE(reply.connect(true));
  auto packet = Packet(0, ipc::kInstallerDownloader, ipc::kMsgQuery,
                       json{{"query_id", static_cast<int>(ipc::kQueryStopDownload)}, {"data", {{"channel_id", 5}}}});
  packet->response_channel = reply_channel;
  packet->uac.reset();
  ASSERT_TRUE(ipc::Send(packet, Elevated()));
  auto b = reply.recv(10000);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(json::parse(ipc::TextOf(b.data(), b.size())), json({{"stopped", 5}}));
  ipc::shm::remove_channel_names(reply_channel, true);
}

TEST_F(MessagingTest, SendKeepsItsChannelAndFollowsAReceiverWhoseChannelWasMadeAnew) {
  const std::string name = ipc::GetClientName(ipc::kVizaraVev);
  auto text_of = [](const ipc::shm::recv_buffer& b) { return ipc::FromWire(b.data(), b.size()).msg_id; };
  {
    ipc::shm::channel_info rx(name, true);
    ASSERT_TRUE(rx.connect(true));
    for (int id : {80001, 80002, 80003}) {
      ASSERT_TRUE(ipc::Send(Packet(ipc::kInstaller, ipc::kVizaraVev, id), true));
      auto b = rx.recv(5000);
      ASSERT_FALSE(b.empty());
      EXPECT_EQ(text_of(b), id);
    }
  }
  // The receiver went away and its channel's names with it; a new receiver makes new objects
  // under the same names while the sender still holds the old ones.
  ipc::shm::remove_channel_names(name, true);
  ipc::shm::channel_info fresh(name, true);
  ASSERT_TRUE(fresh.connect(true));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ipc::Send(Packet(ipc::kInstaller, ipc::kVizaraVev, 80004), true));
  testing::internal::GetCapturedStderr();
  auto b = fresh.recv(5000);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(text_of(b), 80004);
}

}  // namespace

namespace {

TEST_F(MessagingTest, HandlersOfOneIdRunOneAtATimeInArrivalOrderAndMayUnregisterThemselves) {
  Signal ready, done, finish;
  constexpr int kPackets = 60;
  pid_t child = Fork([&] {
    static std::mutex mu;  // handler threads may still be leaving when this returns
    static std::vector<int> order;
    static std::atomic<int> inside{0}, most{0};
    auto& handlers = *ipc::GetIpcContext().msg_handler;
    handlers.Register({ipc::kMsgAppEvent, [&](ipc::PacketPtr p) {
                         const int i = p->data.value("i", -1);
                         const int now = ++inside;
                         most = std::max(most.load(), now);
                         std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
                         std::lock_guard lock(mu);
                         order.push_back(i);
                         --inside;
                         if (i == kPackets - 1) {
                           bool in_order = order.size() == kPackets;
                           for (int k = 0; in_order && k < kPackets; ++k) in_order = order[k] == k;
                           done.Notify(in_order && most == 1 ? 'o' : 'x');
                         }
                         return true;
                       }});
    // The handler removes itself: the call must not wait for the handler that makes it.
    handlers.Register({ipc::kMsgInstallCtrl, [&](ipc::PacketPtr) {
                         done.Notify(ipc::GetIpcContext().msg_handler->Unregister(ipc::kMsgInstallCtrl) ? 'u' : 'y');
                         return true;
                       }});
    ipc::Init(ipc::kInstaller);
    ready.Notify();
    finish.Wait(30000);
    return 0;
  });
  ASSERT_EQ(ready.Wait(), '1');
  for (int i = 0; i < kPackets; ++i)
    ASSERT_TRUE(ipc::Send(Packet(ipc::kAppStore, ipc::kInstaller, ipc::kMsgAppEvent, json{{"i", i}}), Elevated()));
  ASSERT_TRUE(ipc::Send(Packet(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgInstallCtrl, json{{"code", 1}}), Elevated()));
  std::string seen;
  for (int i = 0; i < 2; ++i) seen.push_back(done.Wait());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, "ou");
  // A second command finds no handler.
  ASSERT_TRUE(ipc::Send(Packet(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgInstallCtrl, json{{"code", 1}}), Elevated()));
  EXPECT_EQ(done.Wait(500), 0);
  finish.Notify();
  EXPECT_EQ(Join(child), 0);
}

}  // namespace

namespace {

// A peer whose handler holds each packet 2 s, so its handler's queue and the ring fill up
// and stay full: posting to it never waits, packet after packet. At shutdown the peer takes
// nothing from the ring while the queue waits to go out, so it is forced out as a dead one;
// it joins again each time its handler makes room (every 2 s) and takes some more. Shutdown
// keeps its bound, and what it gives up is counted in one line at most.
TEST_F(MessagingTest, PostingToASlowPeerNeverWaitsAndShutdownKeepsItsBound) {
  Signal ready, finish;
  const pid_t receiver = Fork([&] {
    ipc::GetIpcContext().msg_handler->Register({ipc::kMsgAppEvent, [](ipc::PacketPtr) {
                                                  std::this_thread::sleep_for(std::chrono::seconds(2));
                                                  return true;
                                                }});
    ipc::Init(ipc::kInstaller);
    ready.Notify();
    finish.Wait(120000);
    return 0;
  });
  ASSERT_EQ(ready.Wait(), '1');
  testing_support::MachineFolder logs("post_logs");
  Signal posted;
  const pid_t poster = Fork([&] {
    Logger::GetInstance().OpenIn(logs.windows(), "ipc", std::ios::trunc);
    auto settled = [] {
      uint64_t n = 0;
      for (const auto& [key, stat] : ipc::GetIpcContext().quality_monitor->send_stats()) n += stat.total;
      return n;
    };
    // More than the peer's queue (1,024) and the ring (256) hold together. A poster that
    // outruns its own queue loses its oldest packets by design; under a thread sanitizer this
    // one could, so it keeps within the queue while the peer still takes packets.
    int queued = 0;
    for (int i = 0; i < 1500; ++i) {
      for (int wait = 0; wait < 3000 && i - static_cast<int>(settled()) >= 512; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      queued += ipc::Post(Packet(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgAppEvent, json{{"i", i}}), Elevated());
    }
    posted.Notify(queued == 1500 ? 'p' : 'x');
    // Shutdown comes once the peer holds the sends back: until then the queue moves, and on
    // a slow machine it may still be moving when the bound runs out.
    uint64_t seen = settled();
    for (int still = 0, i = 0; still < 15 && i < 600; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const uint64_t now = settled();
      still = now == seen ? still + 1 : 0;
      seen = now;
    }
    ipc::Uninit();
    Logger::GetInstance().Close();
    return 0;
  });
  // Sent one by one, the packets past what the peer holds would take 2 s each: minutes.
  EXPECT_EQ(posted.Wait(30000), 'p') << "posting waited for the peer, or was refused";
  EXPECT_EQ(ipc_test::JoinWithin(poster, 30000), 0) << "shutdown waited for the peer";
  const std::string log = testing_support::ReadFile(logs.path() / "ipc.log");
  const std::string line = " message(s) to " + ipc::GetClientName(ipc::kInstaller) + " not sent by shutdown, dropped";
  const size_t at = log.find(line);
  if (at != std::string::npos) EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
  EXPECT_NE(log.find(" log end"), std::string::npos) << log;
  EXPECT_EQ(log.find("dropped, its queue was full"), std::string::npos) << log;
  finish.Notify();
  EXPECT_EQ(ipc_test::JoinWithin(receiver, 30000), 0);
}

}  // namespace
