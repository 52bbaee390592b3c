// Channels over real shared memory: the ring's bytes, fragments and chunks, a full ring,
// racing writers, and writers and readers in separate processes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/ipc.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_chunk.h"
#include "platform/named_objects.h"
#include "tests/ipc/test_util.h"

namespace {

using ipc::shm::channel_info;
using ipc::shm::ring_t;
using ipc_test::Fork;
using ipc_test::Join;
using ipc_test::Signal;

class TransportTest : public ipc_test::IsolatedTest {};

template <typename T>
T At(const void* base, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, sizeof(T));
  return v;
}

size_t SlotOffset(uint32_t i) { return 192 + 96 * i; }

std::string Text(const ipc::shm::recv_buffer& b) {
  return std::string(static_cast<const char*>(b.data()), b.size());
}

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

TEST_F(TransportTest, RingBytesAfterKnownSends) {
  channel_info rx("ring", false);
  ASSERT_TRUE(rx.connect(true));
  channel_info tx("ring", false);
  ASSERT_TRUE(tx.connect(false));
  EXPECT_NE(tx.sender_id(), rx.sender_id());
  const void* ring = rx.ring();

  EXPECT_EQ(At<uint32_t>(ring, 0), 1u);  // one receiver, bit 0
  EXPECT_EQ(At<uint8_t>(ring, 8), 1u);   // constructed
  ASSERT_TRUE(tx.send("hello", 5, 0));
  ASSERT_TRUE(tx.send(Pattern(64, 'a').data(), 64, 0));

  EXPECT_EQ(At<uint32_t>(ring, 64), 2u);  // write index
  EXPECT_EQ(At<uint64_t>(ring, 128), 0u);  // epoch
  const size_t s0 = SlotOffset(0), s1 = SlotOffset(1);
  EXPECT_EQ(At<uint32_t>(ring, s0 + 0), tx.sender_id());
  EXPECT_EQ(At<uint32_t>(ring, s0 + 4), 0u);   // msg_id from the channel's counter
  EXPECT_EQ(At<int32_t>(ring, s0 + 8), 5 - 64);
  EXPECT_EQ(At<uint8_t>(ring, s0 + 12), 0u);
  EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(ring) + s0 + 16, "hello\0\0\0", 8), 0);
  EXPECT_EQ(At<uint64_t>(ring, s0 + 80), (1ull << 32) | 1u);  // counter 1, receiver bit 0
  EXPECT_EQ(At<uint64_t>(ring, s0 + 88), ~0ull);              // committed message 0
  EXPECT_EQ(At<uint32_t>(ring, s1 + 4), 1u);
  EXPECT_EQ(At<int32_t>(ring, s1 + 8), 0);  // exactly 64 bytes: one slot, no chunk
  EXPECT_EQ(At<uint8_t>(ring, s1 + 12), 0u);
  EXPECT_EQ(At<uint64_t>(ring, s1 + 88), ~1ull);

  auto m0 = rx.recv(0);
  EXPECT_EQ(Text(m0), "hello");
  EXPECT_EQ(At<uint64_t>(ring, s0 + 80), 2ull << 32);  // read: no receiver left, counter 2
  EXPECT_EQ(At<uint64_t>(ring, s0 + 88), 256u);       // n + 256 once its last reader read it
  EXPECT_EQ(Text(rx.recv(0)), Pattern(64, 'a'));
  EXPECT_TRUE(rx.recv(0).empty());
}

TEST_F(TransportTest, LargeMessagesUseAChunkOrFragmentsWhenThePoolIsExhausted) {
  channel_info rx("frag", false);
  ASSERT_TRUE(rx.connect(true));
  channel_info tx("frag", false);
  const void* ring = rx.ring();

  const std::string m65 = Pattern(65, 'A');
  ASSERT_TRUE(tx.send(m65.data(), m65.size(), 0));
  EXPECT_EQ(At<uint8_t>(ring, SlotOffset(0) + 12), 1u);
  EXPECT_EQ(At<int32_t>(ring, SlotOffset(0) + 16), 0);  // chunk 0 of the 1,024-byte pool
  EXPECT_EQ(At<int32_t>(ring, SlotOffset(0) + 8), 1);
  {
    auto b = rx.recv(0);
    EXPECT_EQ(Text(b), m65);
    // Read in place: the buffer points into the pool, whose chunk 0 is still taken.
    auto next = ipc::shm::alloc_storage(65, 1);
    EXPECT_EQ(next.first, 1);
    ipc::shm::release_storage(next.first, 65);
  }
  auto again = ipc::shm::alloc_storage(65, 1);
  EXPECT_EQ(again.first, 0);  // recycled when the buffer was dropped
  ipc::shm::release_storage(again.first, 65);

  // Hold every 1,024-byte chunk: 130 bytes then travel as three fragments.
  std::vector<int32_t> held;
  for (int i = 0; i < 32; ++i) held.push_back(ipc::shm::alloc_storage(100, 1).first);
  EXPECT_EQ(ipc::shm::alloc_storage(100, 1).first, -1);
  const std::string m130 = Pattern(130, 'k');
  ASSERT_TRUE(tx.send(m130.data(), m130.size(), 0));
  const int32_t expected_remain[] = {66, 2, -62};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(At<int32_t>(ring, SlotOffset(1 + i) + 8), expected_remain[i]);
    EXPECT_EQ(At<uint8_t>(ring, SlotOffset(1 + i) + 12), 0u);
    EXPECT_EQ(At<uint32_t>(ring, SlotOffset(1 + i) + 4), 1u);  // one msg_id for all fragments
  }
  EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(ring) + SlotOffset(3) + 16, m130.data() + 128, 2), 0);
  EXPECT_EQ(At<uint8_t>(ring, SlotOffset(3) + 16 + 2), 0u);
  EXPECT_EQ(Text(rx.recv(0)), m130);

  const std::string m128 = Pattern(128, 'q');
  ASSERT_TRUE(tx.send(m128.data(), m128.size(), 0));
  EXPECT_EQ(At<int32_t>(ring, SlotOffset(4) + 8), 64);
  EXPECT_EQ(At<int32_t>(ring, SlotOffset(5) + 8), 0);
  EXPECT_EQ(Text(rx.recv(0)), m128);
  for (int32_t id : held) ipc::shm::release_storage(id, 100);
}

