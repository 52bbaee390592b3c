// Channels under faults: receivers that die or fall behind, readers that were removed, and
// writers and readers killed while real processes flood a channel.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/shm_channel.h"
#include "ipc/shm_chunk.h"
#include "platform/named_objects.h"
#include "tests/ipc/test_util.h"

namespace {

using ipc::shm::channel_info;
using ipc_test::Fork;
using ipc_test::Join;
using ipc_test::JoinWithin;
using ipc_test::Signal;

class TransportFaultTest : public ipc_test::IsolatedTest {};

std::string Text(const ipc::shm::recv_buffer& b) {
  return std::string(static_cast<const char*>(b.data()), b.size());
}

std::string Numbered(int k) { return "m" + std::to_string(k); }

TEST_F(TransportFaultTest, EvictingADeadReceiverTakesNothingFromALiveOneBehindIt) {
  channel_info dead("behind", false);
  ASSERT_TRUE(dead.connect(true));
  channel_info live("behind", false);
  ASSERT_TRUE(live.connect(true));
  channel_info tx("behind", false);
  for (int k = 0; k < 256; ++k) ASSERT_TRUE(tx.send(Numbered(k).data(), Numbered(k).size(), 0)) << k;
  for (int k = 0; k < 150; ++k) ASSERT_EQ(Text(live.recv(0)), Numbered(k));
  // 106 behind. Slot 0 still waits for the dead receiver only: it alone is removed.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(tx.send(Numbered(256).data(), Numbered(256).size(), 0));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(tx.ring()->connections, live.connected_id());

  // More sends than the live receiver has room for: past its unread messages they must wait
  // for it to read, not overwrite them.
  ipc::shm::waiter writers;
  ASSERT_TRUE(writers.open("__WT_CONN__behind", false));
  std::atomic<int> sent{0};
  std::atomic<bool> done{false}, all_ok{true};
  std::thread sender([&] {
    for (int k = 257; k < 457; ++k) {
      if (!tx.send(Numbered(k).data(), Numbered(k).size(), 10000)) all_ok = false;
      ++sent;
    }
    done = true;
  });
  while (!done.load() && !(sent.load() >= 149 && writers.cond().waiting() > 0)) std::this_thread::yield();
  for (int k = 150; k < 457; ++k) {
    auto b = live.recv(10000);
    ASSERT_EQ(Text(b), Numbered(k));
  }
  sender.join();
  EXPECT_TRUE(all_ok.load());
  EXPECT_EQ(tx.ring()->connections, live.connected_id());
  EXPECT_TRUE(live.recv(0).empty());
}

TEST_F(TransportFaultTest, ARemovedReceiverNeverReadsOnWithABitAnotherReceiverTook) {
  channel_info first("shared-bit", false);
  ASSERT_TRUE(first.connect(true));
  const uint32_t bit = first.connected_id();
  channel_info tx("shared-bit", false);
  for (int k = 0; k < 256; ++k) ASSERT_TRUE(tx.send("old", 3, 0));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(tx.send("evict", 5, 0));  // removes the receiver that never read
  testing::internal::GetCapturedStdout();

  channel_info second("shared-bit", false);
  ASSERT_TRUE(second.connect(true));
  ASSERT_EQ(second.connected_id(), bit);  // the freed bit is the lowest one
  ASSERT_TRUE(tx.send("for-second", 10, 0));

  testing::internal::CaptureStdout();
  EXPECT_TRUE(first.recv(0).empty());
  testing::internal::GetCapturedStdout();
  EXPECT_NE(first.connected_id(), 0u);
  EXPECT_NE(first.connected_id(), bit);
  EXPECT_EQ(Text(second.recv(0)), "for-second");
  ASSERT_TRUE(tx.send("both", 4, 0));
  EXPECT_EQ(Text(first.recv(0)), "both");
  EXPECT_EQ(Text(second.recv(0)), "both");
  EXPECT_EQ(tx.ring()->connections, first.connected_id() | bit);
}

// ---- many processes, with kills ----

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Message `seq` of writer `w`: its header names both, its size and bytes follow from them.
std::string StressMessage(int w, uint32_t seq) {
  const uint64_t x = Mix(static_cast<uint64_t>(w) << 32 | seq);
  size_t size = x % 10 < 6 ? 1 + (x >> 8) % 200 : 1 + (x >> 8) % 65536;
  std::string body = std::to_string(w) + ":" + std::to_string(seq) + ":";
  size = std::max(size, body.size());
  body.reserve(size);
  for (size_t i = body.size(); i < size; ++i) body += static_cast<char>(Mix(x + i / 8) >> (i % 8 * 8));
  return body;
}

TEST_F(TransportFaultTest, FloodWithAReaderAndAWriterKilledEveryLiveReaderGetsEveryMessageOnceInOrder) {
  constexpr int kWriters = 4, kReaders = 4, kPerWriter = 250;
  constexpr int kVictimWriter = kWriters;  // its messages are checked but not required
  constexpr uint64_t kSendWaitMs = 5000;
  const char* name = "flood";
  Signal ready, go, progress;
  std::vector<pid_t> readers;
  auto reader_body = [&](bool victim) {
    return [&, victim] {
      channel_info rx(name, true);
      if (!rx.connect(true)) return 10;
      ready.Notify();
      std::map<int, int64_t> last;  // writer -> last sequence number seen
      int complete = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
      while (complete < kWriters) {
        if (std::chrono::steady_clock::now() > deadline) {
          std::fprintf(stderr, "reader: only %d writers complete\n", complete);
          return 11;
        }
        auto b = rx.recv(1000);
        if (b.empty()) continue;
        const std::string text = Text(b);
        int w = -1;
        unsigned seq = 0;
        if (std::sscanf(text.c_str(), "%d:%u:", &w, &seq) != 2 || w < 0 || w > kVictimWriter) {
          std::string head;
          for (size_t i = 0; i < std::min<size_t>(text.size(), 12); ++i) head += std::to_string(uint8_t(text[i])) + " ";
          std::fprintf(stderr, "reader: unreadable message of %zu bytes: %s\n", text.size(), head.c_str());
          return 12;
        }
        if (const std::string want = StressMessage(w, seq); text != want) {
          size_t at = 0;
          while (at < text.size() && at < want.size() && text[at] == want[at]) ++at;
          std::fprintf(stderr, "reader: message %d:%u corrupt: %zu bytes of %zu, first difference at %zu\n", w, seq,
                       text.size(), want.size(), at);
          return 13;
        }
        auto it = last.try_emplace(w, -1).first;
        const bool next = static_cast<int64_t>(seq) == it->second + 1;
        if (w == kVictimWriter ? static_cast<int64_t>(seq) <= it->second : !next) {
          std::fprintf(stderr, "reader: from %d got %u after %lld\n", w, seq, static_cast<long long>(it->second));
          return 14;
        }
        it->second = seq;
        if (w != kVictimWriter && seq + 1 == kPerWriter) ++complete;
        if (victim) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return 0;
    };
  };
  for (int r = 0; r < kReaders; ++r) readers.push_back(Fork(reader_body(false)));
  const pid_t victim_reader = Fork(reader_body(true));
  for (int r = 0; r <= kReaders; ++r) ASSERT_EQ(ready.Wait(), '1');

  auto writer_body = [&](int w) {
    return [&, w] {
      channel_info tx(name, true);
      if (go.Wait() != 'g') return 20;
      for (uint32_t seq = 0; w == kVictimWriter || seq < kPerWriter; ++seq) {
        const std::string m = StressMessage(w, seq);
        if (!tx.send(m.data(), m.size(), kSendWaitMs)) {
          std::fprintf(stderr, "writer %d: send %u failed\n", w, seq);
          return 21;
        }
        if (seq == kPerWriter / 3) progress.Notify();
      }
      return 0;
    };
  };
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) writers.push_back(Fork(writer_body(w)));
  const pid_t victim_writer = Fork(writer_body(kVictimWriter));
  for (int w = 0; w <= kWriters; ++w) go.Notify('g');

  // Both victims die mid-run, at no particular point of their work.
  ASSERT_EQ(progress.Wait(60000), '1');
  ::kill(victim_reader, SIGKILL);
  ASSERT_EQ(progress.Wait(60000), '1');
  ::kill(victim_writer, SIGKILL);
  Join(victim_reader);
  Join(victim_writer);

  for (pid_t p : writers) EXPECT_EQ(JoinWithin(p, 180000), 0);
  for (pid_t p : readers) EXPECT_EQ(JoinWithin(p, 180000), 0);
}

}  // namespace

