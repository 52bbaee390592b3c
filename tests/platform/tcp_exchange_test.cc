/*
 * Runs TcpExchange against real loopback sockets. Each test starts a scripted peer, made of a
 * listener and one thread that serves a single accepted connection, calls the exchange from the
 * test's thread, and checks the error name, numeric code, connected and hurried flags and reply
 * bytes. Peer behaviours first read the request up to the client's half-close. Then they answer,
 * stall, trickle, flood or reset, which exercises the connect, idle and overall waits, the reply
 * cap with and without draining, and send and receive failures. Further tests cover refused and
 * never-completing connects, hurry, name resolution, concurrent calls and a round trip to the
 * event collector.
 */
#include "platform/tcp_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

// Binds to loopback with port zero so the kernel picks a free port, then reads the chosen port
// back through getsockname; no two tests fight over a fixed number. With listen_too false the port
// is held but nothing listens, so a connect to it is refused.
int LoopbackSocket(uint16_t* port, int backlog, bool listen_too = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (listen_too) {
    EXPECT_EQ(::listen(fd, backlog), 0);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A loopback listener whose single connection is served by `behaviour` on its own thread.
class Peer {
 public:
  using Behaviour = std::function<void(int fd, Peer& peer)>;

  // The listener exists before the constructor returns, so the client may connect at once; its
  // connection waits in the backlog of 8 until the thread accepts it. The thread serves exactly
  // one connection and closes it when the behaviour returns.
  explicit Peer(Behaviour behaviour) {
    listener_ = LoopbackSocket(&port_, 8);
    thread_ = std::thread([this, behaviour] {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor shuts the listener down before joining, so an accept still blocked here
      // fails and the thread ends even when no client ever connected.
      if (fd < 0) return;
      // A safety net for a broken client; the behaviours end on their own.
      timeval tv{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      behaviour(fd, *this);
      ::close(fd);
    });
  }

  // Order matters: stop_ releases Hold and ends the Stopping loops, the shutdown wakes an accept
  // still waiting, and only then can join return; the listener is closed after the join, so the
  // thread never uses a closed descriptor.
  ~Peer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  uint16_t port() const { return port_; }

  // Blocks until the test ends.
  void Hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form also covers a notify that came before the wait began, and spurious
    // wakeups.
    cv_.wait(lock, [this] { return stop_; });
  }
  // Polled by behaviours that send in a loop, so they end once the Peer is being destroyed.
  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }

  // What the client sent, once the peer has read it all (got_request orders the two threads).
  std::string ReceivedRequest() {
    while (!got_request) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return request;
  }

  std::string request;  // written by the peer thread only until got_request
  // Set last by ReadToHalfClose; the hurry test also reads it as the sign that the peer holds the
  // whole request.
  std::atomic<bool> got_request{false};

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Reads until recv returns 0, meaning the client shut down its sending side, or fails. The request
// is therefore complete only if the exchange half-closes after sending. An error or the 30 s
// receive timeout also ends the loop, keeping whatever arrived.
void ReadToHalfClose(int fd, Peer& peer) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    peer.request.append(buf, static_cast<size_t>(n));
  }
  peer.got_request = true;
}

// Loops because send may take fewer bytes than asked. MSG_NOSIGNAL turns a send into a broken
// connection into an error return rather than SIGPIPE. It returns false at the first failure,
// which the flooding behaviours use as their stop condition.
bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Lingering on with a zero timeout makes the later close send a reset instead of a FIN. That close
// happens when the behaviour returns to the Peer thread.
void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Sets the four limits in order: connect wait, idle wait between reads, overall deadline and reply
// cap, which defaults to 64 KiB.
TcpExchangeOptions Limits(milliseconds connect, milliseconds idle, milliseconds deadline, size_t cap = 64 * 1024) {
  TcpExchangeOptions o;
  o.limits = {connect, idle, deadline, cap};
  return o;
}

// kLong is far beyond any case's run time, so it never fires; kShort is the one limit a case
// expects to hit.
constexpr milliseconds kLong{30000};
constexpr milliseconds kShort{300};

// With drain_past_cap the exchange keeps reading past the cap instead of failing with
// kReplyTooLarge; the reply keeps only the first cap bytes, as the drained cases check.
TcpExchangeOptions Draining(milliseconds deadline, size_t cap) {
  TcpExchangeOptions o = Limits(kLong, kLong, deadline, cap);
  o.drain_past_cap = true;
  return o;
}