TEST_F(TransportTest, ConnectionsSendersAndLateReceivers) {
  // No receiver: nothing is written.
  channel_info tx("conn", false);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tx.send("x", 1, 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "fail: send, there is no receiver on this connection.\n");
  EXPECT_EQ(tx.ring()->write_index, 0u);

  std::vector<std::unique_ptr<channel_info>> receivers;
  for (int i = 0; i < 32; ++i) {
    receivers.push_back(std::make_unique<channel_info>("conn", false));
    ASSERT_TRUE(receivers.back()->connect(true)) << i;
  }
  channel_info extra("conn", false);
  EXPECT_FALSE(extra.connect(true));
  const uint32_t freed = receivers[5]->connected_id();
  receivers[5]->disconnect();
  EXPECT_TRUE(extra.connect(true));
  EXPECT_EQ(extra.connected_id(), freed);

  // Two connections of one process: each gets the other's messages, never its own.
  ASSERT_TRUE(extra.send("from-extra", 10, 0));
  EXPECT_TRUE(extra.recv(0).empty());
  for (auto& r : receivers) {
    if (r->connected_id() != 0) EXPECT_EQ(Text(r->recv(0)), "from-extra");
  }
  // Skipping its own chunk message, a connection still lets go of the chunk.
  const std::string big = Pattern(200, 'b');
  ASSERT_TRUE(extra.send(big.data(), big.size(), 0));
  EXPECT_TRUE(extra.recv(0).empty());
  for (auto& r : receivers) {
    if (r->connected_id() != 0) EXPECT_EQ(Text(r->recv(0)), big);
  }
  auto chunk = ipc::shm::alloc_storage(200, 1);
  EXPECT_EQ(chunk.first, 0);  // every reader, the sender's own connection included, let go
  ipc::shm::release_storage(chunk.first, 200);
  ASSERT_TRUE(receivers[0]->send("to-extra", 8, 0));
  EXPECT_EQ(Text(extra.recv(0)), "to-extra");

  // A receiver that joins after a write does not get it.
  receivers[7]->disconnect();
  channel_info late("conn", false);
  ASSERT_TRUE(late.connect(true));
  EXPECT_TRUE(late.recv(0).empty());
  ASSERT_TRUE(tx.send("after", 5, 0));
  EXPECT_EQ(Text(late.recv(0)), "after");
}

TEST_F(TransportTest, FullRingEvictsTheSilentReceiverWhichThenRejoins) {
  channel_info silent("full", false);
  ASSERT_TRUE(silent.connect(true));
  channel_info tx("full", false);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(tx.send("m", 1, 0)) << i;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(tx.send("m", 1, 0));  // evicts the only receiver, then nobody is left
  const std::string notes = testing::internal::GetCapturedStdout();
  EXPECT_NE(notes.find("force_push: msg_id = 256, remain = -63, size = 1\n"), std::string::npos);
  EXPECT_NE(notes.find("force_push: k = 0, cc = 1, rem_cc = 1\n"), std::string::npos);
  EXPECT_EQ(tx.ring()->connections, 0u);

  // The evicted receiver's bit is no longer its own: it reads nothing more with it, notices,
  // joins again and receives what is written from then on.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(silent.recv(0).empty());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("reconnecting"), std::string::npos);
  EXPECT_NE(tx.ring()->connections, 0u);
  ASSERT_TRUE(tx.send("fresh", 5, 0));
  EXPECT_EQ(Text(silent.recv(0)), "fresh");
}

TEST_F(TransportTest, ForcedWriteKeepsLiveReadersAndTheChunkTheyHold) {
  channel_info reader("keep", false);
  ASSERT_TRUE(reader.connect(true));
  channel_info silent("keep", false);
  ASSERT_TRUE(silent.connect(true));
  channel_info tx("keep", false);

  const std::string big = Pattern(300, 'Z');
  ASSERT_TRUE(tx.send(big.data(), big.size(), 0));
  auto held = reader.recv(0);  // the reader keeps this chunk buffer open
  ASSERT_EQ(Text(held), big);
  for (int i = 1; i < 256; ++i) {
    ASSERT_TRUE(tx.send("s", 1, 0));
    ASSERT_EQ(Text(reader.recv(0)), "s");
  }
  testing::internal::CaptureStdout();
  ASSERT_TRUE(tx.send("over", 4, 0));  // slot 0 still waits for the silent receiver
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(tx.ring()->connections, reader.connected_id());  // only the silent one left
  EXPECT_EQ(Text(reader.recv(0)), "over");

  // The overwritten slot's chunk is still being read: it must not be handed out again.
  auto other = ipc::shm::alloc_storage(300, 1);
  EXPECT_NE(other.first, 0);
  ipc::shm::release_storage(other.first, 300);
  EXPECT_EQ(Text(held), big);
  held.reset();
  auto after = ipc::shm::alloc_storage(300, 1);
  EXPECT_EQ(after.first, 0);
  ipc::shm::release_storage(after.first, 300);
}