namespace {

// ---- a hostile peer on the same machine ----

// Writes one slot into the ring as another process would, for `receivers`.
void Inject(ipc::shm::ring_t* ring, uint32_t receivers, uint32_t msg_id, int32_t remain, uint8_t storage,
            const std::string& bytes) {
  const uint32_t n = ring->write_index;
  auto& s = ring->slots[n % 256];
  s.sender_id = 4242;
  s.msg_id = msg_id;
  s.remain = remain;
  s.storage = storage;
  std::memset(s.data, 0, sizeof(s.data));
  std::memcpy(s.data, bytes.data(), std::min<size_t>(bytes.size(), 64));
  std::atomic_ref<uint64_t>(s.read_state).store((1ull << 32) | receivers);
  std::atomic_ref<uint32_t>(ring->write_index).store(n + 1);
  std::atomic_ref<uint64_t>(s.commit).store(~static_cast<uint64_t>(n));
}

std::string ChunkRef(int32_t id) { return std::string(reinterpret_cast<const char*>(&id), 4); }

TEST_F(TransportFaultTest, HostileSlotsAreDroppedAndTheNextMessageStillArrives) {
  struct Case {
    const char* what;
    int32_t remain;
    uint8_t storage;
    std::string data;
  };
  const Case cases[] = {
      {"length near the int32 limit", INT32_MAX, 0, "x"},
      {"length of zero", -64, 0, "x"},
      {"most negative length", INT32_MIN, 0, "x"},
      {"one byte over 16 MiB", static_cast<int32_t>((16u << 20) - 64 + 1), 0, "x"},
      {"chunk id -1", 100, 1, ChunkRef(-1)},
      {"chunk id 32", 100, 1, ChunkRef(32)},
      {"chunk id 1000", 100, 1, ChunkRef(1000)},
      {"chunk not granted to this receiver", 100, 1, ChunkRef(3)},
      {"chunk over 16 MiB", static_cast<int32_t>(16u << 20), 1, ChunkRef(0)},
  };
  for (const Case& c : cases) {
    channel_info rx("hostile-slot", false);
    ASSERT_TRUE(rx.connect(true));
    Inject(rx.ring(), rx.connected_id(), 1, c.remain, c.storage, c.data);
    channel_info tx("hostile-slot", false);
    ASSERT_TRUE(tx.send("fine", 4, 0));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto first = rx.recv(0);
    std::string got = Text(first);
    if (first.empty()) got = Text(rx.recv(0));
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, "fine") << c.what;
    EXPECT_EQ(rx.partial_messages(), 0u) << c.what;
  }
}

