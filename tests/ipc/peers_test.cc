// Peers over time and under pressure, each in a process of its own: SDK clients that leave
// cleanly and others that join later, bursts larger than a handler's queue, a reader whose
// process is frozen in slices while writers flood its channel, and peers that send packets
// that cannot be read.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "ipc/ipc.h"
#include "ipc/refusal_log.h"
#include "ipc/shm_channel.h"
#include "platform/process.h"
#include "tests/ipc/test_util.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"

extern std::atomic<uint64_t> g_ipc_test_throws;

namespace {

using ipc::shm::channel_info;
using ipc_test::Fork;
using ipc_test::Join;
using ipc_test::JoinWithin;
using ipc_test::Signal;
using nlohmann::json;

class PeersTest : public ipc_test::IsolatedTest {};

bool Elevated() { return platform::IsElevated(); }

ipc::PacketPtr Packet(int32_t from, int32_t to, int32_t msg_id, json data = nullptr) {
  return std::make_shared<ipc::IpcPacket>(from, to, msg_id, data, false);
}

// A pipe for whole numbers between processes.
class Numbers {
 public:
  Numbers() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Numbers() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Put(uint64_t v) { (void)!::write(fds_[1], &v, sizeof(v)); }
  // The next number, or UINT64_MAX when none came within timeout_ms.
  uint64_t Get(int timeout_ms = 60000) {
    pollfd p{fds_[0], POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return UINT64_MAX;
    uint64_t v = 0;
    return ::read(fds_[0], &v, sizeof(v)) == sizeof(v) ? v : UINT64_MAX;
  }

 private:
  int fds_[2];
};

// The SDK client as velmoro-sdk-client runs it: joins as 20001, reports every app status it
// hears (its "i"), and leaves cleanly through ipc::Uninit when told to.
pid_t SdkClient(Signal& ready, Signal& heard, Signal& leave) {
  return Fork([&] {
    ipc::GetIpcContext().msg_handler->Register({ipc::kMsgAppStatus, [&](ipc::PacketPtr p) {
                                                  heard.Notify(static_cast<char>('a' + p->data.value("i", 0)));
                                                  return true;
                                                }});
    ipc::Init(ipc::kVizaraVev);
    ready.Notify();
    leave.Wait(120000);
    ipc::Uninit();
    return 0;
  });
}

// A receiver of app events as the installer whose handler never returns from the first
// packet; it says when it has joined.
pid_t StuckReceiver(Signal& ready) {
  return Fork([&] {
    ipc::GetIpcContext().msg_handler->Register({ipc::kMsgAppEvent, [](ipc::PacketPtr) {
                                                  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
                                                  return true;
                                                }});
    ipc::Init(ipc::kInstaller);
    ready.Notify();
    ::pause();
    return 0;
  });
}

// The installer's side: sends each status once per namespace, as the install engine does,
// whenever the test says so; reports the number of statuses that got through somewhere.
pid_t Installer(Signal& go, Numbers& delivered, int statuses) {
  return Fork([&, statuses] {
    ipc::Init(ipc::kInstaller);
    while (go.Wait(120000) == 'g') {
      uint64_t through = 0;
      for (int i = 0; i < statuses; ++i) {
        bool ok = false;
        for (bool global : {true, false}) {
          ok |= ipc::Send(Packet(ipc::kInstaller, ipc::kVizaraVev, ipc::kMsgAppStatus, json{{"i", i}}), global);
        }
        through += ok ? 1 : 0;
      }
      delivered.Put(through);
    }
    ipc::Uninit();
    return 0;
  });
}

std::string Expected(int statuses) {
  std::string s;
  for (int i = 0; i < statuses; ++i) s.push_back(static_cast<char>('a' + i));
  return s;
}

// What one client heard of a batch: each status at most once per namespace it listens in,
// so repeats of the one before are folded.
std::string Heard(Signal& heard, int statuses) {
  std::string got;
  for (char c; static_cast<int>(got.size()) < statuses && (c = heard.Wait(10000)) != 0;) {
    if (!got.empty() && got.back() == c) continue;
    got.push_back(c);
  }
  return got;
}

TEST_F(PeersTest, AClientThatJoinsAfterOneLeftCleanlyHearsEveryStatusInOrder) {
  constexpr int kStatuses = 12, kRounds = 10;
  // One client comes and goes before the installer runs at all.
  {
    Signal ready, heard, leave;
    const pid_t early = SdkClient(ready, heard, leave);
    ASSERT_EQ(ready.Wait(), '1');
    leave.Notify();
    ASSERT_EQ(JoinWithin(early, 30000), 0);
  }
  Signal go;
  Numbers delivered;
  const pid_t installer = Installer(go, delivered, kStatuses);
  for (int round = 0; round < kRounds; ++round) {
    Signal ready, heard, leave;
    const pid_t client = SdkClient(ready, heard, leave);
    ASSERT_EQ(ready.Wait(), '1') << "round " << round;
    go.Notify('g');
    EXPECT_EQ(delivered.Get(), static_cast<uint64_t>(kStatuses)) << "round " << round;
    EXPECT_EQ(Heard(heard, kStatuses), Expected(kStatuses)) << "round " << round;
    leave.Notify();
    ASSERT_EQ(JoinWithin(client, 30000), 0) << "round " << round;
    // Nobody listens between clients: those sends fail and harm nothing.
    if (round % 3 == 0) {
      go.Notify('g');
      EXPECT_EQ(delivered.Get(), 0u) << "round " << round;
    }
  }
  go.Notify('q');
  EXPECT_EQ(JoinWithin(installer, 30000), 0);
}

// Senders burst packets at a handler in another process, each in a process of its own.
// Returns, per sender, the sends ipc::Send accepted and the packets the handler ran; checks
// that each sender's packets ran in order. `meanwhile` runs in the test while they send.
struct Burst {
  int senders = 2;
  int per_sender = 10000;
  // The handler sleeps this long on `nap_run` packets in a row, every `nap_every` packets.
  std::chrono::milliseconds handler_nap{0};
  int nap_every = 2000;
  int nap_run = 1;
  std::function<void(pid_t receiver, const std::atomic<bool>& sending)> meanwhile;
};

void RunBurst(const Burst& burst) {
  const int kSenders = burst.senders;
  // A few times what each stage takes on a busy machine, so that a fault fails the test soon.
  constexpr int kSendingMs = 60000;  // every sender's whole burst
  constexpr int kCatchUpMs = 10000;  // the handler, after the last send
  Signal ready, go;
  Numbers sent, report;
  const pid_t receiver = Fork([&] {
    static std::mutex mu;
    static std::map<int, int> last;  // sender -> last sequence handled
    static std::map<int, uint64_t> count;
    static std::atomic<bool> disorder{false};
    static std::atomic<uint64_t> handled{0};
    static std::chrono::milliseconds nap;
    static int nap_every, nap_run;
    nap = burst.handler_nap;
    nap_every = burst.nap_every;
    nap_run = burst.nap_run;
    ipc::GetIpcContext().msg_handler->Register({ipc::kMsgAppEvent, [](ipc::PacketPtr p) {
                                                  const int s = p->data.value("s", -1), i = p->data.value("i", -1);
                                                  {
                                                    std::lock_guard lock(mu);
                                                    auto it = last.try_emplace(s, -1).first;
                                                    if (i <= it->second) disorder = true;
                                                    it->second = i;
                                                    ++count[s];
                                                  }
                                                  if (static_cast<int>(++handled % nap_every) < nap_run &&
                                                      nap.count() > 0) {
                                                    std::this_thread::sleep_for(nap);
                                                  }
                                                  return true;
                                                }});
    ipc::Init(ipc::kInstaller);
    ready.Notify();
    // Each sender's number of accepted sends; then the handler must catch up with them.
    std::map<int, uint64_t> want;
    for (int k = 0; k < kSenders; ++k) {
      // One write per sender: senders that end together must not interleave their numbers.
      const uint64_t both = report.Get(kSendingMs);
      want[static_cast<int>(both >> 48)] = both & 0xFFFFFFFFFFFFull;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCatchUpMs);
    for (;;) {
      bool all = true;
      {
        std::lock_guard lock(mu);
        for (int s = 0; s < kSenders; ++s) all &= count[s] >= want[s];
      }
      if (all || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // anything more would be too many
    std::lock_guard lock(mu);
    for (int s = 0; s < kSenders; ++s) {
      sent.Put(want[s]);
      sent.Put(count[s]);
    }
    sent.Put(disorder ? 1 : 0);
    return 0;
  });
  ASSERT_EQ(ready.Wait(), '1');
  std::vector<pid_t> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(Fork([&, s] {
      if (go.Wait(60000) != 'g') return 20;
      uint64_t ok = 0;
      for (int i = 0; i < burst.per_sender; ++i) {
        ok += ipc::Send(Packet(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgAppEvent, json{{"s", s}, {"i", i}}),
                        Elevated())
                  ? 1
                  : 0;
      }
      report.Put(static_cast<uint64_t>(s) << 48 | ok);
      return 0;
    }));
  }
  for (int s = 0; s < kSenders; ++s) go.Notify('g');
  std::atomic<bool> sending{true};
  std::thread meanwhile;
  if (burst.meanwhile) meanwhile = std::thread([&] { burst.meanwhile(receiver, sending); });
  for (pid_t p : senders) EXPECT_EQ(JoinWithin(p, kSendingMs), 0) << "a sender still sending after " << kSendingMs << " ms";
  sending = false;
  if (meanwhile.joinable()) meanwhile.join();
  uint64_t accepted = 0;
  for (int s = 0; s < kSenders; ++s) {
    const uint64_t ok = sent.Get(kCatchUpMs + 10000), handled = sent.Get(10000);
    EXPECT_EQ(handled, ok) << "sender " << s << ": " << ok << " sends accepted, " << handled << " handled";
    accepted += ok;
  }
  EXPECT_EQ(sent.Get(10000), 0u) << "a sender's packets were handled out of order";
  EXPECT_EQ(JoinWithin(receiver, 30000), 0);
  // Senders are slowed down, not turned away wholesale.
  EXPECT_GT(accepted, static_cast<uint64_t>(kSenders) * burst.per_sender / 2);
}

// Two processes burst 10,000 packets each at a handler that now and then sleeps: the receive
// loop stops reading while the handler's queue is full, so every packet is handled or its
// Send returned false.
TEST_F(PeersTest, ABurstPastTheHandlersQueueIsHeldBackNeverDropped) {
  RunBurst({.senders = 2, .per_sender = 10000, .handler_nap = std::chrono::milliseconds(400)});
}

// A receive loop held back by its own handlers for longer than a send waits: it says it is
// alive, so the senders wait on and nothing whose Send returned true is lost. A handler that
// holds 2 s per packet seven times in a row keeps its loop held back for longer than a stuck
// handler is given, but takes a packet every 2 s: it is never taken for a stuck one.
TEST_F(PeersTest, AReceiverHeldBackByASlowHandlerIsNeverForcedOut) {
  struct Case {
    int senders, per_sender, nap_ms, nap_every, nap_run;
  } cases[] = {{2, 10000, 1200, 2000, 1}, {2, 10000, 3000, 5000, 1}, {1, 6000, 1500, 1000, 1}, {1, 3000, 2000, 1500, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.senders << " x " << c.per_sender << ", " << c.nap_ms << " ms on "
                                      << c.nap_run << " in a row every " << c.nap_every);
    RunBurst({.senders = c.senders,
              .per_sender = c.per_sender,
              .handler_nap = std::chrono::milliseconds(c.nap_ms),
              .nap_every = c.nap_every,
              .nap_run = c.nap_run});
  }
}

// A receiver whose loop is held back says it is alive only while its process runs: stopped
// or killed, it is forced out within the time a send waits, and the sender goes on. (Its
// handler takes a packet a second, so it is never taken for a stuck one.)
TEST_F(PeersTest, AHeldBackReceiverThatIsStoppedOrKilledIsStillForcedOut) {
  for (const int sig : {SIGSTOP, SIGKILL}) {
    SCOPED_TRACE(sig == SIGSTOP ? "stopped" : "killed");
    Signal ready;
    const pid_t receiver = Fork([&] {
      ipc::GetIpcContext().msg_handler->Register({ipc::kMsgAppEvent, [](ipc::PacketPtr) {
                                                    std::this_thread::sleep_for(std::chrono::seconds(1));
                                                    return true;
                                                  }});
      ipc::Init(ipc::kInstaller);
      ready.Notify();
      ::pause();
      return 0;
    });
    ASSERT_EQ(ready.Wait(), '1');
    // More than the handler's lane (1,024) and the ring hold together: the last sends
    // wait. A send that fails means the receiver was forced out.
    Signal near, failed;
    const pid_t sender = Fork([&] {
      for (int i = 0; i < 1600; ++i) {
        if (!ipc::Send(Packet(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgAppEvent, json{{"i", i}}), Elevated())) {
          failed.Notify('f');
          return 0;
        }
        if (i == 1000) near.Notify('n');
      }
      return 1;
    });
    const char came = near.Wait(60000);
    EXPECT_EQ(came, 'n') << "the sender did not get near the limit";
    if (came == 'n') {
      // Held back for longer than a send waits, and not forced out meanwhile.
      EXPECT_EQ(failed.Wait(4000), 0) << "a live receiver held back by its handler was forced out";
      ::kill(receiver, sig);
      EXPECT_EQ(failed.Wait(8000), 'f') << "the receiver was not forced out";
    }
    EXPECT_EQ(JoinWithin(sender, 30000), 0);
    ::kill(receiver, SIGKILL);
    Join(receiver);
  }
}

// A receiver whose handler never returns, with its handler's queue and the ring full, and a
// healthy receiver on the same channel. Once the stuck handler has taken nothing for 10 s
// its receiver is forced out, and the healthy one hears every later packet, in order,
// whether the sender waits for each (Send) or posts them (Post).
TEST_F(PeersTest, AStuckReceiverIsForcedOutAndAHealthyOneHearsEveryLaterPacket) {
  // More than the stuck handler's queue (1,024) and the ring (256) hold together.
  constexpr uint64_t kPackets = 1600;
  for (const bool posted : {false, true}) {
    SCOPED_TRACE(posted ? "posted" : "sent");
    Signal stuck_ready, healthy_ready, done;
    Numbers accepted, heard, progress;
    ipc_test::Reaper reaper;  // peers of a case that failed part-way go with it
    const pid_t stuck = reaper.Add(StuckReceiver(stuck_ready));
    const pid_t healthy = reaper.Add(Fork([&] {
      static std::atomic<int64_t> last{-1};
      static std::atomic<uint64_t> count{0};
      static std::atomic<bool> disorder{false};
      ipc::GetIpcContext().msg_handler->Register({ipc::kMsgAppEvent, [](ipc::PacketPtr p) {
                                                    const int64_t i = p->data.value("i", -1);
                                                    if (i <= last.exchange(i)) disorder = true;
                                                    ++count;
                                                    return true;
                                                  }});
      ipc::Init(ipc::kInstaller);
      healthy_ready.Notify();
      // Every packet the sender got through, then what came.
      const uint64_t want = accepted.Get(120000);
      // A bound for a hang only: under ThreadSanitizer on a loaded machine 1,600 packets have
      // taken over a minute.
      for (int i = 0; i < 12000 && count.load() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // anything more would be too many
      heard.Put(count.load());
      heard.Put(disorder ? 1 : 0);
      ipc::Uninit();
      return 0;
    }));
    ASSERT_EQ(stuck_ready.Wait(), '1');
    ASSERT_EQ(healthy_ready.Wait(), '1');
    const pid_t sender = reaper.Add(Fork([&] {
      // This process's send counts: every packet handed in (total) or only those sent (success).
      auto counted = [](uint64_t ipc::SendStat::*field) {
        uint64_t n = 0;
        for (const auto& [key, stat] : ipc::GetIpcContext().quality_monitor->send_stats()) n += stat.*field;
        return n;
      };
      auto settled = [&] { return counted(&ipc::SendStat::total); };
      uint64_t ok = 0;
      // How many got through so far, whenever that grows: the test's watch on a stall.
      uint64_t told = 0;
      auto tell = [&](uint64_t through) {
        if (through > told) progress.Put(told = through);
      };
      for (uint64_t i = 0; i < kPackets; ++i) {
        auto packet = Packet(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgAppEvent, json{{"i", i}});
        if (posted) {
          // A poster that outruns its queue loses its oldest packets by design; on a busy
          // machine this one could, so it keeps well within the queue.
          for (int wait = 0; wait < 30000 && i - settled() >= 512; ++wait) {
            tell(counted(&ipc::SendStat::success));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          ipc::Post(packet, Elevated());
        } else {
          ok += ipc::Send(packet, Elevated()) ? 1 : 0;
          tell(ok);
        }
      }
      if (posted) {
        // What got through is known once the queue has gone out (a bound for a hang only).
        for (int wait = 0; wait < 30000 && settled() < kPackets; ++wait) {
          tell(counted(&ipc::SendStat::success));
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ok = counted(&ipc::SendStat::success);
      }
      accepted.Put(ok);  // once for the test, once for the healthy receiver
      accepted.Put(ok);
      // Posted packets go out until shutdown: it waits until the healthy receiver has them.
      done.Wait(360000);
      ipc::Uninit();
      return 0;
    }));
    // The stuck receiver is forced out about 11 s after it took its last packet; one never
    // forced out holds every send past the ring for 10 s. A loaded machine moves slowly
    // but steadily: the watch is on a stall, not on the whole.
    uint64_t through = UINT64_MAX, reached = 0;
    for (auto moved = std::chrono::steady_clock::now(); through == UINT64_MAX;) {
      through = accepted.Get(100);
      for (uint64_t p; (p = progress.Get(0)) != UINT64_MAX;) {
        reached = p;
        moved = std::chrono::steady_clock::now();
      }
      ASSERT_LT(std::chrono::steady_clock::now() - moved, std::chrono::seconds(35))
          << "no packet got through for 35 s after " << reached
          << ": the stuck receiver holds the sender and is never forced out";
    }
    // None is refused: the sender waits on while the stuck receiver says it is alive, then
    // forces it out, rather than give up on a packet just before.
    EXPECT_EQ(through, kPackets) << "sends refused";
    const uint64_t got = heard.Get(300000);
    EXPECT_EQ(got, through) << "packets accepted but never handled by the healthy receiver";
    EXPECT_EQ(heard.Get(10000), 0u) << "the healthy receiver's packets came out of order";
    done.Notify();
    EXPECT_EQ(JoinWithin(sender, 30000), 0);
    EXPECT_EQ(JoinWithin(healthy, 30000), 0);
    reaper.Forget(sender);
    reaper.Forget(healthy);
    (void)stuck;  // the reaper ends it
  }
}

// A poster whose sending thread is held by a stuck receiver (its handler's queue and the ring
// filled by another peer) posts 3,000 packets and shuts down at once. The queue keeps the
// newest 1,024: the oldest are given up, counted in one log line, and the healthy receiver
// hears the one in flight, then the newest in order; whatever shutdown could not send is
// counted too, so nothing is lost without a line.
TEST_F(PeersTest, AFullSendQueueGivesUpItsOldestPacketsAndSaysHowMany) {
  constexpr int kPosts = 3000;
  constexpr int kQueue = 1024;
  Signal stuck_ready, healthy_ready, report;
  Numbers heard;
  ipc_test::Reaper reaper;
  reaper.Add(StuckReceiver(stuck_ready));
  const pid_t healthy = reaper.Add(Fork([&] {
    static std::mutex mu;
    static std::vector<int64_t>* got = new std::vector<int64_t>;
    static std::atomic<int64_t> last_ns{0};
    ipc::GetIpcContext().msg_handler->Register({ipc::kMsgAppEvent, [](ipc::PacketPtr p) {
                                                  const int64_t i = p->data.value("i", int64_t{-1});
                                                  if (i < 0) return true;  // the filler's
                                                  std::lock_guard lock(mu);
                                                  got->push_back(i);
                                                  last_ns = std::chrono::steady_clock::now().time_since_epoch().count();
                                                  return true;
                                                }});
    ipc::Init(ipc::kInstaller);
    healthy_ready.Notify();
    if (report.Wait(120000) != 'r') return 2;
    // Quiet for a second: everything sent has been handled (a bound for a hang only).
    for (int i = 0; i < 600; ++i) {
      const std::chrono::steady_clock::duration since(std::chrono::steady_clock::now().time_since_epoch().count() -
                                                      last_ns.load());
      if (since > std::chrono::seconds(1)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ipc::Uninit();
    std::lock_guard lock(mu);
    heard.Put(got->size());
    for (const int64_t i : *got) heard.Put(static_cast<uint64_t>(i));
    return 0;
  }));
  ASSERT_EQ(stuck_ready.Wait(), '1');
  ASSERT_EQ(healthy_ready.Wait(), '1');
  // The stuck handler's queue and the ring fill up: a write that may wait 0.2 s for room, and
  // gives up after 2 s whatever the receivers say, finds none.
  const pid_t filler = Fork([&] {
    channel_info raw(ipc::GetClientName(ipc::kInstaller), Elevated());
    raw.connect(false);
    for (int i = 0; i < 5000; ++i) {
      std::string text =
          ipc::ToWire(ipc::IpcPacket(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgAppEvent, json{{"filler", i}}, false));
      text.push_back('\0');
      if (!raw.send(text.data(), text.size(), 200, 2000)) return i > 1024 ? 0 : 1;
    }
    return 2;
  });
  const int filled = JoinWithin(filler, 60000);
  // The stuck receiver says it is alive for 10 s after its handler took its packet; a
  // machine that needs longer than that for 1,300 writes has it forced out before the ring
  // is full, and the case cannot be made.
  if (filled == 2) GTEST_SKIP() << "the ring could not be filled while the stuck receiver counted as alive";
  ASSERT_EQ(filled, 0) << "the filler did not fill the ring";
  testing_support::MachineFolder logs("queue_logs");
  const pid_t poster = Fork([&] {
    Logger::GetInstance().OpenIn(logs.windows(), "ipc", std::ios::trunc);
    for (int i = 0; i < kPosts; ++i) {
      if (!ipc::Post(Packet(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgAppEvent, json{{"i", i}}), Elevated())) return 2;
    }
    ipc::Uninit();
    Logger::GetInstance().Close();
    return 0;
  });
  ASSERT_EQ(JoinWithin(poster, 30000), 0) << "the poster's shutdown waited on the stuck receiver";
  report.Notify('r');
  const uint64_t count = heard.Get(60000);
  ASSERT_NE(count, UINT64_MAX) << "the healthy receiver never reported";
  std::vector<int64_t> got;
  for (uint64_t k = 0; k < count; ++k) got.push_back(static_cast<int64_t>(heard.Get(10000)));
  EXPECT_EQ(JoinWithin(healthy, 30000), 0);
  reaper.Forget(healthy);

  const std::string log = testing_support::ReadFile(logs.path() / "ipc.log");
  auto counted = [&](const std::string& tail) {
    uint64_t sum = 0;
    size_t lines = 0;
    const std::string head = "ipc: ";
    for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
      const size_t start = log.rfind(head, at);
      if (start == std::string::npos) continue;
      sum += std::strtoull(log.c_str() + start + head.size(), nullptr, 10);
      ++lines;
    }
    return std::pair{sum, lines};
  };
  const std::string to = " message(s) to " + ipc::GetClientName(ipc::kInstaller);
  const auto [overflowed, overflow_lines] = counted(to + " dropped, its queue was full");
  const auto [given_up, given_up_lines] = counted(to + " not sent by shutdown, dropped");
  // The one in flight when the ring was full, then a queue of the newest 1,024.
  EXPECT_EQ(overflowed, static_cast<uint64_t>(kPosts - kQueue - 1)) << log;
  EXPECT_EQ(overflow_lines, 1u) << log;
  EXPECT_LE(given_up_lines, 1u) << log;
  EXPECT_EQ(got.size() + given_up, static_cast<uint64_t>(kQueue + 1)) << "packets lost without a line\n" << log;
  ASSERT_FALSE(got.empty()) << log;
  EXPECT_LT(got[0], kPosts - kQueue) << "the packet in flight";
  for (size_t k = 1; k < got.size(); ++k) {
    ASSERT_EQ(got[k], static_cast<int64_t>(kPosts - kQueue + k - 1))
        << "packet " << k << " heard: the queue did not keep the newest packets, in order";
  }
}

// Four senders flood one receiver whose process is frozen again and again, for less than the
// time a send waits: it keeps reading between the freezes, so it is never forced out and
// loses nothing.
TEST_F(PeersTest, AReaderFrozenInSlicesIsNeverForcedOut) {
  RunBurst({.senders = 4,
            .per_sender = 2000,
            .meanwhile = [](pid_t receiver, const std::atomic<bool>& sending) {
              while (sending) {
                ::kill(receiver, SIGSTOP);
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                ::kill(receiver, SIGCONT);
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
              }
              ::kill(receiver, SIGCONT);
            }});
}

// Packets no reader accepts, at the packet level: each is refused without a throw (the
// crash trace would show every one), and the receiver goes on with the next.
TEST_F(PeersTest, UnreadablePacketsAreRefusedWithoutAThrow) {
  const std::vector<std::string> bad = {
      "not json",
      "[1]",
      "",
      R"({"from":"x","to":10008,"msg_id":50002,"data":{}})",
      R"({"from":1,"to":10008,"msg_id":50002})",
      R"({"from":1,"to":10008,"msg_id":1e20,"data":{}})",
      R"({"from":1,"to":10008,"msg_id":50002,"data":{},"uac":1})",
      R"({"from":1,"to":10008,"msg_id":50002,"data":{},"handle_self_ipc":"yes"})",
      R"({"from":1,"to":10008,"msg_id":50002,"data":{},"send_time_us":-1})",
      R"({"from":1,"to":10008,"msg_id":50002,"data":{},"unique_id":7})",
      R"({"from":1,"to":10008,"msg_id":50002,"data":{},"to_process_id":"0"})",
      R"({"from":1,"to":10008,"msg_id":50002,"data":{},"response_channel":[]})",
      "{\"from\":1,\"to\":10008,\"msg_id\":50002,\"data\":\"\xff\xfe\"}",
      std::string(300, '[') + std::string(300, ']'),
      // A query whose request is not one: refused by the responder, no answer.
      R"({"from":1,"to":10008,"msg_id":9999,"data":{"query_id":"x"},"response_channel":"a-00000000-0000-0000-0000-000000000000"})",
      R"({"from":1,"to":10008,"msg_id":9999,"data":[],"response_channel":"a-00000000-0000-0000-0000-000000000000"})",
  };
  Signal ready, handled, finish;
  const pid_t receiver = Fork([&] {
    static std::atomic<uint64_t> before{0};
    ipc::GetIpcContext().msg_handler->Register({ipc::kMsgInstallCtrl, [&](ipc::PacketPtr p) {
                                                  const bool none = g_ipc_test_throws.load() == before.load();
                                                  handled.Notify(p->data.value("code", 0) == 9 && none ? 'k' : 'x');
                                                  return true;
                                                }});
    ipc::GetIpcContext().query_responser->Register(
        {ipc::kQueryStopDownload, [&](const json&) -> json { return nullptr; }});
    ipc::Init(ipc::kInstaller);
    before.store(g_ipc_test_throws.load());
    ready.Notify();
    finish.Wait(120000);
    return 0;
  });
  ASSERT_EQ(ready.Wait(), '1');
  {
    channel_info tx(ipc::GetClientName(ipc::kInstaller), Elevated());
    ASSERT_TRUE(tx.connect(false));
    for (int round = 0; round < 50; ++round) {
      for (const std::string& text : bad) {
        std::string wire = text;
        wire.push_back('\0');
        ASSERT_TRUE(tx.send(wire.data(), wire.size(), 5000)) << text;
      }
    }
  }
  ASSERT_TRUE(ipc::Send(Packet(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgInstallCtrl, json{{"code", 9}}), Elevated()));
  EXPECT_EQ(handled.Wait(30000), 'k') << "a refused packet threw, or the good one never came";
  finish.Notify();
  EXPECT_EQ(JoinWithin(receiver, 30000), 0);
}

TEST(RefusalLogTest, TheFirstTenLinesThenOneSummaryAMinute) {
  std::vector<std::string> lines;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ipc::RefusalLog log(
      "bad things", [&](const std::string& line) { lines.push_back(line); }, [&] { return now; });
  for (int i = 0; i < 25; ++i) log.Refused("bad " + std::to_string(i));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.front(), "bad 0");
  EXPECT_EQ(lines.back(), "bad 9");
  now += std::chrono::seconds(59);
  log.Refused("bad 25");
  EXPECT_EQ(lines.size(), 10u);
  now += std::chrono::seconds(1);
  log.Refused("bad 26");
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines.back(), "ipc: 17 more bad things refused, not logged one by one");
  // The next minute counts afresh; nothing is written within it.
  for (int i = 0; i < 1000; ++i) log.Refused("again");
  now += std::chrono::seconds(30);
  log.Refused("again");
  EXPECT_EQ(lines.size(), 11u);
  log.Flush();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines.back(), "ipc: 1001 more bad things refused, not logged one by one");
  log.Flush();
  EXPECT_EQ(lines.size(), 12u);
}

}  // namespace

namespace {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stop file newer than the client's start is for this listener, even when it came before
// the listener reached its clean-up of old ones; an older one is an earlier listener's.
TEST_F(PeersTest, TheSdkClientTakesANewerStopFileAndRemovesAnOlderOne) {
  namespace fs = std::filesystem;
  const std::string client = (testing_support::BuildDir() / "velmoro-sdk-client").string();
  ASSERT_TRUE(fs::exists(client)) << client;
  struct Case {
    const char* what;
    std::chrono::seconds age;  // negative: written after the start
    bool ends_at_once;
    const char* said;
  } cases[] = {
      {"written after the start", std::chrono::seconds(-60), true, "stop file written after this listener started"},
      {"left by an earlier listener", std::chrono::seconds(30), false, "removed a stop file older than this listener"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    const fs::path stop = dir.path() / "stop", out = dir.path() / "out", err = dir.path() / "err";
    { std::ofstream(stop) << "x"; }
    fs::last_write_time(stop, fs::file_time_type::clock::now() - c.age);
    const pid_t pid = Fork([&] {
      std::freopen(out.c_str(), "w", stdout);
      std::freopen(err.c_str(), "w", stderr);
      ::execl(client.c_str(), client.c_str(), "listen", stop.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    if (!c.ends_at_once) {
      for (int i = 0; i < 500 && ReadAll(out).find("listening") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_NE(ReadAll(out).find("listening"), std::string::npos) << ReadAll(err);
      EXPECT_FALSE(fs::exists(stop));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "an old stop file ended the listener";
      std::ofstream(stop) << "x";
    }
    EXPECT_EQ(JoinWithin(pid, 10000), 0) << "the listener ran on; stderr: " << ReadAll(err);
    EXPECT_NE(ReadAll(err).find(c.said), std::string::npos) << ReadAll(err);
    EXPECT_FALSE(fs::exists(stop)) << "the stop file that ended the listener stays";
  }
}

// A caller that starts a client and at once tells it to stop: the stop file is written right
// after the spawn, while the client is still starting (held before its main by a preloaded
// constructor, or by a shell that waits before it execs the client). The file is newer than
// the process and must end it, every time.
TEST_F(PeersTest, TheSdkClientTakesAStopFileWrittenWhileItStarts) {
  namespace fs = std::filesystem;
  const std::string client = (testing_support::BuildDir() / "velmoro-sdk-client").string();
  const std::string slow = (testing_support::BuildDir() / "libslow_start.so").string();
  ASSERT_TRUE(fs::exists(client)) << client;
  ASSERT_TRUE(fs::exists(slow)) << slow;
  struct Case {
    const char* what;
    bool preload;  // else a shell waits, then execs the client in the same process
  } cases[] = {{"a preloaded constructor holds the start 300 ms", true},
               {"a shell waits 300 ms before it execs the client", false}};
  constexpr int kRounds = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int ended = 0;
    for (int round = 0; round < kRounds; ++round) {
      testing_support::TempDir dir;
      const fs::path stop = dir.path() / "stop", out = dir.path() / "out", err = dir.path() / "err";
      const pid_t pid = Fork([&] {
        std::freopen(out.c_str(), "w", stdout);
        std::freopen(err.c_str(), "w", stderr);
        if (c.preload) {
          ::setenv("LD_PRELOAD", slow.c_str(), 1);
          // The sanitizer runtime of an instrumented client is then not first in the list.
          const char* asan = std::getenv("ASAN_OPTIONS");
          ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
          ::execl(client.c_str(), client.c_str(), "listen", stop.c_str(), static_cast<char*>(nullptr));
        } else {
          ::execl("/bin/sh", "sh", "-c", "sleep 0.3; exec \"$0\" \"$@\"", client.c_str(), "listen", stop.c_str(),
                  static_cast<char*>(nullptr));
        }
        return 127;
      });
      { std::ofstream(stop) << "x"; }
      const int code = JoinWithin(pid, 10000);
      EXPECT_EQ(ReadAll(err).find("removed a stop file older"), std::string::npos) << "round " << round;
      if (code != 0) {
        // One round tells it; the rest would each wait out their bound the same way.
        ADD_FAILURE() << "round " << round << ": the stop file written while the client started did not end it "
                      << "within 10 s (exit " << code << "): the client did not take its start time from the "
                      << "kernel's record of the process; stderr: " << ReadAll(err);
        break;
      }
      ++ended;
      EXPECT_FALSE(fs::exists(stop)) << "round " << round;
    }
    EXPECT_EQ(ended, kRounds);
  }
}

}  // namespace