TEST_F(TransportTest, AClaimedButUncommittedSlotIsContentionNotAFullRing) {
  channel_info tx("race", false);
  ring_t* ring = tx.ring();
  // Writers took messages 0 to 255; every one was read except that the writer of message 0
  // won its slot and has not committed it yet.
  for (uint32_t k = 1; k < 256; ++k) std::atomic_ref<uint64_t>(ring->slots[k].commit).store(k + 256);
  std::atomic_ref<uint32_t>(ring->write_index).store(256);
  channel_info rx("race", false);
  ASSERT_TRUE(rx.connect(true));

  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = tx.send("second", 6, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ring->connections, rx.connected_id());  // nobody evicted while waiting
  // The other writer finishes message 0, which nobody connected then was to read.
  std::atomic_ref<uint64_t>(ring->slots[0].commit).store(256);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ring->connections, rx.connected_id());
  EXPECT_EQ(Text(rx.recv(0)), "second");
}

TEST_F(TransportTest, AReceiverJoiningDuringAClaimGetsThatMessageAndTheNext) {
  channel_info early("join", false);
  ASSERT_TRUE(early.connect(true));
  channel_info late("join", false);
  // A writer claimed slot 0 for the receivers it saw (only `early`), then `late` joined at
  // write index 0; the writer finished and `early` read the message.
  ring_t* ring = early.ring();
  std::atomic_ref<uint64_t>(ring->slots[0].read_state).store((1ull << 32) | early.connected_id());
  ASSERT_TRUE(late.connect(true));
  ring->slots[0].sender_id = 999;
  ring->slots[0].remain = 5 - 64;
  std::memcpy(ring->slots[0].data, "claim", 5);
  std::atomic_ref<uint32_t>(ring->write_index).store(1);
  std::atomic_ref<uint64_t>(ring->slots[0].commit).store(~0ull);
  EXPECT_EQ(Text(early.recv(0)), "claim");
  EXPECT_EQ(ring->slots[0].commit, 256u);  // read by every receiver it was written for

  EXPECT_EQ(Text(late.recv(0)), "claim");
  channel_info tx("join", false);
  ASSERT_TRUE(tx.send("next", 4, 0));
  EXPECT_EQ(Text(late.recv(0)), "next");
}

TEST_F(TransportTest, AReceiverTheRingLappedJoinsAgainInsteadOfReadingOn) {
  channel_info rx("lap", false);
  ASSERT_TRUE(rx.connect(true));
  const uint32_t old_bit = rx.connected_id();
  // While this receiver sat at message 0, a forced write went a whole lap: slot 0 now holds
  // message 256, and the bit may belong to another receiver by now.
  ring_t* ring = rx.ring();
  ring->slots[0].sender_id = 999;
  ring->slots[0].remain = 6 - 64;
  std::memcpy(ring->slots[0].data, "lapped", 6);
  std::atomic_ref<uint64_t>(ring->slots[0].read_state).store((1ull << 56) | (1ull << 32) | old_bit);
  std::atomic_ref<uint64_t>(ring->epoch).store(1ull << 56);
  std::atomic_ref<uint32_t>(ring->write_index).store(257);
  std::atomic_ref<uint64_t>(ring->slots[0].commit).store(~256ull);

  testing::internal::CaptureStdout();
  EXPECT_TRUE(rx.recv(0).empty());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("was dropped, reconnecting"), std::string::npos);
  EXPECT_NE(rx.connected_id(), 0u);
  EXPECT_NE(rx.connected_id(), old_bit);
  // The slot still waits for the old bit's holder, untouched by the one that left it.
  EXPECT_EQ(ring->slots[0].read_state & 0xFFFFFFFFu, old_bit);
  channel_info tx("lap", false);
  ASSERT_TRUE(tx.send("after", 5, 0));
  EXPECT_EQ(Text(rx.recv(0)), "after");
}

// Writes one fragment into the ring as another process's writer would.
void Inject(ring_t* ring, uint32_t receivers, uint32_t msg_id, int32_t remain, const std::string& bytes) {
  const uint32_t n = ring->write_index;
  auto& s = ring->slots[n % 256];
  s.sender_id = 4242;
  s.msg_id = msg_id;
  s.remain = remain;
  s.storage = 0;
  std::memset(s.data, 0, sizeof(s.data));
  std::memcpy(s.data, bytes.data(), bytes.size());
  std::atomic_ref<uint64_t>(s.read_state).store((1ull << 32) | receivers);
  std::atomic_ref<uint32_t>(ring->write_index).store(n + 1);
  std::atomic_ref<uint64_t>(s.commit).store(~static_cast<uint64_t>(n));
}