TEST_F(TransportFaultTest, UnfinishedMessagesStayWithinBoundsWhateverTheyClaim) {
  channel_info rx("claims", false);
  ASSERT_TRUE(rx.connect(true));
  const std::string head(64, 'h');
  // 3,000 first fragments that each claim 16 MiB, from ids close together (none is pruned by
  // distance), and never a last one.
  for (uint32_t id = 0; id < 3000; ++id) {
    Inject(rx.ring(), rx.connected_id(), id, static_cast<int32_t>((16u << 20) - 64), 0, head);
    if (id % 200 == 199) ASSERT_TRUE(rx.recv(0).empty());
  }
  ASSERT_TRUE(rx.recv(0).empty());
  EXPECT_LE(rx.partial_messages(), ipc::shm::kMaxPartialMessages);
  EXPECT_LE(rx.partial_bytes(), ipc::shm::kMaxPartialBytes);
  EXPECT_GE(rx.partial_messages(), 1000u);
  // One of them "finished" by a last fragment, with everything between never sent: not a
  // message (its bytes would be mostly holes), and what it held is let go.
  const size_t before = rx.partial_messages();
  Inject(rx.ring(), rx.connected_id(), 2999, 10 - 64, 0, std::string(10, 't'));
  EXPECT_TRUE(rx.recv(0).empty());
  EXPECT_EQ(rx.partial_messages(), before - 1);
  // A message whose fragments all came, among those claims, is whole.
  Inject(rx.ring(), rx.connected_id(), 5000, 10, 0, head);
  Inject(rx.ring(), rx.connected_id(), 5000, 10 - 64, 0, std::string(10, 't'));
  std::string got;
  for (int i = 0; i < 2 && got.empty(); ++i) got = Text(rx.recv(0));
  EXPECT_EQ(got, head + std::string(10, 't'));
}

