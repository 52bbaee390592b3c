// Packets that reach a process before it has registered the handler of their id: the
// receive loop runs from start-up, the handlers come later, and a peer told "sent" takes its
// packet as delivered. Between real processes over the shared-memory channels.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "ipc/ipc.h"
#include "ipc/shm_channel.h"
#include "platform/process.h"
#include "tests/ipc/test_util.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"

namespace {

using ipc_test::Fork;
using ipc_test::Signal;
using nlohmann::json;

class EarlyPacketsTest : public ipc_test::IsolatedTest {};

bool Elevated() { return platform::IsElevated(); }

ipc::PacketPtr Packet(int32_t msg_id, json data) {
  return std::make_shared<ipc::IpcPacket>(ipc::kVizaraVev, ipc::kInstaller, msg_id, std::move(data), false);
}

// The packets' "i" in the order a handler took them, shared with the test's other threads.
class Seen {
 public:
  void Add(int i) {
    {
      std::lock_guard lock(mu_);
      order_.push_back(i);
    }
    cv_.notify_all();
  }
  // Waits (bounded) until `i` was seen; the order so far.
  std::vector<int> Until(int i, int timeout_ms = 10000) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                 [&] { return std::find(order_.begin(), order_.end(), i) != order_.end(); });
    return order_;
  }
  std::vector<int> Now() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> order_;
};

std::string Join(const std::vector<int>& v) {
  std::string out;
  for (int i : v) out += (out.empty() ? "" : " ") + std::to_string(i);
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A handler that adds each packet's "i" to `seen`.
ipc::HandlerEntry Recorder(int32_t id, Seen* seen) {
  return {id, [seen](ipc::PacketPtr p) {
            seen->Add(p->data.value("i", -1));
            return true;
          }};
}

// The receiving process sends itself nothing: a marker of an id it handles from the start
// tells it that everything the peer sent before has been through dispatch.
constexpr int32_t kMarker = ipc::kMsgAppEvent;
constexpr int32_t kLate = ipc::kMsgInstallCtrl;

TEST_F(EarlyPacketsTest, PacketsBeforeTheFirstHandlerAreHandedToItOnceInOrderBeforeLaterOnes) {
  testing_support::MachineFolder logs("early_logs");
  Signal ready, step, reply;
  ipc_test::Reaper reaper;
  const pid_t child = reaper.Add(Fork([&] {
    Logger::GetInstance().OpenIn(logs.windows(), "ipc", std::ios::trunc);
    static Seen markers, late, again;
    auto& handlers = *ipc::GetIpcContext().msg_handler;
    handlers.Register(Recorder(kMarker, &markers));
    ipc::Init(ipc::kInstaller);
    ready.Notify();
    // Five packets (and two that are not the handler's) went through dispatch before it.
    if (markers.Until(1).empty()) return 1;
    handlers.Register(Recorder(kLate, &late));
    step.Notify('r');
    const std::vector<int> first = late.Until(7);
    LOG_WRITE("test: handled {}", Join(first));
    // Once the id has had a handler, a packet that finds none is dropped, not kept for the
    // next one.
    if (!handlers.Unregister(kLate)) return 2;
    step.Notify('u');
    if (markers.Until(2).empty()) return 3;
    handlers.Register(Recorder(kLate, &again));
    step.Notify('r');
    const std::vector<int> second = again.Until(9);
    LOG_WRITE("test: handled again {}", Join(second));
    reply.Notify('d');
    ipc::Uninit();
    Logger::GetInstance().Close();
    return 0;
  }));
  ASSERT_EQ(ready.Wait(), '1');
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ipc::Send(Packet(kLate, json{{"i", i}}), Elevated()));
  // For another process of the type: filtered, so never kept.
  auto elsewhere = Packet(kLate, json{{"i", 100}});
  elsewhere->to_process_id = static_cast<uint64_t>(child) + 100000;
  ASSERT_TRUE(ipc::Send(elsewhere, Elevated()));
  // A query carried by the same id goes to the responder, which has no handler for it.
  auto query = Packet(kLate, json{{"query_id", 4242}, {"data", nullptr}});
  query->response_channel = ipc::MakeResponseChannelName();
  ASSERT_TRUE(ipc::Send(query, Elevated()));
  ASSERT_TRUE(ipc::Send(Packet(kMarker, json{{"i", 1}}), Elevated()));
  ASSERT_EQ(step.Wait(), 'r');
  for (int i = 5; i < 8; ++i) ASSERT_TRUE(ipc::Send(Packet(kLate, json{{"i", i}}), Elevated()));
  ASSERT_EQ(step.Wait(), 'u');
  ASSERT_TRUE(ipc::Send(Packet(kLate, json{{"i", 8}}), Elevated()));
  ASSERT_TRUE(ipc::Send(Packet(kMarker, json{{"i", 2}}), Elevated()));
  ASSERT_EQ(step.Wait(), 'r');
  ASSERT_TRUE(ipc::Send(Packet(kLate, json{{"i", 9}}), Elevated()));
  EXPECT_EQ(reply.Wait(20000), 'd');
  EXPECT_EQ(ipc_test::JoinWithin(child, 30000), 0);
  reaper.Forget(child);
  const std::string log = testing_support::ReadFile(logs.path() / "ipc.log");
  EXPECT_NE(log.find("test: handled 0 1 2 3 4 5 6 7\n"), std::string::npos) << log;
  EXPECT_NE(log.find("test: handled again 9\n"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "ipc: 5 message(s) 50002 that came before its handler handed to it\n"), 1u) << log;
  EXPECT_EQ(Count(log, "never handled"), 0u) << log;
}