TEST_F(TransportTest, UnfinishedMessagesFarFromANewOneArePrunedNearOnesStay) {
  channel_info rx("prune", false);
  ASSERT_TRUE(rx.connect(true));
  ring_t* ring = rx.ring();
  const std::string head(64, 'h');
  // 1,025 messages whose first fragment came and whose last never will.
  for (uint32_t id = 0; id < 1025; ++id) {
    Inject(ring, rx.connected_id(), id, 10, head);
    if (id % 200 == 199 || id == 1024) ASSERT_TRUE(rx.recv(0).empty());
  }
  // A new message more than 8,192 ids away from the oldest ones drops those.
  Inject(ring, rx.connected_id(), 9000, 10, head);
  ASSERT_TRUE(rx.recv(0).empty());
  // 808 is 8,192 away: it stays and completes.
  Inject(ring, rx.connected_id(), 808, 10 - 64, std::string(10, 't'));
  auto whole = rx.recv(0);
  EXPECT_EQ(Text(whole), head + std::string(10, 't'));
  // 807 was dropped: its last fragment arrives alone and is taken as a message of its own.
  Inject(ring, rx.connected_id(), 807, 10 - 64, std::string(10, 'u'));
  EXPECT_EQ(Text(rx.recv(0)), std::string(10, 'u'));
}

TEST_F(TransportTest, ProcessesWhoseFirstChannelsDifferInNamespaceStillHearEachOther) {
  Signal ready, sent;
  pid_t receiver = Fork([&] {
    channel_info first("first-global", true);
    channel_info rx("shared", true);
    if (!rx.connect(true)) return 1;
    ready.Notify();
    if (sent.Wait() != '1') return 2;
    auto b = rx.recv(2000);
    return Text(b) == "hello" ? 0 : 3;
  });
  ASSERT_EQ(ready.Wait(), '1');
  pid_t sender = Fork([&] {
    channel_info first("first-local", false);
    channel_info tx("shared", true);
    const bool ok = tx.send("hello", 5, 0);
    sent.Notify();
    return ok ? 0 : 1;
  });
  EXPECT_EQ(Join(sender), 0);
  EXPECT_EQ(Join(receiver), 0);
}

TEST_F(TransportTest, WaitingReceiveEndsWhenInterruptedAndOnTimeout) {
  // In a process of its own, bounded well below the receive's own time-out: a receive that
  // only ends by that time-out fails this test instead of passing late.
  pid_t child = Fork([] {
    channel_info rx("idle", false);
    if (!rx.connect(true)) return 1;
    if (!rx.recv(0).empty() || !rx.recv(30).empty()) return 2;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      rx.interrupt();
    });
    const bool empty = rx.recv(600000).empty();
    stopper.join();
    return empty ? 0 : 3;
  });
  EXPECT_EQ(ipc_test::JoinWithin(child, 20000), 0);
}

TEST_F(TransportTest, LeavingTakesTheBitOffEveryMessageLeftUnread) {
  channel_info stays("leave", false);
  ASSERT_TRUE(stays.connect(true));
  channel_info leaves("leave", false);
  ASSERT_TRUE(leaves.connect(true));
  const uint32_t bit = leaves.connected_id();
  channel_info tx("leave", false);
  const std::string big = Pattern(500, 'L');
  ASSERT_TRUE(tx.send("a", 1, 0));
  ASSERT_TRUE(tx.send(big.data(), big.size(), 0));
  ASSERT_TRUE(tx.send("c", 1, 0));
  leaves.disconnect();
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(tx.ring()->slots[i].read_state & bit, 0u) << i;
  EXPECT_EQ(Text(stays.recv(0)), "a");
  EXPECT_EQ(Text(stays.recv(0)), big);
  EXPECT_EQ(Text(stays.recv(0)), "c");
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(tx.ring()->slots[i].commit, i + 256u) << i;  // read by all
  // The chunk went back to its pool with the last reader that mattered.
  auto again = ipc::shm::alloc_storage(500, 1);
  EXPECT_EQ(again.first, 0);
  ipc::shm::release_storage(again.first, 500);
}

TEST_F(TransportTest, ChunkIdsOutsideThePoolAreRefusedAndAFreeIdIsNotFreedTwice) {
  for (int32_t id : {-1, 32, 1000}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ipc::shm::find_storage(id, 100), nullptr) << id;
    ipc::shm::recycle_storage(id, 100, ~0u, 1);
    ipc::shm::release_storage(id, 100);
    EXPECT_FALSE(ipc::shm::has_reader(id, 100, 1)) << id;
    testing::internal::GetCapturedStderr();
  }
  // Releasing a chunk that is already free leaves one entry for it in the free list.
  auto first = ipc::shm::alloc_storage(100, 1);
  ASSERT_EQ(first.first, 0);
  ipc::shm::release_storage(first.first, 100);
  ipc::shm::release_storage(first.first, 100);
  std::set<int32_t> ids;
  for (int i = 0; i < 32; ++i) {
    auto c = ipc::shm::alloc_storage(100, 1);
    ASSERT_GE(c.first, 0) << i;
    EXPECT_TRUE(ids.insert(c.first).second) << c.first;
  }
  EXPECT_EQ(ipc::shm::alloc_storage(100, 1).first, -1);
  for (int32_t id : ids) ipc::shm::release_storage(id, 100);
}

TEST(ChunkSizeTest, SizeClassesFollowTheMessageSizePlusItsHeader) {
  struct Case {
    size_t size, chunk;
  };
  for (const Case& c : {Case{65, 1024}, Case{1016, 1024}, Case{1017, 2048}, Case{2040, 2048}, Case{2041, 3072},
                        Case{65528, 65536}, Case{65529, 66560}}) {
    EXPECT_EQ(ipc::shm::chunk_size(c.size), c.chunk) << c.size;
  }
}

