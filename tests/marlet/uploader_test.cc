#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>

#include "marlet_sdk/src/report/transport/transport_mgr.h"
#include "marlet_sdk/src/report/utils/marletutils.h"
#include "tests/marlet/transport_test_util.h"
#include "tests/support/service_process.h"
#include "platform/host_path.h"

using namespace marlet_test;

namespace {

// A loopback listener whose accept queue is full: a further connect never completes.
class FullBacklog {
 public:
  // Binds loopback port 0 so the kernel picks a free port, then opens up to 64 non-blocking
  // connects until one stays pending for 200 ms.
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 0 keeps the accept queue as short as the kernel allows, so only a few fillers
    // are needed to fill it.
    EXPECT_EQ(::listen(listener_, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port is read back with getsockname because bind was given port 0.
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 64; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers_.push_back(fd);
      // A connect that completes at once took a queue slot, so the loop moves on to the next
      // filler.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      // poll returning 0 means the connect is still pending; every filler stays open, so the queue
      // stays full until the destructor runs.
      if (::poll(&p, 1, 200) == 0) return;  // this one hangs: the queue is full
    }
    // Reached only when all 64 connects completed without one hanging.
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

class Uploader : public TransportFixture {
 protected:
  // The collector gets the stall limit that the stall cases rely on, and UseCollector points the
  // SDK's host and key variables at it.
  Uploader() : service_({.extra_args = {"--stall-max", "2"}, .collector = true}) { UseCollector(service_); }
  uint16_t port() const { return static_cast<uint16_t>(service_.collector_port()); }

  testing_support::ServiceProcess service_;
};

// Each case sets a collector fault, clears the SDK log, and uploads one request as a running or
// stopping uploader. It then compares Upload and CheckResponse with the expected outcome and
// counts the judgement line.
TEST_F(Uploader, CollectorAnswersJudgedAsTheRequestExpects) {
  const struct {
    const char* fault;
    bool running;
    bool uploaded;
    bool success;
    const char* label;  // the line the judgement writes, if any
  } cases[] = {
      {"", true, true, true, nullptr},
      {"result:-1", true, true, false, nullptr},
      {"result:1", true, true, true, nullptr},
      {"result:-2", true, true, true, nullptr},
      {"drop", true, true, true, "Reponse_Empty_As_Success"},
      {"bad:garbage", true, true, true, "Reponse_Parse_Failed_As_Success"},
      {"bad:key", true, true, true, "Reponse_Parse_Failed_As_Success"},
      {"bad:truncated", true, true, true, "Reponse_Parse_Failed_As_Success"},
      {"refuse", true, false, false, nullptr},
      // A reply past 64 KiB is read to the close and judged by its first 64 KiB.
      {"pad:1048576", true, true, true, nullptr},
      {"pad:1048576,result:-1", true, true, false, nullptr},
      // An answer 0.8 s late: in time for a running upload, too late for a stopping one.
      {"delay:800", true, true, true, nullptr},
      {"delay:800", false, false, false, nullptr},
      // The collector holds a stalled exchange for 2 s, then closes without a reply: a
      // running upload (3 s of silence allowed) sees an empty reply, a stopping one
      // (0.5 s) gives up first.
      {"stall", true, true, true, "Reponse_Empty_As_Success"},
      {"stall", false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + (c.running ? " running" : " stopping"));
    service_.SetCollectorFault(c.fault);
    Marlet::Logger::ResetForTesting();
    // Removing the log file makes the label count cover this case alone.
    std::filesystem::remove(platform::ToHostPath(machine_.machine(), kLogFolder) / "marlet_report.log");
    auto request = NewRequest(1);
    ASSERT_FALSE(request->package.empty());
    ASSERT_NE(dynamic_cast<TcpUploader*>(request->uploader.get()), nullptr);
    // The uploader reads this flag through a pointer, so the atomic must stay alive until Upload
    // returns; false makes it behave as a stopping upload, with the shorter silence limit.
    std::atomic<bool> started{c.running};
    request->uploader->started = &started;
    std::string reply;
    EXPECT_EQ(request->uploader->Upload("127.0.0.1", port(), request->package, reply), c.uploaded);
    // CheckResponse is judged only when Upload reported bytes exchanged.
    if (c.uploaded) {
      EXPECT_EQ(request->CheckResponse(reply), c.success);
    }
    const std::string log = SdkLog();
    if (c.label) {
      EXPECT_EQ(Count(log, std::string("] ") + c.label + ", event_code=velmoro_test_event"), 1u) << log;
    }
    // A refused connection leaves the collector with no event, so the decode check applies to
    // every other case.
    if (std::string(c.fault) != "refuse") {
      // The collector decoded the event whatever it answered.
      ASSERT_TRUE(Eventually([&] { return service_.CollectorEvents().size() == 1; }));
      EXPECT_EQ(service_.CollectorEvents()[0]["params"]["log_id"], request->params["log_id"]);
    }
    // Resetting clears the collector's events, so the next case waits for exactly one again.
    service_.ResetCollector();
  }
}

// Both the running and the stopping uploader must give up on the pending connect rather than hang.
TEST_F(Uploader, ConnectThatNeverCompletesFails) {
  FullBacklog backlog;
  for (bool running : {true, false}) {
    SCOPED_TRACE(running);
    auto request = NewRequest(1);
    std::atomic<bool> started{running};
    request->uploader->started = &started;
    std::string reply;
    EXPECT_FALSE(request->uploader->Upload("127.0.0.1", backlog.port(), request->package, reply));
  }
}

// 4 bytes a second (a reply of some 100 bytes) never trips the 3 s silence; only the 10 s
// deadline ends it.
TEST_F(Uploader, TricklingPeerEndsAtTheDeadline) {
  service_.SetCollectorFault("slow:4");
  auto request = NewRequest(1);
  std::atomic<bool> started{true};
  request->uploader->started = &started;
  std::string reply;
  EXPECT_FALSE(request->uploader->Upload("127.0.0.1", port(), request->package, reply));
}

// With tcp_upload off, the request carries an HttpUploader, whose Upload returns false and sends
// nothing.
TEST_F(Uploader, HttpUploaderSendsNothing) {
  Configure([](MarletConfig& c) { c.tcp_upload = false; });
  auto request = NewRequest(1);
  ASSERT_NE(dynamic_cast<HttpUploader*>(request->uploader.get()), nullptr);
  std::string reply;
  EXPECT_FALSE(request->uploader->Upload("127.0.0.1", port(), request->package, reply));
  // Through the transport: every attempt fails, nothing reaches the collector.
  Configure([](MarletConfig& c) { c.use_db = 0; });
  TransportMgr manager;
  manager.Start();
  manager.Enqueue(NewRequest(2));
  // More than 10 passes with nothing in flight means the manager has stopped retrying; the log
  // then holds exactly three failure lines, so the request was tried three times.
  ASSERT_TRUE(Eventually([&] { return manager.passes() > 10 && manager.in_flight_count() == 0; }));
  manager.Stop();
  EXPECT_EQ(service_.CollectorExchanges().size(), 0u);
  EXPECT_EQ(Count(SdkLog(), "] DoRequest_Failed, event_code=velmoro_test_event"), 3u);
}

TEST_F(Uploader, FirstAttemptCarriesCountZeroAndTheRetryOne) {
  Configure([](MarletConfig& c) { c.use_db = 0; });
  // The fault fails only the first answer, so the retry succeeds with the same log_id and
  // report_count raised from 0 to 1.
  service_.SetCollectorFault("result:-1,times:1");
  TransportMgr manager;
  manager.Start();
  manager.Enqueue(NewRequest(1));
  ASSERT_TRUE(Eventually([&] { return service_.CollectorEvents().size() == 2 && manager.in_flight_count() == 0; }));
  manager.Stop();
  const auto events = service_.CollectorEvents();
  EXPECT_EQ(events[0]["params"]["report_count"], "0");
  EXPECT_EQ(events[1]["params"]["report_count"], "1");
  EXPECT_EQ(events[1]["params"]["log_id"], events[0]["params"]["log_id"]);
  const std::string log = SdkLog();
  EXPECT_EQ(Count(log, "] Request_Failed, "), 1u) << log;
  EXPECT_EQ(Count(log, "] Request_Succeed, "), 1u) << log;
}

// The regex fixes the line's form: a timestamp with milliseconds, the thread id, level and source
// tag, then the label and four fields, ending in CRLF.
TEST_F(Uploader, LogRequestLineFollowsTheGate) {
  auto request = NewRequest(5);
  request->report_count = 7;
  utils::LogRequest("Some_Label", request);
  // With the log disabled, LogRequest writes nothing, so Hidden_Label must not appear.
  Marlet::SetLogDisabled(true);
  utils::LogRequest("Hidden_Label", request);
  Marlet::SetLogDisabled(false);
  const std::string log = SdkLog();
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3} \[tid=\d+\]\[Info\]\[marletutils:utils::LogRequest@:42\] )"
      R"(Some_Label, event_code=velmoro_test_event, log_id=00000000-0000-0000-0000-000000000005, )"
      R"(event_time=1700000000005, report_count=7\r\n)");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
  EXPECT_EQ(log.find("Hidden_Label"), std::string::npos);
  // A request without the parameters logs them empty and keeps its map unchanged.
  auto bare = std::make_shared<MarletRequest>("bare_event", Marlet::ParamMap{});
  utils::LogRequest("Bare", bare);
  EXPECT_TRUE(bare->params.empty());
  EXPECT_NE(SdkLog().find("Bare, event_code=bare_event, log_id=, event_time=, report_count=0\r\n"), std::string::npos);
}

// A null or empty variable, a port of 0, above 65535 or not numeric, an empty host, or an unclosed
// bracket all give the default endpoint. A host without a port keeps 8081, and a bracketed IPv6
// host loses its brackets.
TEST(MarletEndpoint, HostAndPortFromTheVariable) {
  const struct {
    const char* text;
    const char* host;
    uint16_t port;
  } cases[] = {
      {nullptr, "report.velmoro.com", 8081},
      {"", "report.velmoro.com", 8081},
      {"127.0.0.1:9000", "127.0.0.1", 9000},
      {"collector.test", "collector.test", 8081},
      {"[::1]:9001", "::1", 9001},
      {"[::1]", "::1", 8081},
      {"host:0", "report.velmoro.com", 8081},
      {"host:65536", "report.velmoro.com", 8081},
      {"host:12ab", "report.velmoro.com", 8081},
      {":9000", "report.velmoro.com", 8081},
      {"[::1", "report.velmoro.com", 8081},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    const Marlet::Endpoint e = Marlet::ParseEndpoint(c.text);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, c.port);
  }
}

}  // namespace