TEST_F(TransportFaultTest, LockWordsAndWaiterCountsAPeerWroteDoNotHangOrFlood) {
  pid_t child = Fork([] {
    {
      // The ring's header lock held by "process 1", the header not yet marked built.
      channel_info first("locked", false);
      if (!first.ring()) return 1;
      first.ring()->constructed = 0;
      first.ring()->header_lock = 1;
      channel_info second("locked", false);  // must not wait for ever
      if (!second.ring() || second.ring()->header_lock != 0) return 2;
    }
    {
      // The pool lock of the 1,024-byte chunks held the same way.
      auto taken = ipc::shm::alloc_storage(100, 1);
      if (taken.first < 0) return 3;
      auto* pool = static_cast<uint8_t*>(ipc::shm::chunk_storages(1024));
      std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(pool + 36)).store(1);
      auto next = ipc::shm::alloc_storage(100, 1);
      if (next.first < 0) return 4;
      ipc::shm::release_storage(taken.first, 100);
      ipc::shm::release_storage(next.first, 100);
    }
    // A waiter count no set of waiters reaches: this side's (offset 8), and the older
    // waiters' (offset 0), which a broadcast clears.
    for (const size_t offset : {size_t{8}, size_t{0}}) {
      ipc::shm::waiter w;
      if (!w.open("__RD_CONN__counted", false)) return 5;
      ipc::shm::handle counter("_cond_shm__waiter_cond___RD_CONN__counted", 12, false);
      if (!counter.get()) return 6;
      std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(static_cast<char*>(counter.get()) + offset))
          .store(0x7FFFFFFF);
      w.broadcast();
      // The next wait starts the count over and leaves it as it found it.
      if (!w.lock().lock()) return 7;
      if (w.cond().wait(w.lock(), 10)) return 8;
      w.lock().unlock();
      if (w.cond().waiting() != 0 || w.cond().legacy_waiting() != 0) return 9;
    }
    return 0;
  });
  EXPECT_EQ(JoinWithin(child, 30000), 0);
}

TEST_F(TransportFaultTest, AReceiverSurvivesAPeerThatShrinksTheRing) {
  pid_t child = Fork([] {
    channel_info rx("shrunk", false);
    if (!rx.connect(true)) return 1;
    channel_info tx("shrunk", false);
    if (!tx.send("before", 6, 0) || Text(rx.recv(0)) != "before") return 2;
    const std::string host = platform::kobj::HostName('m', "Local\\__IPC_SHM____QU_CONN__64__8__shrunk");
    int fd = ::shm_open(host.c_str(), O_RDWR, 0);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return 3;
    ::close(fd);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    rx.recv(0);
    rx.recv(20);
    tx.send("after", 5, 0);
    rx.recv(0);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return 0;
  });
  EXPECT_EQ(JoinWithin(child, 30000), 0);
}