TEST_F(TransportTest, APeerHoldingAWaiterLockForeverDoesNotStopReceiversOrShutdown) {
  // A process stopped inside a channel's short locked section keeps the lock indefinitely.
  Signal locked;
  pid_t holder = Fork([&] {
    ipc::shm::waiter w;
    if (!w.open("__RD_CONN__stuck", false) || !w.lock().lock()) return 1;
    ipc::shm::waiter c;
    if (!c.open("__CC_CONN__stuck", false) || !c.lock().lock()) return 2;
    locked.Notify();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  ASSERT_EQ(locked.Wait(), '1');
  pid_t user = Fork([] {
    testing::internal::CaptureStderr();
    channel_info rx("stuck", false);
    if (!rx.connect(true)) return 1;
    if (!rx.recv(100).empty()) return 2;
    rx.interrupt();
    rx.disconnect();
    return 0;
  });
  EXPECT_EQ(ipc_test::JoinWithin(user, 20000), 0);
  ipc_test::Kill(holder);
  Join(holder);
}

TEST_F(TransportTest, WaitingReceiverGetsAMessageFromAnotherProcess) {
  channel_info rx("wait", true);
  ASSERT_TRUE(rx.connect(true));
  pid_t child = Fork([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    channel_info tx("wait", true);
    return tx.send("late", 4, 0) ? 0 : 1;
  });
  EXPECT_EQ(Text(rx.recv(10000)), "late");
  EXPECT_EQ(Join(child), 0);
}

TEST_F(TransportTest, WritersRacingWithoutWaitingNeverEvictAReceiverOfANonFullRing) {
  // 4 x 60 messages fit in the ring even if nobody reads, so no writer may ever find it full.
  constexpr int kWriters = 4, kPerWriter = 60;
  channel_info rx("racing", true);
  ASSERT_TRUE(rx.connect(true));
  Signal go;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(Fork([&, w] {
      channel_info tx("racing", true);
      if (go.Wait() != 'g') return 20;
      for (int s = 0; s < kPerWriter; ++s) {
        const std::string m = std::to_string(w) + ":" + std::to_string(s);
        if (!tx.send(m.data(), m.size(), 0)) return 21;
      }
      return 0;
    }));
  }
  for (int w = 0; w < kWriters; ++w) go.Notify('g');
  for (pid_t p : writers) EXPECT_EQ(Join(p), 0);
  EXPECT_EQ(rx.ring()->connections, rx.connected_id());
  std::set<std::string> seen;
  for (auto b = rx.recv(0); !b.empty(); b = rx.recv(0)) EXPECT_TRUE(seen.insert(Text(b)).second);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kPerWriter));
}

// Every message names its writer and sequence number; its body is derived from both.
std::string MeshMessage(int writer, int seq) {
  static const size_t kSizes[] = {8, 63, 64, 65, 130, 700, 1500, 3000};
  std::string head = std::to_string(writer) + ":" + std::to_string(seq) + ":";
  const size_t size = std::max(kSizes[(writer + seq) % 8], head.size());
  std::string body = head;
  while (body.size() < size) body += static_cast<char>('a' + (writer * 7 + seq + body.size()) % 26);
  return body;
}

TEST_F(TransportTest, ThreeWritersThreeReadersEveryLiveReaderGetsEveryMessageOnce) {
  constexpr int kWriters = 3, kReaders = 3, kPerWriter = 150;
  Signal ready, go;
  std::vector<pid_t> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(Fork([&] {
      channel_info rx("mesh", true);
      if (!rx.connect(true)) return 10;
      ready.Notify();
      std::set<std::pair<int, int>> seen;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (seen.size() < static_cast<size_t>(kWriters * kPerWriter)) {
        if (std::chrono::steady_clock::now() > deadline) return 11;
        auto b = rx.recv(1000);
        if (b.empty()) continue;
        const std::string text = Text(b);
        int w = -1, s = -1;
        if (std::sscanf(text.c_str(), "%d:%d:", &w, &s) != 2) return 12;
        if (text != MeshMessage(w, s)) return 13;            // intact
        if (!seen.insert({w, s}).second) return 14;          // exactly once
      }
      return 0;
    }));
  }
  for (int r = 0; r < kReaders; ++r) ASSERT_EQ(ready.Wait(), '1');
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(Fork([&, w] {
      if (go.Wait() != 'g') return 20;
      channel_info tx("mesh", true);
      for (int s = 0; s < kPerWriter; ++s) {
        const std::string m = MeshMessage(w, s);
        if (!tx.send(m.data(), m.size(), 2000)) return 21;
      }
      return 0;
    }));
  }
  for (int w = 0; w < kWriters; ++w) go.Notify('g');
  for (pid_t p : writers) EXPECT_EQ(Join(p), 0);
  for (pid_t p : readers) EXPECT_EQ(Join(p), 0);
}

}  // namespace