struct BoundCase {
  const char* name;
  std::vector<std::pair<int32_t, size_t>> before;  // id and size of its "pad" text, in order
  bool registers;                                  // the late handler comes at all
  const char* handled;                             // what it took, the closing 999 included
  std::vector<std::string> lines;                  // each in the log exactly once
  bool gives_up;                                   // the first packet given up is logged
  bool expected = false;                           // the late id is named before messaging starts
};

std::vector<std::pair<int32_t, size_t>> Times(int n, int32_t id, size_t pad = 0) {
  return std::vector<std::pair<int32_t, size_t>>(static_cast<size_t>(n), {id, pad});
}

std::vector<std::pair<int32_t, size_t>> OneOfEach(int32_t first, int n) {
  std::vector<std::pair<int32_t, size_t>> out;
  for (int k = 0; k < n; ++k) out.push_back({first + k, 0});
  return out;
}

std::vector<std::pair<int32_t, size_t>> EachOf(int32_t first, int ids, int n, size_t pad) {
  std::vector<std::pair<int32_t, size_t>> out;
  for (int k = 0; k < ids; ++k)
    for (int m = 0; m < n; ++m) out.push_back({first + k, pad});
  return out;
}

std::vector<std::pair<int32_t, size_t>> Then(std::vector<std::pair<int32_t, size_t>> a,
                                            const std::vector<std::pair<int32_t, size_t>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case in a process of its own, one after the other on the test's channel.
TEST_F(EarlyPacketsTest, PastTheBoundPacketsAreCountedAndWhatIsNeverHandedIsLoggedAtShutdown) {
  const BoundCase cases[] = {
      {"past eight of one id", Times(11, kLate), true, "0 1 2 3 4 5 6 7 999",
       {"ipc: 8 message(s) 50002 that came before its handler handed to it, 3 more given up past the bound"}, true},
      // Of 60 KiB each (one chunk of the channel each): 17 fit in the bytes kept in all.
      {"past the bytes", Then(Then(Times(8, 80001, 60 << 10), Times(8, 80002, 60 << 10)), Times(3, kLate, 60 << 10)),
       true, "16 999",
       {"ipc: 1 message(s) 50002 that came before its handler handed to it, 2 more given up past the bound",
        "ipc: 16 message(s) that came before their handler never handled: 80001 (8), 80002 (8)"},
       true},
      // Eight other ids first: the late handler's id finds no room among the ids.
      {"past the ids", Then(OneOfEach(80001, 8), Times(2, kLate)), true, "999",
       {"ipc: 8 message(s) that came before their handler never handled: 80001 (1), 80002 (1), 80003 (1), "
        "80004 (1), 80005 (1), 80006 (1), 80007 (1), 80008 (1), 2 more given up past the bound"},
       true},
      {"never registered", Then(Times(3, kLate), Times(1, 80001)), false, "",
       {"ipc: 4 message(s) that came before their handler never handled: 50002 (3), 80001 (1)"}, false},
      {"handed, and another never registered", Then(Times(2, 80002), Times(2, kLate)), true, "2 3 999",
       {"ipc: 2 message(s) 50002 that came before its handler handed to it",
        "ipc: 2 message(s) that came before their handler never handled: 80002 (2)"},
       false},
      // A peer that sends eight ids nobody handles first: the id the process named keeps its
      // place (the stop its sender was told "sent" is handed over) ...
      {"eight unknown ids, then a named one", Then(OneOfEach(80001, 8), Times(2, kLate)), true, "8 9 999",
       {"ipc: 2 message(s) 50002 that came before its handler handed to it",
        "ipc: 8 message(s) that came before their handler never handled: 80001 (1), 80002 (1), 80003 (1), "
        "80004 (1), 80005 (1), 80006 (1), 80007 (1), 80008 (1)"},
       false, true},
      // ... and its bytes: the unknown ids fill theirs (17 of 24 packets of 60 KiB).
      {"unknown ids past the bytes, then a named one", Then(EachOf(80001, 8, 3, 60 << 10), Times(3, kLate, 60 << 10)),
       true, "24 25 26 999",
       {"ipc: 3 message(s) 50002 that came before its handler handed to it",
        "ipc: 17 message(s) that came before their handler never handled: 80001 (3), 80002 (3), 80003 (3), "
        "80004 (3), 80005 (3), 80006 (2), 7 more given up past the bound"},
       true, true},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::MachineFolder logs("bound_logs");
    std::filesystem::remove(logs.path() / "ipc.log");
    Signal ready, step;
    ipc_test::Reaper reaper;
    const pid_t child = reaper.Add(Fork([&] {
      Logger::GetInstance().OpenIn(logs.windows(), "ipc", std::ios::trunc);
      static Seen markers, late;
      auto& handlers = *ipc::GetIpcContext().msg_handler;
      handlers.Register(Recorder(kMarker, &markers));
      if (c.expected) handlers.Expect({kLate});
      ipc::Init(ipc::kInstaller);
      ready.Notify();
      if (markers.Until(1).empty()) return 1;
      if (c.registers) {
        handlers.Register(Recorder(kLate, &late));
        step.Notify('r');
        LOG_WRITE("test: handled {}", Join(late.Until(999)));
      }
      ipc::Uninit();
      Logger::GetInstance().Close();
      return 0;
    }));
    ASSERT_EQ(ready.Wait(), '1');
    int i = 0;
    for (const auto& [id, pad] : c.before) {
      ASSERT_TRUE(ipc::Send(Packet(id, json{{"i", i}, {"pad", std::string(pad, 'p')}}), Elevated())) << i;
      ++i;
    }
    ASSERT_TRUE(ipc::Send(Packet(kMarker, json{{"i", 1}}), Elevated()));
    if (c.registers) {
      ASSERT_EQ(step.Wait(), 'r');
      ASSERT_TRUE(ipc::Send(Packet(kLate, json{{"i", 999}}), Elevated()));
    }
    EXPECT_EQ(ipc_test::JoinWithin(child, 30000), 0);
    reaper.Forget(child);
    const std::string log = testing_support::ReadFile(logs.path() / "ipc.log");
    if (c.registers) {
      EXPECT_NE(log.find(std::string("test: handled ") + c.handled + "\n"), std::string::npos) << log;
    }
    for (const std::string& line : c.lines) EXPECT_EQ(Count(log, line + "\n"), 1u) << line << "\n" << log;
    EXPECT_EQ(Count(log, "came before its handler, past what is kept for handlers to come: given up"),
              c.gives_up ? 1u : 0u)
        << log;
    // At most one line at shutdown, whatever was left.
    EXPECT_LE(Count(log, "never handled"), 1u) << log;
  }
}

// A slow handler (100 ms a packet) takes eight kept packets while eight more arrive during
// that hand-over: the lane's one drain runs them all, never two at once, in their order.
TEST_F(EarlyPacketsTest, PacketsArrivingWhileTheKeptOnesAreHandedWaitTheirTurn) {
  constexpr int kKept = static_cast<int>(ipc::IpcMsgHandler::kMaxKeptPerId);
  constexpr int kAll = 2 * kKept;
  Signal ready, step, result;
  ipc_test::Reaper reaper;
  const pid_t child = reaper.Add(Fork([&] {
    static Seen markers, late;
    static std::atomic<int> inside{0}, most{0};
    auto& handlers = *ipc::GetIpcContext().msg_handler;
    handlers.Register(Recorder(kMarker, &markers));
    ipc::Init(ipc::kInstaller);
    ready.Notify();
    if (markers.Until(1).empty()) return 1;
    handlers.Register({kLate, [](ipc::PacketPtr p) {
                         const int now = ++inside;
                         int was = most.load();
                         while (now > was && !most.compare_exchange_weak(was, now)) {
                         }
                         std::this_thread::sleep_for(std::chrono::milliseconds(100));
                         --inside;
                         late.Add(p->data.value("i", -1));
                         return true;
                       }});
    step.Notify('r');
    const std::vector<int> order = late.Until(kAll - 1, 30000);
    bool in_order = order.size() == static_cast<size_t>(kAll);
    for (int k = 0; in_order && k < kAll; ++k) in_order = order[k] == k;
    if (!in_order) std::fprintf(stderr, "handled: %s\n", Join(order).c_str());
    if (most.load() != 1) std::fprintf(stderr, "at most %d at once\n", most.load());
    result.Notify(in_order && most.load() == 1 ? 'o' : 'x');
    ipc::Uninit();
    return 0;
  }));
  ASSERT_EQ(ready.Wait(), '1');
  for (int i = 0; i < kKept; ++i) ASSERT_TRUE(ipc::Send(Packet(kLate, json{{"i", i}}), Elevated()));
  ASSERT_TRUE(ipc::Send(Packet(kMarker, json{{"i", 1}}), Elevated()));
  ASSERT_EQ(step.Wait(), 'r');
  // The handler holds the first kept packet for 100 ms: these come while the rest wait.
  for (int i = kKept; i < kAll; ++i) ASSERT_TRUE(ipc::Send(Packet(kLate, json{{"i", i}}), Elevated()));
  EXPECT_EQ(result.Wait(40000), 'o');
  EXPECT_EQ(ipc_test::JoinWithin(child, 30000), 0);
  reaper.Forget(child);
}

// What a hand-over took out of the kept ones is free again: its id's place and its bytes go
// to an id that comes after it. So is the place of an id whose first packet did not fit.
TEST_F(EarlyPacketsTest, APlaceAndBytesFreedByAHandOverOrNeverFilledTakeLaterPackets) {
  constexpr size_t kChunk = 60 << 10;
  testing_support::MachineFolder logs("budget_logs");
  std::filesystem::remove(logs.path() / "ipc.log");
  Signal ready, step;
  ipc_test::Reaper reaper;
  const pid_t child = reaper.Add(Fork([&] {
    Logger::GetInstance().OpenIn(logs.windows(), "ipc", std::ios::trunc);
    static Seen markers, late, small, after;
    auto& handlers = *ipc::GetIpcContext().msg_handler;
    handlers.Register(Recorder(kMarker, &markers));
    ipc::Init(ipc::kInstaller);
    ready.Notify();
    if (markers.Until(1).empty()) return 1;
    handlers.Register(Recorder(kLate, &late));
    if (late.Until(7).size() != 8) return 2;
    step.Notify('r');
    if (markers.Until(2).empty()) return 3;
    handlers.Register(Recorder(80013, &small));
    handlers.Register(Recorder(80014, &after));
    LOG_WRITE("test: 80013 took {}", Join(small.Until(300)));
    LOG_WRITE("test: 80014 took {}", Join(after.Until(207)));
    ipc::Uninit();
    Logger::GetInstance().Close();
    return 0;
  }));
  ASSERT_EQ(ready.Wait(), '1');
  auto send = [](int32_t id, int i, size_t pad) {
    return ipc::Send(Packet(id, json{{"i", i}, {"pad", std::string(pad, 'p')}}), Elevated());
  };
  // Seventeen packets of 60 KiB fill the bytes kept in all: eight of 80001, eight of the
  // late id, one of 80002.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(send(80001, i, kChunk));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(send(kLate, i, kChunk));
  ASSERT_TRUE(send(80002, 0, kChunk));
  // Six ids whose first packet finds no bytes left: given up, and no place taken.
  for (int32_t id = 80003; id <= 80008; ++id) ASSERT_TRUE(send(id, 0, kChunk));
  // So five small ones still find places: eight ids in all.
  for (int32_t id = 80009; id <= 80013; ++id) ASSERT_TRUE(send(id, 300, 0));
  ASSERT_TRUE(send(kMarker, 1, 0));
  ASSERT_EQ(step.Wait(), 'r');
  // The late id's place and bytes, given back by its hand-over, take eight more of 60 KiB.
  for (int i = 200; i < 208; ++i) ASSERT_TRUE(send(80014, i, kChunk));
  ASSERT_TRUE(send(kMarker, 2, 0));
  EXPECT_EQ(ipc_test::JoinWithin(child, 30000), 0);
  reaper.Forget(child);
  const std::string log = testing_support::ReadFile(logs.path() / "ipc.log");
  EXPECT_EQ(Count(log, "ipc: 8 message(s) 50002 that came before its handler handed to it\n"), 1u) << log;
  EXPECT_EQ(Count(log, "test: 80013 took 300\n"), 1u) << log;
  EXPECT_EQ(Count(log, "test: 80014 took 200 201 202 203 204 205 206 207\n"), 1u) << log;
  EXPECT_EQ(Count(log, "ipc: 8 message(s) 80014 that came before its handler handed to it\n"), 1u) << log;
  EXPECT_EQ(Count(log,
                  "ipc: 13 message(s) that came before their handler never handled: 80001 (8), 80002 (1), "
                  "80009 (1), 80010 (1), 80011 (1), 80012 (1), 6 more given up past the bound\n"),
            1u)
      << log;
}

// The handler registers while the peer's packets of its id arrive: each packet is handed
// once, in order. Those that came before it are kept up to the bound, so what the handler
// takes is the first packets up to the bound, then every packet from the registration on.
TEST_F(EarlyPacketsTest, ARegistrationRacingArrivalsLosesNothingAfterItAndKeepsTheOrder) {
  constexpr int kRounds = 150;
  constexpr int kBurst = 24;
  Signal go, registered, result;
  ipc_test::Reaper reaper;
  Signal ready;
  const pid_t child = reaper.Add(Fork([&] {
    ipc::Init(ipc::kInstaller);
    ready.Notify();
    std::mt19937 random(static_cast<unsigned>(platform::CurrentProcessId()));
    for (int round = 0; round < kRounds; ++round) {
      if (go.Wait() != 'g') return 1;
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
      auto* seen = new Seen;  // a handler thread may still hold it when the round ends
      ipc::GetIpcContext().msg_handler->Register(Recorder(81000 + round, seen));
      registered.Notify();
      const std::vector<int> order = seen->Until(kBurst);
      // The kept ones: 0, 1, ... up to the bound; then, without a gap, every one to the end.
      size_t kept = 0;
      while (kept < order.size() && order[kept] == static_cast<int>(kept)) ++kept;
      bool sound = !order.empty() && order.back() == kBurst;
      const int from = kept < order.size() ? order[kept] : kBurst + 1;
      for (size_t k = kept; sound && k < order.size(); ++k) sound = order[k] == from + static_cast<int>(k - kept);
      if (sound && kept < order.size()) sound = kept == std::min<size_t>(from, ipc::IpcMsgHandler::kMaxKeptPerId);
      if (!sound) std::fprintf(stderr, "round %d took: %s\n", round, Join(order).c_str());
      result.Notify(sound ? 'o' : 'x');
    }
    ipc::Uninit();
    return 0;
  }));
  ASSERT_EQ(ready.Wait(), '1');
  for (int round = 0; round < kRounds; ++round) {
    go.Notify('g');
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(ipc::Send(Packet(81000 + round, json{{"i", i}}), Elevated()));
    ASSERT_EQ(registered.Wait(), '1') << round;
    ASSERT_TRUE(ipc::Send(Packet(81000 + round, json{{"i", kBurst}}), Elevated()));
    ASSERT_EQ(result.Wait(20000), 'o') << "round " << round;
  }
  EXPECT_EQ(ipc_test::JoinWithin(child, 30000), 0);
  reaper.Forget(child);
}

}  // namespace