struct PeerCase {
  const char* name;
  Peer::Behaviour behaviour;
  TcpExchangeOptions options;
  std::string request;
  TcpError error;
  int wsa_error;  // -1: any
  // Null when the reply is not checked.
  std::function<void(const std::string& reply)> check_reply;
};

TEST(TcpExchange, AgainstLoopbackPeers) {
  // An 8 MiB request, so the client is still sending when the reset cases answer after one byte.
  const std::string big(8 << 20, 'q');
  const PeerCase cases[] = {
      {"answers and closes",
       [](int fd, Peer& p) {
         ReadToHalfClose(fd, p);
         SendAll(fd, "re:" + p.request);
       },
       Limits(kLong, kLong, kLong), "hello\r\n", TcpError::kNone, 0,
       [](const std::string& r) { EXPECT_EQ(r, "re:hello\r\n"); }},
      {"closes without a reply", ReadToHalfClose, Limits(kLong, kLong, kLong), "x", TcpError::kNone, 0,
       [](const std::string& r) { EXPECT_EQ(r, ""); }},
      {"stalls after the request",
       [](int fd, Peer& p) {
         ReadToHalfClose(fd, p);
         // No reply and no close, so only the short idle wait can end the exchange.
         p.Hold();
       },
       Limits(kLong, kShort, kLong), "x", TcpError::kIdleTimeout, 10060,
       [](const std::string& r) { EXPECT_EQ(r, ""); }},
      {"trickles a byte at a time",
       [](int fd, Peer& p) {
         ReadToHalfClose(fd, p);
         // A byte every 10 ms keeps every idle wait short of its limit, so the 300 ms overall
         // deadline is what ends it; some bytes must already be in the reply.
         while (!p.Stopping() && ::send(fd, "t", 1, MSG_NOSIGNAL) == 1)
           std::this_thread::sleep_for(milliseconds(10));
       },
       Limits(kLong, kLong, kShort), "x", TcpError::kDeadline, 10060,
       [](const std::string& r) { EXPECT_NE(r.find('t'), std::string::npos); }},
      {"reply exactly at the cap",
       [](int fd, Peer& p) {
         ReadToHalfClose(fd, p);
         // Exactly 65536 bytes, equal to the cap, is accepted; the next case sends one byte more.
         SendAll(fd, std::string(64 * 1024, 'r'));
       },
       Limits(kLong, kLong, kLong), "x", TcpError::kNone, 0,
       [](const std::string& r) { EXPECT_EQ(r.size(), 64u * 1024); }},
      {"reply one byte past the cap",
       [](int fd, Peer& p) {
         ReadToHalfClose(fd, p);
         // 65537 bytes, one past the cap; how much the reply holds is left loose, only the error
         // is pinned.
         SendAll(fd, std::string(64 * 1024 + 1, 'r'));
       },
       Limits(kLong, kLong, kLong), "x", TcpError::kReplyTooLarge, 10040,
       [](const std::string& r) { EXPECT_LE(r.size(), 64u * 1024 + 1); }},
      {"endless reply",
       [](int fd, Peer& p) {
         ReadToHalfClose(fd, p);
         const std::string chunk(4096, 'e');
         // The peer never stops, so the cap of 1000 must end the exchange; the expected 1001 bytes
         // show reading stops at the first byte past the cap.
         while (!p.Stopping() && SendAll(fd, chunk)) {
         }
       },
       Limits(kLong, kLong, kLong, 1000), "x", TcpError::kReplyTooLarge, 10040,
       [](const std::string& r) { EXPECT_EQ(r.size(), 1001u); }},
      {"reply past the cap, drained",
       [](int fd, Peer& p) {
         ReadToHalfClose(fd, p);
         // 1 MiB plus 4 against a 64 KiB cap: the drain reads on to the peer's close and reports
         // success, keeping "head" and the next 65532 bytes.
         SendAll(fd, "head" + std::string(1 << 20, 'r'));
       },
       Draining(kLong, 64 * 1024), "x", TcpError::kNone, 0,
       [](const std::string& r) { EXPECT_EQ(r, "head" + std::string(64 * 1024 - 4, 'r')); }},
      {"endless reply, drained to the deadline",
       [](int fd, Peer& p) {
         ReadToHalfClose(fd, p);
         const std::string chunk(4096, 'e');
         // Draining means the cap cannot end this endless reply, so the 300 ms deadline does, with
         // the reply held at exactly 1000 bytes.
         while (!p.Stopping() && SendAll(fd, chunk)) {
         }
       },
       Draining(kShort, 1000), "x", TcpError::kDeadline, 10060,
       [](const std::string& r) { EXPECT_EQ(r.size(), 1000u); }},
      {"resets after the request",
       [](int fd, Peer& p) {
         ReadToHalfClose(fd, p);
         // The reset comes after the whole request was read, so the client meets it while
         // receiving.
         Reset(fd);
       },
       Limits(kLong, kLong, kLong), "x", TcpError::kReceive, 10054, nullptr},
      {"resets while a large request goes out",
       [](int fd, Peer&) {
         char first;
         ::recv(fd, &first, 1, 0);  // the client is connected and sending
         // Most of the 8 MiB is still unsent, so the client's send fails; its numeric code is not
         // pinned (-1).
         Reset(fd);
       },
       Limits(kLong, kLong, kLong), big, TcpError::kSend, -1, nullptr},
      // A reset after the peer's FIN reports EPIPE, which raises SIGPIPE unless the send says not to.
      {"closes, then resets, while a large request goes out",
       [](int fd, Peer&) {
         char first;
         ::recv(fd, &first, 1, 0);
         ::shutdown(fd, SHUT_WR);
         // The FIN goes out first and the reset 20 ms later, so the client keeps sending into a
         // connection the peer has already finished.
         std::this_thread::sleep_for(milliseconds(20));
         Reset(fd);
       },
       Limits(kLong, kLong, kLong), big, TcpError::kSend, -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer per case; its destructor at the end of each pass stops any Hold or send loop
    // and joins the thread.
    Peer peer(c.behaviour);
    auto r = TcpExchange("127.0.0.1", peer.port(), c.request, c.options);
    // Comparing names rather than enum values makes a failure print readable text.
    EXPECT_EQ(TcpErrorName(r.error), std::string(TcpErrorName(c.error)));
    if (c.wsa_error >= 0) {
      EXPECT_EQ(r.wsa_error, c.wsa_error);
    }
    EXPECT_TRUE(r.connected);
    // No case sets hurry, so hurried must stay false.
    EXPECT_FALSE(r.hurried);
    if (c.check_reply) c.check_reply(r.reply);
    if (c.error == TcpError::kNone) {
      // Only a successful exchange must have half-closed after the full request; ReceivedRequest
      // waits for got_request before reading.
      EXPECT_EQ(peer.ReceivedRequest(), c.request);
    }
  }
}

// Binds the calling thread to `cpu`.
void RunOn(int cpu) {
  // A pid of 0 makes sched_setaffinity apply to the calling thread on Linux, so each sender and
  // the client thread pin only themselves.
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  EXPECT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
}

// A peer that sends past the cap as fast as it can and never closes: the client finds data
// at every read, so it never waits where the waits look at the deadline. So that the peer
// stays ahead on a busy machine too, its senders and the client share one processor, where
// the client has the lowest priority: it reads only while every sender is held by a full
// queue. Without its own deadline the drain reads on until the peer, told after
// `kFloodBound`, closes.
TEST(TcpExchange, AFloodPastTheCapEndsAtTheDeadline) {
  constexpr auto kFloodBound = std::chrono::seconds(5);
  // Used as the peer's send buffer size and as the exchange's buffer_size.
  static constexpr int kBuffer = 4 << 20;
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // The first processor this test may use; every sender and the client are pinned to it.
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  std::atomic<bool> give_up{false};
  Peer peer([&give_up, cpu](int fd, Peer& p) {
    ReadToHalfClose(fd, p);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
      senders.emplace_back([fd, cpu, &give_up] {
        RunOn(cpu);
        const std::string chunk(1 << 20, 'f');
        while (!give_up && SendAll(fd, chunk)) {
        }
      });
    // The senders stop on give_up or a failed send; the Peer thread, and so the Peer destructor,
    // waits for all of them.
    for (auto& t : senders) t.join();
  });
  auto options = Draining(kShort, 1000);
  options.buffer_size = kBuffer;
  auto exchange = std::async(std::launch::async, [&] {
    RunOn(cpu);
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    return TcpExchange("127.0.0.1", peer.port(), "x", options);
  });
  // Bounds the test. If the exchange ignores its deadline, give_up then ends the senders, the
  // behaviour returns and the Peer thread closes the socket, so get() still returns and the
  // failure is reported rather than hanging.
  const bool ended = exchange.wait_for(kFloodBound) == std::future_status::ready;
  give_up = true;
  const auto r = exchange.get();
  EXPECT_TRUE(ended) << "the drain went on past " << kFloodBound.count() << " s of flood";
  EXPECT_EQ(TcpErrorName(r.error), std::string("deadline"));
  EXPECT_EQ(r.wsa_error, 10060);
  EXPECT_TRUE(r.truncated);
  // 1000 bytes: the cap holds although far more was read.
  EXPECT_EQ(r.reply, std::string(1000, 'f'));
}

TEST(TcpExchange, RefusedPortFailsAtConnect) {
  uint16_t port = 0;
  int bound = LoopbackSocket(&port, 0, /*listen_too=*/false);  // held, so no one else takes the port
  auto r = TcpExchange("127.0.0.1", port, "x", Limits(kLong, kLong, kLong));
  EXPECT_EQ(r.error, TcpError::kConnect);
  EXPECT_EQ(r.wsa_error, 10061);
  EXPECT_FALSE(r.connected);
  ::close(bound);
}

// A listener nobody accepts from, its queue filled: a new connect never completes.
class FullBacklog {
 public:
  // Even with backlog 0 the kernel queues a few connections. Nonblocking fillers connect until one
  // stays unwritable for 200 ms, meaning its handshake is not completing. After 64 fillers the
  // constructor gives up.
  FullBacklog() {
    listener_ = LoopbackSocket(&port_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    for (int i = 0; i < 64; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers_.push_back(fd);
      // A loopback connect may complete at once; otherwise polling for writability shows whether
      // it finished.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) return;  // this one hangs: the queue is full
    }
    ADD_FAILURE() << "the listen queue never filled";
  }
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(TcpExchange, ConnectThatNeverCompletesEndsAtTheConnectWait) {
  FullBacklog backlog;
  // Only the connect wait is short, so connect_timeout, not the idle or overall limit, must end
  // it.
  auto r = TcpExchange("127.0.0.1", backlog.port(), "x", Limits(kShort, kLong, kLong));
  EXPECT_EQ(TcpErrorName(r.error), std::string("connect_timeout"));
  EXPECT_EQ(r.wsa_error, 10060);
  EXPECT_FALSE(r.connected);
}

TEST(TcpExchange, HurryShortensTheWaitsUnderWay) {
  {
    SCOPED_TRACE("a stalled reply, hurried once the peer has the request");
    Peer peer([](int fd, Peer& p) {
      ReadToHalfClose(fd, p);
      p.Hold();
    });
    auto options = Limits(kLong, kLong, kLong);
    // hurry turns true once the peer holds the whole request, so the switch to hurried_limits
    // happens while the exchange waits for a reply.
    options.hurry = [&peer] { return peer.got_request.load(); };
    // Idle and deadline are both short, so whichever check comes first ends the stalled wait, and
    // either error passes.
    options.hurried_limits = {kShort, kShort, kShort, 64 * 1024};
    auto r = TcpExchange("127.0.0.1", peer.port(), "x", options);
    EXPECT_TRUE(r.hurried);
    EXPECT_TRUE(r.error == TcpError::kIdleTimeout || r.error == TcpError::kDeadline) << TcpErrorName(r.error);
  }
  {
    SCOPED_TRACE("a connect that never completes, hurried from the start");
    FullBacklog backlog;
    auto options = Limits(kLong, kLong, kLong);
    // True from the start, so the short connect wait of hurried_limits replaces the long one
    // before the connect can finish.
    options.hurry = [] { return true; };
    options.hurried_limits = {kShort, kLong, kLong, 64 * 1024};
    auto r = TcpExchange("127.0.0.1", backlog.port(), "x", options);
    EXPECT_TRUE(r.hurried);
    EXPECT_EQ(r.error, TcpError::kConnectTimeout);
  }
}

TEST(TcpExchange, NamesAndRequests) {
  Peer peer([](int fd, Peer& p) {
    ReadToHalfClose(fd, p);
    SendAll(fd, "ok");
  });
  // "localhost" may resolve to ::1 first, where nobody listens: the next address answers.
  auto r = TcpExchange("localhost", peer.port(), "hi", Limits(kLong, kLong, kLong));
  EXPECT_TRUE(r.ok()) << TcpErrorName(r.error);
  EXPECT_EQ(r.reply, "ok");

  // An empty host fails at resolution, and an empty request fails with kEmptyRequest.
  EXPECT_EQ(TcpExchange("", peer.port(), "hi", Limits(kLong, kLong, kLong)).error, TcpError::kResolve);
  EXPECT_EQ(TcpExchange("127.0.0.1", peer.port(), "", Limits(kLong, kLong, kLong)).error, TcpError::kEmptyRequest);
}

// Eight exchanges run on their own threads against their own peers; each reply must be its own
// request twice, so replies never cross between concurrent calls.
TEST(TcpExchange, ManyAtOnce) {
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kThreads; ++i)
    peers.push_back(std::make_unique<Peer>([](int fd, Peer& p) {
      ReadToHalfClose(fd, p);
      SendAll(fd, p.request + p.request);
    }));
  std::vector<TcpExchangeResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes only its own slot of results, sized beforehand so the vector never
      // reallocates.
      results[i] = TcpExchange("127.0.0.1", peers[i]->port(), std::to_string(i), Limits(kLong, kLong, kLong));
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i].reply, std::to_string(i) + std::to_string(i));
}