namespace {

// Every reader waiting on a channel wakes on each write. The writer sends one packet, then
// waits until every reader has it before the next, with a pause between for the readers to
// go back to sleep: a reader whose wake-up went to another sleeps on until its receive times
// out (10 s here), far past the 2 s the writer allows.
TEST_F(TransportTest, EveryWaitingReaderWakesOnEachWrite) {
  for (const int readers : {2, 3}) {
    SCOPED_TRACE(::testing::Message() << readers << " readers");
    constexpr int kPackets = 150;
    std::vector<std::unique_ptr<Signal>> ready, got;
    std::vector<pid_t> pids;
    for (int r = 0; r < readers; ++r) {
      ready.push_back(std::make_unique<Signal>());
      got.push_back(std::make_unique<Signal>());
      Signal& my_ready = *ready.back();
      Signal& my_got = *got.back();
      pids.push_back(Fork([&my_ready, &my_got] {
        channel_info rx("wake", true);
        if (!rx.connect(true)) return 2;
        my_ready.Notify();
        for (int i = 0; i < kPackets; ++i) {
          auto b = rx.recv(10000);
          if (b.empty()) return 3;
          my_got.Notify(Text(b) == std::to_string(i) ? '1' : 'x');
        }
        return 0;
      }));
    }
    for (auto& s : ready) ASSERT_EQ(s->Wait(), '1');
    channel_info tx("wake", true);
    int late = 0;
    for (int i = 0; i < kPackets; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string text = std::to_string(i);
      ASSERT_TRUE(tx.send(text.data(), text.size(), 1000)) << i;
      for (auto& s : got) {
        const char c = s->Wait(2000);
        EXPECT_NE(c, 'x') << "packet " << i << " arrived changed";
        if (c == 0) ++late;
        if (c == 0) s->Wait(15000);  // keep the readers in step for the rest
      }
    }
    EXPECT_EQ(late, 0) << "packets handled only after the next was due";
    for (pid_t p : pids) EXPECT_EQ(ipc_test::JoinWithin(p, 20000), 0);
  }
}

// A process built to the older condition layout, written from its algorithm with the
// platform's objects alone: its waiters count themselves in the first word of the segment
// "_cond_shm_<C>" under the mutex "_cond_lock_<C>" and sleep on the semaphore
// "_cond_sem_<C>"; its broadcast posts the semaphore by that count and sets it to 0.
class OlderCondition {
 public:
  OlderCondition(const std::string& c, bool global) {
    const std::string prefix = global ? "Global\\" : "Local\\";
    ok_ = sem_.Open(prefix + "_cond_sem_" + c, 0, 0x7FFFFFFF) && lock_.Open(prefix + "_cond_lock_" + c) &&
          counter_.Open(prefix + "__IPC_SHM___cond_shm_" + c, 4);
  }
  bool ok() const { return ok_; }
  // `m` is held by the caller, and held again on return. True when a broadcast woke it.
  bool Wait(platform::kobj::NamedMutex& m, uint32_t ms) {
    using platform::kobj::WaitResult;
    lock_.Lock();
    count().store(count().load() < 0 ? 1 : count().load() + 1);
    lock_.Unlock();
    const WaitResult r = platform::kobj::SignalAndWait(m, sem_, ms);
    m.Lock();
    if (r != WaitResult::kSignaled) {
      lock_.Lock();
      count().store(count().load() - 1);
      lock_.Unlock();
    }
    return r == WaitResult::kSignaled;
  }
  int32_t Count() { return count().load(); }
  bool Broadcast() {
    lock_.Lock();
    bool posted = false;
    if (const int32_t n = count().load(); n > 0) {
      posted = sem_.Post(static_cast<uint32_t>(n));
      count().store(0);
    }
    lock_.Unlock();
    return posted;
  }

 private:
  std::atomic_ref<int32_t> count() { return std::atomic_ref<int32_t>(*static_cast<int32_t*>(counter_.data())); }

  platform::kobj::NamedSemaphore sem_;
  platform::kobj::NamedMutex lock_;
  platform::kobj::SharedMemory counter_;
  bool ok_ = false;
};

// A reader of the older layout waits for the next write on the channel's read condition, as
// at its 2 s receive time-out. Each write of this side wakes it, whether the writer sends
// on the channel itself or posts the packet for the channel's sending thread.
TEST_F(TransportTest, AWaiterOfTheOlderLayoutIsWokenByEachWrite) {
  const std::string name = ipc::GetClientName(ipc::kVizaraVev);
  for (const bool posted : {false, true}) {
    SCOPED_TRACE(posted ? "posted" : "sent");
    constexpr int kRounds = 20;
    channel_info rx(name, true);  // a reader of this side, so that writes are taken
    ASSERT_TRUE(rx.connect(true));
    Signal ready, woke;
    ipc_test::Reaper reaper;  // the older waiter of a failed round goes with it
    const pid_t older = reaper.Add(Fork([&] {
      platform::kobj::NamedMutex lock;
      OlderCondition cond("_waiter_cond___RD_CONN__" + name, true);
      if (!lock.Open("_waiter_lock___RD_CONN__" + name) || !cond.ok()) return 2;
      for (int i = 0; i < kRounds; ++i) {
        if (lock.Lock() != platform::kobj::WaitResult::kSignaled) return 3;
        ready.Notify();
        const bool signalled = cond.Wait(lock, 2000);
        lock.Unlock();
        woke.Notify(signalled ? 's' : 't');
      }
      return 0;
    }));
    channel_info tx(name, true);
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(ready.Wait(10000), '1') << i;
      const std::string text = std::to_string(i);
      if (posted) {
        ASSERT_TRUE(ipc::Post(std::make_shared<ipc::IpcPacket>(ipc::kInstaller, ipc::kVizaraVev, ipc::kMsgAppStatus,
                                                               nlohmann::json{{"i", i}}, false),
                              true));
      } else {
        ASSERT_TRUE(tx.send(text.data(), text.size(), 1000)) << i;
      }
      const char c = woke.Wait(10000);
      ASSERT_NE(c, 0) << "the older waiter is gone";
      // One is enough: twenty rounds of 2 s would only say it later.
      ASSERT_EQ(c, 's') << "write " << i << " was heard by the older waiter only at its time-out: writes do not "
                        << "wake waiters of the older layout";
      while (!rx.recv(0).empty()) {
      }
    }
    EXPECT_EQ(ipc_test::JoinWithin(older, 20000), 0);
    reaper.Forget(older);
  }
}