namespace {

// A sender that tries until a receiver is there: the first message the channel accepts, the
// moment the receiver joins, is the receiver's. Its joining must not leave a moment in which
// senders count it in and it reads past their messages.
TEST_F(EarlyPacketsTest, TheFirstMessageAcceptedAsAReceiverJoinsIsReceived) {
  constexpr int kRounds = 60;
  const std::string name = ipc::GetClientName(ipc::kInstaller);
  ipc::shm::channel_info tx(name, Elevated());
  ASSERT_TRUE(tx.connect(false));
  testing::internal::CaptureStderr();  // every refused try says so
  int lost = 0;
  for (int round = 0; round < kRounds && lost < 3; ++round) {
    Signal result;
    ipc_test::Reaper reaper;
    const pid_t child = reaper.Add(Fork([&, round] {
      std::this_thread::sleep_for(std::chrono::microseconds((round * 337) % 3000));
      ipc::shm::channel_info rx(name, Elevated());
      if (!rx.connect(true)) return 1;
      // The message is in the ring before the sender is told so.
      const ipc::shm::recv_buffer got = rx.recv(2000);
      const bool ours = !got.empty() && std::string(static_cast<const char*>(got.data())) == std::to_string(round);
      result.Notify(ours ? 'o' : 'x');
      rx.disconnect();
      return 0;
    }));
    const std::string text = std::to_string(round);
    bool sent = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!sent && std::chrono::steady_clock::now() < give_up) sent = tx.send(text.c_str(), text.size() + 1, 0);
    ASSERT_TRUE(sent) << round;
    if (result.Wait(10000) != 'o') ++lost;
    EXPECT_EQ(ipc_test::JoinWithin(child, 10000), 0);
    reaper.Forget(child);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(lost, 0) << lost << " of " << kRounds << " messages accepted as the receiver joined were never received";
}

}  // namespace