TEST_F(TransportFaultTest, ASlotWhoseWriterDiedMidWriteHoldsUpNobodyForGood) {
  // A reader waiting on it goes past it.
  {
    channel_info rx("died-reader", false);
    ASSERT_TRUE(rx.connect(true));
    std::atomic_ref<uint32_t>(rx.ring()->write_index).store(1);  // message 0 won, never committed
    channel_info tx("died-reader", false);
    ASSERT_TRUE(tx.send("next", 4, 0));
    testing::internal::CaptureStdout();
    auto b = rx.recv(600000);
    const std::string notes = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Text(b), "next");
    EXPECT_NE(notes.find("never finished, skipped"), std::string::npos);
  }
  // A writer a lap later takes the slot over.
  {
    channel_info tx("died-writer", false);
    ipc::shm::ring_t* ring = tx.ring();
    for (uint32_t k = 1; k < 256; ++k) std::atomic_ref<uint64_t>(ring->slots[k].commit).store(k + 256);
    std::atomic_ref<uint32_t>(ring->write_index).store(256);
    channel_info rx("died-writer", false);
    ASSERT_TRUE(rx.connect(true));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(tx.send("lap", 3, 0));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("never finished, slot taken over"), std::string::npos);
    EXPECT_EQ(Text(rx.recv(0)), "lap");
    EXPECT_EQ(ring->connections, rx.connected_id());
  }
}

}  // namespace