// Each write wakes a waiter of the older layout once: the writer posts the semaphore by the
// older waiters' count and sets that count to 0, as their own writers do. A count left
// standing would post again at every later write, and the semaphore's surplus would wake
// older waiters with no write at all.
TEST_F(TransportTest, AWriteWakesAnOlderWaiterOnceAndClearsTheirCount) {
  const std::string name = ipc::GetClientName(ipc::kVizaraVev);
  const std::string cond_name = "_waiter_cond___RD_CONN__" + name;
  constexpr int kRounds = 6;
  channel_info rx(name, true);  // a reader of this side, so that writes are taken
  ASSERT_TRUE(rx.connect(true));
  Signal ready, woke, next;
  ipc_test::Reaper reaper;
  const pid_t older = reaper.Add(Fork([&] {
    platform::kobj::NamedMutex lock;
    OlderCondition cond(cond_name, true);
    if (!lock.Open("_waiter_lock___RD_CONN__" + name) || !cond.ok()) return 2;
    for (int i = 0; i < kRounds; ++i) {
      // The test reads the count between rounds, with nobody waiting.
      if (i > 0 && next.Wait(10000) != 'n') return 4;
      if (lock.Lock() != platform::kobj::WaitResult::kSignaled) return 3;
      ready.Notify();
      const bool signalled = cond.Wait(lock, 3000);
      lock.Unlock();
      woke.Notify(signalled ? 's' : 't');
    }
    return 0;
  }));
  OlderCondition seen(cond_name, true);  // for its count only
  ASSERT_TRUE(seen.ok());
  channel_info tx(name, true);
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(ready.Wait(10000), '1') << i;
    // Nothing is written yet: a wake-up now is one a write before left behind.
    const char early = woke.Wait(300);
    ASSERT_EQ(early, 0) << "round " << i << ": the older waiter woke with no write (a surplus on its semaphore)";
    const std::string text = std::to_string(i);
    ASSERT_TRUE(tx.send(text.data(), text.size(), 1000)) << i;
    ASSERT_EQ(woke.Wait(10000), 's') << "round " << i << ": the write did not wake the older waiter";
    // The woken waiter does not count itself out: the writer did.
    ASSERT_EQ(seen.Count(), 0) << "round " << i << ": the older waiters' count was left after the write";
    while (!rx.recv(0).empty()) {
    }
    next.Notify('n');
  }
  EXPECT_EQ(ipc_test::JoinWithin(older, 20000), 0);
  reaper.Forget(older);
}