// The wire tooling beside the collector (Python, written apart from the C++ SDK).
std::string RunWireTool(const std::string& args) {
  // Runs the tool through popen and returns its standard output without trailing line ends; -B
  // keeps Python from writing bytecode caches. A failed popen yields an empty string.
  const std::string command = "/usr/bin/python3 -B " VELMORO_TEST_SOURCE_DIR "/tools/service/report_wire.py " + args;
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(TcpExchange, WithTheEventCollector) {
  testing_support::ServiceProcess service({.collector = true, .collector_fault = "result:-1,times:1"});
  testing_support::TempDir dir;
  const auto frame_file = dir.path() / "frame.bin";
  const auto reply_file = dir.path() / "reply.bin";
  // Packs one event frame with the collector's key; the same bytes are sent at every step.
  RunWireTool("pack --key-file " + service.CollectorKeyFile().string() + " --code install_start --time 7" +
              " --param log_id=42 --out " + frame_file.string());
  const std::string frame = testing_support::ReadFile(frame_file);
  ASSERT_FALSE(frame.empty());

  // A null fault keeps the fault already in force. A null result skips the reply check, an empty
  // result requires an empty reply, and any other text must begin the tool's reading of the reply.
  struct Step {
    const char* fault;
    TcpExchangeOptions options;
    std::vector<TcpError> errors;  // any of these
    const char* result;            // what the tool reads in the reply
  };
  const auto normal = Limits(kLong, kLong, kLong);
  const Step steps[] = {
      {nullptr, normal, {TcpError::kNone}, "-1"},  // the fault given at start
      {"", normal, {TcpError::kNone}, "0"},
      {"result:-1,times:1", normal, {TcpError::kNone}, "-1"},
      {"drop,times:1", normal, {TcpError::kNone}, ""},
      {"bad:key,times:1", normal, {TcpError::kNone}, "undecodable"},
      {"refuse", normal, {TcpError::kConnect}, nullptr},
      // Reset at accept: the request may still be going out when the reset lands.
      {"refuse,times:1", normal, {TcpError::kSend, TcpError::kReceive}, nullptr},
      {"stall,times:1", Limits(kLong, kShort, kLong), {TcpError::kIdleTimeout}, nullptr},
      {"slow:20,times:1", Limits(kLong, kLong, milliseconds(1000)), {TcpError::kDeadline}, nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.fault ? step.fault : "at start");
    if (step.fault) service.SetCollectorFault(step.fault);
    auto r = TcpExchange("127.0.0.1", service.collector_port(), frame, step.options);
    EXPECT_NE(std::find(step.errors.begin(), step.errors.end(), r.error), step.errors.end()) << TcpErrorName(r.error);
    if (step.result && *step.result) {
      std::ofstream(reply_file, std::ios::binary) << r.reply;
      // rfind with position 0 matches only at the start, so this checks that the tool's output
      // begins with the expected text.
      EXPECT_EQ(RunWireTool("reply " + reply_file.string()).rfind(step.result, 0), 0u);
    } else if (step.result) {
      EXPECT_EQ(r.reply, "");
    }
  }
  service.SetCollectorFault("");
  const auto events = service.CollectorEvents();
  ASSERT_FALSE(events.empty());
  // The first recorded event must carry the code, time and parameter packed into the frame.
  EXPECT_EQ(events[0]["event_code"], "install_start");
  EXPECT_EQ(events[0]["event_time"], 7);
  EXPECT_EQ(events[0]["params"]["log_id"], "42");

  service.ResetCollector();
  EXPECT_TRUE(service.CollectorEvents().empty());
  EXPECT_TRUE(service.CollectorExchanges().empty());
  // An unknown fault spec throws rather than being ignored.
  EXPECT_THROW(service.SetCollectorFault("nonsense"), std::runtime_error);
}

}  // namespace
}  // namespace platform