namespace {

// Fragments that cannot make a whole message: a message whose middle fragment was passed
// over (its writer stalled past the skip, or died), and the rest of a message whose start
// this receiver never had. Neither is delivered; the next message is.
TEST_F(TransportFaultTest, AMessageMissingAFragmentOrItsStartIsNeverDelivered) {
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, uint8_t>> fragments;  // remain, flags, of a 192-byte message
  } cases[] = {
      {"the middle fragment missing", {{128, 0}, {0, ipc::shm::kContinuation}}},
      {"the start missing", {{64, ipc::shm::kContinuation}, {0, ipc::shm::kContinuation}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    channel_info rx("holes", false);
    ASSERT_TRUE(rx.connect(true));
    for (auto [remain, flags] : c.fragments) {
      Inject(rx.ring(), rx.connected_id(), 7, remain, 0, std::string(64, 'f'));
      rx.ring()->slots[(rx.ring()->write_index - 1) % 256].flags = flags;
    }
    channel_info tx("holes", false);
    ASSERT_TRUE(tx.send("fine", 4, 0));
    std::string got;
    for (int i = 0; i < 4 && got.empty(); ++i) got = Text(rx.recv(0));
    EXPECT_EQ(got, "fine");
    EXPECT_EQ(rx.partial_messages(), 0u);
  }
}

// A receiver joins while a message far larger than the ring is under way (the ring is full,
// its writer waits for the first receiver): it starts at the next whole message.
TEST_F(TransportFaultTest, AReceiverJoiningDuringALargeMessageStartsAtTheNextWholeOne) {
  const std::string big(100 << 10, 'b');  // past the largest chunk: travels as fragments
  std::string marked = big;
  for (size_t i = 0; i < marked.size(); i += 64) marked[i] = static_cast<char>('0' + (i / 64) % 10);
  channel_info first("late-join", true);
  ASSERT_TRUE(first.connect(true));
  const pid_t writer = Fork([&] {
    channel_info tx("late-join", true);
    if (!tx.send(marked.data(), marked.size(), 5000)) return 1;
    return tx.send("after", 5, 5000) ? 0 : 2;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::atomic_ref<uint32_t>(first.ring()->write_index).load() < 256 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(first.ring()->write_index, 256u) << "the writer did not fill the ring";
  channel_info late("late-join", true);
  ASSERT_TRUE(late.connect(true));
  std::string late_got;
  std::thread reader([&] {
    auto b = late.recv(15000);
    late_got = Text(b);
  });
  auto whole = first.recv(15000);
  EXPECT_TRUE(Text(whole) == marked) << "the first receiver got " << whole.size() << " bytes";
  EXPECT_EQ(Text(first.recv(15000)), "after");
  reader.join();
  EXPECT_EQ(late_got, "after") << "the late receiver got " << late_got.size() << " bytes first";
  EXPECT_EQ(late.partial_messages(), 0u);
  EXPECT_EQ(JoinWithin(writer, 20000), 0);
}

// A writer killed in the middle of a fragmented message: the readers never deliver the part
// it wrote, and the next writer's message arrives.
TEST_F(TransportFaultTest, AMessageWhoseWriterWasKilledMidWayIsNeverDelivered) {
  const std::string big(100 << 10, 'k');
  channel_info rx("killed-mid", true);
  ASSERT_TRUE(rx.connect(true));
  const pid_t writer = Fork([&] {
    channel_info tx("killed-mid", true);
    tx.send(big.data(), big.size(), 60000);
    return 0;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::atomic_ref<uint32_t>(rx.ring()->write_index).load() < 256 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(rx.ring()->write_index, 256u) << "the writer did not fill the ring";
  ::kill(writer, SIGKILL);
  Join(writer);
  std::vector<size_t> delivered;  // sizes of what came before "next"
  bool next = false;
  std::thread reader([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!next && std::chrono::steady_clock::now() < until) {
      auto b = rx.recv(1000);
      if (b.empty()) continue;
      if (Text(b) == "next") {
        next = true;
      } else {
        delivered.push_back(b.size());
      }
    }
  });
  channel_info tx("killed-mid", true);
  EXPECT_TRUE(tx.send("next", 4, 5000));
  reader.join();
  EXPECT_TRUE(next);
  EXPECT_TRUE(delivered.empty()) << delivered.size() << " message(s) delivered, the first of " << delivered[0];
}

// Processes of a channel that exit together, and one that was killed, leave no names behind:
// run after run, the namespace does not grow.
TEST_F(TransportFaultTest, PeersThatExitTogetherOrWereKilledLeaveNoNames) {
  const std::string host = platform::kobj::HostName('m', "Global\\x");
  const std::string prefix = host.substr(1, host.find("-G-m-"));
  auto names = [&] {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
      const std::string name = e.path().filename().string();
      if (name.compare(0, prefix.size(), prefix) == 0) left.push_back(name.substr(prefix.size()));
    }
    return left;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(names(), std::vector<std::string>{});
    std::vector<std::unique_ptr<Signal>> ready;
    Signal go;
    std::vector<pid_t> peers;
    for (int p = 0; p < 5; ++p) {
      ready.push_back(std::make_unique<Signal>());
      Signal& mine = *ready.back();
      peers.push_back(Fork([&mine, &go, p] {
        channel_info ch("names", true);
        if (!ch.connect(p % 2 == 0)) return 2;
        const std::string text(3000 + p, 'n');
        if (p % 2 == 1 && !ch.send(text.data(), text.size(), 1000)) return 3;
        mine.Notify();
        go.Wait(20000);
        std::exit(0);  // a normal exit, objects still open: its own clean-up runs
      }));
      ASSERT_EQ(mine.Wait(), '1') << "peer " << p;  // in turn: a sender finds a receiver
    }
    ::kill(peers[0], SIGKILL);
    Join(peers[0]);
    for (size_t p = 1; p < peers.size(); ++p) go.Notify('g');
    for (size_t p = 1; p < peers.size(); ++p) EXPECT_EQ(JoinWithin(peers[p], 20000), 0);
    EXPECT_EQ(names(), std::vector<std::string>{});
  }
}

}  // namespace