// A writer of the older layout broadcasts again and again, setting its count to 0 each time,
// while this side's reader waits for every write of this side: it never misses one.
TEST_F(TransportTest, AWriterOfTheOlderLayoutNeverDelaysAReaderOfThisSide) {
  constexpr int kPackets = 60;
  Signal ready, got;
  const pid_t reader = Fork([&] {
    channel_info rx("mixed", true);
    if (!rx.connect(true)) return 2;
    ready.Notify();
    for (int i = 0; i < kPackets; ++i) {
      auto b = rx.recv(10000);
      if (b.empty()) return 3;
      got.Notify(Text(b) == std::to_string(i) ? '1' : 'x');
    }
    return 0;
  });
  const pid_t older = Fork([&]() -> int {
    OlderCondition cond("_waiter_cond___RD_CONN__mixed", true);
    if (!cond.ok()) return 2;
    for (;;) {
      cond.Broadcast();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_EQ(ready.Wait(), '1');
  channel_info tx("mixed", true);
  int late = 0;
  for (int i = 0; i < kPackets; ++i) {
    // Time for the reader to go back to sleep and for the older writer to clear its count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string text = std::to_string(i);
    ASSERT_TRUE(tx.send(text.data(), text.size(), 1000)) << i;
    const char c = got.Wait(2000);
    EXPECT_NE(c, 'x') << "packet " << i << " arrived changed";
    if (c == 0) {
      ++late;
      got.Wait(15000);  // keep the reader in step for the rest
    }
  }
  EXPECT_EQ(late, 0) << "packets handled only after the next was due";
  EXPECT_EQ(ipc_test::JoinWithin(reader, 20000), 0);
  ipc_test::Kill(older);
  Join(older);
}

// A reader that reads one message every 300 ms while four writers meet the full ring for
// several seconds: the ring moves on every 300 ms, so however long a writer has waited in
// all, the reader is never forced out and gets every message in order.
TEST_F(TransportTest, ASlowButLiveReaderIsNeverForcedOut) {
  constexpr int kWriters = 4, kEach = 4;
  Signal ready, go;
  const pid_t reader = Fork([&] {
    channel_info rx("slow", true);
    if (!rx.connect(true)) return 2;
    const uint32_t bit = rx.connected_id();
    ready.Notify();
    if (go.Wait(20000) != 'g') return 20;
    std::vector<int> next(kWriters + 1, 0);
    for (int got = 0; got < 256 + kWriters * kEach; ++got) {
      // Slow while the writers wait (their 16 messages need 16 slots), fast for the rest.
      if (got < 24) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto b = rx.recv(10000);
      if (b.empty()) return 3;
      int w = 0, i = 0;
      if (std::sscanf(Text(b).c_str(), "%d:%d", &w, &i) != 2 || w < 0 || w > kWriters) return 4;
      if (i != next[w]++) return 5;  // a message was lost
      if (rx.connected_id() != bit) return 6;  // forced out and joined again
    }
    return 0;
  });
  ASSERT_EQ(ready.Wait(), '1');
  {
    // The ring full before the writers start; the reader begins reading as they do.
    channel_info tx("slow", true);
    for (int i = 0; i < 256; ++i) {
      const std::string text = std::to_string(kWriters) + ":" + std::to_string(i);
      ASSERT_TRUE(tx.send(text.data(), text.size(), 0)) << i;
    }
  }
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(Fork([w] {
      channel_info tx("slow", true);
      for (int i = 0; i < kEach; ++i) {
        const std::string text = std::to_string(w) + ":" + std::to_string(i);
        if (!tx.send(text.data(), text.size(), 1000)) return 10 + i;
      }
      return 0;
    }));
  }
  go.Notify('g');
  for (pid_t p : writers) EXPECT_EQ(ipc_test::JoinWithin(p, 60000), 0);
  EXPECT_EQ(ipc_test::JoinWithin(reader, 60000), 0) << "1 no receiver, 3 nothing came, 5 a message lost, 6 forced out";
}

// A receiver behind the full ring says it is alive (its loop is held back by its handler) for
// half as long again as a writer may lose the ring to others (10 x its wait), reading nothing;
// a healthy reader reads everything. The time it says so is not time lost: the writer waits
// on, and once the receiver stops saying so it is forced out (its handler is stuck), or it
// reads on and makes room (its handler was slow). Either way the message is placed and the
// healthy reader gets it; a writer that gave up there lost it for every reader.
TEST_F(TransportTest, AWriterWaitsOnWhileAReceiverBehindSaysItIsAlive) {
  constexpr uint64_t kWaitMs = 500;  // the writer's give-up: 5 s of no room
  constexpr auto kSaysAlive = std::chrono::milliseconds(15 * kWaitMs);
  struct Case {
    const char* what;
    bool reads_on;
  } cases[] = {{"then stuck", false}, {"then reads on", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("alive-") + (c.reads_on ? "reads" : "stuck");
    Signal healthy_ready, behind_ready, full, heard, done;
    ipc_test::Reaper reaper;
    const pid_t healthy = reaper.Add(Fork([&] {
      channel_info rx(name, true);
      if (!rx.connect(true)) return 2;
      healthy_ready.Notify();
      for (;;) {
        auto b = rx.recv(60000);
        if (b.empty()) return 3;
        if (Text(b) == "status") break;
      }
      heard.Notify('h');
      return done.Wait(60000) == 'd' ? 0 : 4;
    }));
    const pid_t behind = reaper.Add(Fork([&] {
      channel_info rx(name, true);
      if (!rx.connect(true)) return 2;
      const uint32_t bit = rx.connected_id();
      behind_ready.Notify();
      if (full.Wait(60000) != 'f') return 4;
      for (const auto until = std::chrono::steady_clock::now() + kSaysAlive; std::chrono::steady_clock::now() < until;) {
        rx.mark_alive();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      while (c.reads_on) {
        auto b = rx.recv(60000);
        if (b.empty()) return 6;
        if (rx.connected_id() != bit) return 7;  // forced out and joined again
        if (Text(b) == "status") break;
      }
      return done.Wait(60000) == 'd' ? 0 : 5;
    }));
    ASSERT_EQ(healthy_ready.Wait(), '1');
    ASSERT_EQ(behind_ready.Wait(), '1');
    channel_info tx(name, true);
    const uint32_t both = tx.ring()->connections;
    ASSERT_EQ(__builtin_popcount(both), 2);
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(tx.send("f", 1, 0)) << i;
    full.Notify('f');
    testing::internal::CaptureStdout();
    const bool sent = tx.send("status", 6, kWaitMs);
    const std::string notes = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sent) << "the writer gave up while the receiver behind said it is alive: lost for every reader";
    if (!sent) continue;  // the reaper ends the peers
    EXPECT_EQ(heard.Wait(60000), 'h') << "the healthy reader never got the message";
    const uint32_t left = std::atomic_ref<uint32_t>(tx.ring()->connections).load();
    if (c.reads_on) {
      EXPECT_EQ(notes.find("force_push"), std::string::npos) << notes;
      EXPECT_EQ(left, both) << "a receiver that read on was forced out";
    } else {
      EXPECT_NE(notes.find("force_push: k = "), std::string::npos) << notes;
      EXPECT_EQ(__builtin_popcount(left), 1) << "the stuck receiver was not forced out";
    }
    done.Notify('d');
    done.Notify('d');
    EXPECT_EQ(ipc_test::JoinWithin(behind, 60000), 0) << "6 nothing came, 7 forced out";
    EXPECT_EQ(ipc_test::JoinWithin(healthy, 60000), 0);
    reaper.Forget(behind);
    reaper.Forget(healthy);
  }
}

}  // namespace
