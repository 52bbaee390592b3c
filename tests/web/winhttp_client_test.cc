// The WinHTTP stand-in transport: methods, retries, the cut-page rule, character sets,
// progress and the proxy fall-back, against the local stand-in.
#include "common/winhttp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "common/http_request.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "tests/web/web_test_util.h"

namespace {

using testing_support::ServiceProcess;
namespace reg = platform::reg;

class WinHttpClientTest : public web_test::WebTest {
 protected:
  std::wstring Url(const std::string& path) { return Utf8ToWideForTest(service_.BaseUrl() + path); }
  static std::wstring Utf8ToWideForTest(const std::string& s) { return std::wstring(s.begin(), s.end()); }

  ServiceProcess service_;
};

TEST_F(WinHttpClientTest, RejectsEmptyUrlsAndUnknownMethodsBeforeAnyRequest) {
  WinHttpClient empty(L"", nullptr);
  EXPECT_FALSE(empty.Send(false, L"GET"));
  EXPECT_EQ(empty.error_code, 3u);
  EXPECT_EQ(empty.GetStatusCode(), L"404");

  for (const wchar_t* method : {L"Get", L"PUT", L""}) {
    WinHttpClient c(Url("/gen/10"), nullptr);
    EXPECT_FALSE(c.Send(true, method));
    EXPECT_EQ(c.error_code, 87u);
    EXPECT_EQ(c.GetStatusCode(), L"404");
  }
  EXPECT_TRUE(service_.RequestsTo("/gen/10").empty());

  WinHttpClient lower(Url("/gen/10"), nullptr);
  EXPECT_TRUE(lower.Send(true, L"get"));
  EXPECT_EQ(lower.GetStatusCode(), L"200");
  ASSERT_EQ(service_.RequestsTo("/gen/10").size(), 1u);
  EXPECT_EQ(service_.RequestsTo("/gen/10")[0]["method"], "GET");
}

TEST_F(WinHttpClientTest, RetriesUpToThreeTimesAndResetsTheErrorOfEarlierAttempts) {
  // Two broken bodies, then a whole one: success with no error left behind.
  service_.SetFault("/gen/50000", "drop:1000,times:2");
  WinHttpClient c(Url("/gen/50000"), nullptr);
  EXPECT_TRUE(c.Send(true, L"GET"));
  EXPECT_EQ(c.error_code, 0u);
  EXPECT_EQ(c.body_size, 50000u);
  EXPECT_EQ(std::string(c.body.begin(), c.body.begin() + c.body_size), Pattern(0, 50000));
  EXPECT_EQ(service_.RequestsTo("/gen/50000").size(), 3u);

  // Three broken bodies: a failure, and never a shorter body passed off as the answer.
  service_.SetFault("/gen/60000", "drop:1000");
  WinHttpClient broken(Url("/gen/60000"), nullptr);
  EXPECT_FALSE(broken.Send(true, L"GET"));
  EXPECT_NE(broken.error_code, 0u);
  EXPECT_EQ(broken.body_size, 0u);
  EXPECT_EQ(service_.RequestsTo("/gen/60000").size(), 3u);
}

TEST_F(WinHttpClientTest, CutOffPageFailsWithError13AfterThreeAttempts) {
  service_.SetRoute("/page", 200, "<html><body>half", "text/html; charset=utf-8");
  WinHttpClient cut(Url("/page"), nullptr);
  EXPECT_FALSE(cut.Send(false, L"GET"));
  EXPECT_EQ(cut.error_code, 13u);
  EXPECT_EQ(cut.response_text, L"<html><body>half");
  EXPECT_EQ(cut.GetStatusCode(), L"200");
  EXPECT_EQ(service_.RequestsTo("/page").size(), 3u);

  // Binary mode and POST skip the page check; a whole page passes.
  WinHttpClient binary(Url("/page"), nullptr);
  EXPECT_TRUE(binary.Send(true, L"GET"));
  WinHttpClient post(Url("/page"), nullptr);
  EXPECT_TRUE(post.Send(false, L"POST"));
  service_.SetRoute("/page", 200, "<html><body>whole</body></html>", "text/html");
  WinHttpClient whole(Url("/page"), nullptr);
  EXPECT_TRUE(whole.Send(false, L"GET"));
  EXPECT_EQ(whole.error_code, 0u);
}

TEST_F(WinHttpClientTest, DecodesTheBodyByItsCharset) {
  platform::SetAnsiCodePage(936);
  struct Case {
    std::string content_type;
    std::string body;
    std::wstring text;
  } cases[] = {
      {"text/plain; charset=gbk", "\xd6\xd0\xce\xc4", L"\u4e2d\u6587"},
      {"text/plain; charset=UTF-8", "\xe4\xb8\xad\xe6\x96\x87", L"\u4e2d\u6587"},
      {"text/plain; charset=utf-8", "\xe4\xb8\xad", L"\u4e2d"},
      {"text/plain", "\xe4\xb8\xad", L"\u4e2d"},  // no charset: UTF-8 stays the default
      {"text/plain; charset=utf-8", std::string("abc\0def", 7), L"abc"},
  };
  for (const auto& c : cases) {
    service_.SetRoute("/text", 200, c.body, c.content_type);
    WinHttpClient client(Url("/text"), nullptr);
    EXPECT_TRUE(client.Send(false, L"GET")) << c.content_type;
    EXPECT_EQ(client.response_text, c.text) << c.content_type;
    EXPECT_EQ(client.body_size, c.body.size());
  }
}

TEST_F(WinHttpClientTest, ReportsProgressOnlyWithAKnownLength) {
  std::vector<double> seen;
  WinHttpClient known(Url("/gen/200000"), [&](double p) { seen.push_back(p); });
  EXPECT_TRUE(known.Send(true, L"GET"));
  EXPECT_EQ(known.content_length, 200000u);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), 0.0);
  EXPECT_EQ(seen.back(), 100.0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  seen.clear();
  WinHttpClient chunked(Url("/gen/200000?fault=chunked"), [&](double p) { seen.push_back(p); });
  EXPECT_TRUE(chunked.Send(true, L"GET"));
  EXPECT_EQ(chunked.body_size, 200000u);
  EXPECT_TRUE(seen.empty());
}

TEST_F(WinHttpClientTest, FollowsRedirectsToTheFinalAnswer) {
  WinHttpClient c(Url("/old?fault=redirect-nolength:/gen/64"), nullptr);
  EXPECT_TRUE(c.Send(true, L"GET"));
  EXPECT_EQ(c.GetStatusCode(), L"200");
  EXPECT_EQ(c.body_size, 64u);
  // Only the final answer's header block is kept.
  EXPECT_EQ(c.response_header.find(L"302"), std::wstring::npos);
}

TEST_F(WinHttpClientTest, FallsBackToTheUsersProxyWhenSendingFails) {
  const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  auto& r = machine_.registry();
  ASSERT_EQ(r.CreateKey(reg::Hive::kCurrentUser, key), reg::kSuccess);
  r.SetValue(reg::Hive::kCurrentUser, key, L"ProxyEnable", reg::kRegDword, reg::DwordData(1));
  const std::string proxy = "127.0.0.1:" + std::to_string(service_.http_port());
  r.SetValue(reg::Hive::kCurrentUser, key, L"ProxyServer", reg::kRegSz,
             reg::SzData(std::wstring(proxy.begin(), proxy.end())));

  // Nothing listens on port 1; the stand-in, acting as the proxy, answers the second attempt.
  WinHttpClient c(L"http://127.0.0.1:1/v3/zozode_client_update", nullptr);
  EXPECT_TRUE(c.Send(false, L"POST"));
  EXPECT_EQ(c.GetStatusCode(), L"200");
  EXPECT_EQ(c.error_code, 0u);
  auto seen = service_.RequestsTo("/v3/zozode_client_update");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["target"], "http://127.0.0.1:1/v3/zozode_client_update");

  // Without a proxy every attempt fails and the cause stays in the error code.
  r.SetValue(reg::Hive::kCurrentUser, key, L"ProxyEnable", reg::kRegDword, reg::DwordData(0));
  WinHttpClient direct(L"http://127.0.0.1:1/v3/zozode_client_update", nullptr);
  EXPECT_FALSE(direct.Send(false, L"POST"));
  EXPECT_EQ(direct.error_code, 12029u);
  EXPECT_EQ(direct.GetStatusCode(), L"404");
}

TEST_F(WinHttpClientTest, TheUsersProxyIsChosenPerSchemeAndSkippedForBypassedHosts) {
  const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  auto& r = machine_.registry();
  ASSERT_EQ(r.CreateKey(reg::Hive::kCurrentUser, key), reg::kSuccess);
  r.SetValue(reg::Hive::kCurrentUser, key, L"ProxyEnable", reg::kRegDword, reg::DwordData(1));
  const std::string stand_in = "127.0.0.1:" + std::to_string(service_.http_port());
  const std::string dead = "127.0.0.1:1";
  struct Case {
    std::string server;
    std::string bypass;
    bool through_proxy;
  };
  const Case cases[] = {
      {stand_in, "", true},
      {"http=" + stand_in + ";https=" + dead, "", true},
      {"HTTPS=" + dead + ";HTTP=" + stand_in, "", true},  // names in any case
      {"ftp=" + dead + ";http=" + stand_in, "", true},
      {"https=" + stand_in, "", false},  // nothing for http
      {"socks=" + stand_in, "", false},
      {stand_in, "127.0.0.1", false},
      {stand_in, "other.example;127.0.0.1;<local>", false},
      {stand_in, "<local>;other.example", true},  // "<local>" is for plain names only
  };
  const std::string target = "http://127.0.0.1:1/v3/zozode_client_update";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " bypass " + c.bypass);
    r.SetValue(reg::Hive::kCurrentUser, key, L"ProxyServer", reg::kRegSz, reg::SzData(Utf8ToWideForTest(c.server)));
    r.SetValue(reg::Hive::kCurrentUser, key, L"ProxyOverride", reg::kRegSz, reg::SzData(Utf8ToWideForTest(c.bypass)));
    const size_t before = service_.RequestsTo("/v3/zozode_client_update").size();
    WinHttpClient client(Utf8ToWideForTest(target), nullptr);
    EXPECT_EQ(client.Send(false, L"POST"), c.through_proxy);
    const auto seen = service_.RequestsTo("/v3/zozode_client_update");
    ASSERT_EQ(seen.size() - before, c.through_proxy ? 1u : 0u);
    if (c.through_proxy) {
      EXPECT_EQ(seen.back()["target"], target);
    } else {
      EXPECT_EQ(client.error_code, 12029u);  // the direct attempts' failure stays the cause
    }
  }
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a connect to
// it times out the way one through a packet-dropping firewall does.
class Blackhole {
 public:
  Blackhole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
  }
  ~Blackhole() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(WinHttpClientTest, FallsBackToTheUsersProxyWhenTheConnectionTimesOut) {
  const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  auto& r = machine_.registry();
  ASSERT_EQ(r.CreateKey(reg::Hive::kCurrentUser, key), reg::kSuccess);
  r.SetValue(reg::Hive::kCurrentUser, key, L"ProxyEnable", reg::kRegDword, reg::DwordData(1));
  const std::string proxy = "127.0.0.1:" + std::to_string(service_.http_port());
  r.SetValue(reg::Hive::kCurrentUser, key, L"ProxyServer", reg::kRegSz,
             reg::SzData(std::wstring(proxy.begin(), proxy.end())));

  Blackhole hole;
  const std::string target = "http://127.0.0.1:" + std::to_string(hole.port()) + "/v3/zozode_client_update";
  WinHttpClient c(Utf8ToWideForTest(target), nullptr);
  c.connect_timeout = 1000;
  EXPECT_TRUE(c.Send(false, L"POST"));
  EXPECT_EQ(c.GetStatusCode(), L"200");
  auto seen = service_.RequestsTo("/v3/zozode_client_update");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["target"], target);

  // A server that accepted the connection and then went silent is no case for the proxy.
  WinHttpClient slow(Url("/gen/100000?fault=stall"), nullptr);
  slow.receive_timeout = 1000;
  EXPECT_FALSE(slow.Send(true, L"GET"));
  EXPECT_EQ(slow.error_code, 12002u);
  for (const auto& req : service_.RequestsTo("/gen/100000")) EXPECT_EQ(req["target"], "/gen/100000?fault=stall");
}

TEST_F(WinHttpClientTest, ADownloadHonoursTheTimeoutsItIsGiven) {
  Blackhole hole;
  const std::string silent = "http://127.0.0.1:" + std::to_string(hole.port()) + "/x";
  struct Case {
    const char* name;
    std::string url;
    HttpTimeouts timeouts;
  };
  // Each default (60 s to connect, 30 s to receive, per attempt) is far above the bound below.
  const Case cases[] = {
      {"connect", silent, {0, 500, 30000, 30000}},
      {"receive", service_.BaseUrl() + "/gen/100000?fault=stall", {0, 30000, 30000, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = files_.path() / (std::string(c.name) + ".bin");
    auto run = std::async(std::launch::async, [&] { return WinHttpDownload(c.url, WinPath(target), {}, c.timeouts); });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(45)), std::future_status::ready);
    const HttpResponse r = run.get();
    EXPECT_EQ(r.error_code, 12002);  // the time-out, whichever phase it ended
    EXPECT_EQ(r.http_code, c.name == std::string("connect") ? 404 : 200);
  }
}

TEST(WinHttpErrorFor, CurlResultsMapToWinHttpNumbers) {
  const std::pair<CURLcode, uint32_t> table[] = {
      {CURLE_OK, 0},
      {CURLE_COULDNT_RESOLVE_HOST, 12007},   // name not resolved
      {CURLE_COULDNT_RESOLVE_PROXY, 12007},
      {CURLE_COULDNT_CONNECT, 12029},        // cannot connect
      {CURLE_OPERATION_TIMEDOUT, 12002},     // timeout, connecting or receiving
      {CURLE_ABORTED_BY_CALLBACK, 12017},    // operation cancelled
      {CURLE_SSL_CONNECT_ERROR, 12175},      // secure failure
      {CURLE_PEER_FAILED_VERIFICATION, 12175},
      {CURLE_SEND_ERROR, 12030},             // connection error
      {CURLE_RECV_ERROR, 12030},
      {CURLE_PARTIAL_FILE, 12030},
      {CURLE_GOT_NOTHING, 12030},
      {CURLE_TOO_MANY_REDIRECTS, 12156},     // redirect failed
      {CURLE_WEIRD_SERVER_REPLY, 12152},     // invalid server response
      {CURLE_OUT_OF_MEMORY, 8},
      {CURLE_FAILED_INIT, 12004},            // anything else: internal error
  };
  for (const auto& [code, expected] : table) EXPECT_EQ(WinHttpErrorFor(code), expected) << curl_easy_strerror(code);
}

TEST_F(WinHttpClientTest, ReceiveTimeoutEndsAStalledAnswer) {
  WinHttpClient c(Url("/gen/100000?fault=stall"), nullptr);
  c.receive_timeout = 1000;
  EXPECT_FALSE(c.Send(true, L"GET"));
  EXPECT_EQ(c.error_code, 12002u);
  EXPECT_EQ(service_.RequestsTo("/gen/100000").size(), 3u);
}

TEST_F(WinHttpClientTest, VeryLongHeaderLinesAreParsedLikeShortOnes) {
  // Header values are a server's to choose; a line of tens of thousands of characters
  // must neither crash the parser nor change what it finds.
  const std::string run(60000, 'a');
  struct Case {
    std::string header_value;
    std::wstring charset;
    uint64_t content_length;  // 0 leaves the real Content-Length line to decide
  } cases[] = {
      {"charset=" + run, std::wstring(run.begin(), run.end()), 0},
      {"Content-Length: " + std::string(60000, '0') + "42", L"utf-8", 42},
      {"charset=;charset=" + std::string(60000, '-') + "x", L"utf-8", 0},
      {"Content-Length: " + std::string(60000, '9'), L"utf-8", 0},
  };
  cases[2].charset = std::wstring(60000, L'-') + L"x";
  for (const auto& c : cases) {
    service_.SetRoute("/long", 200, "hello", "application/octet-stream", {{"X-Long", c.header_value}});
    WinHttpClient client(Url("/long"), nullptr);
    EXPECT_TRUE(client.Send(true, L"GET"));
    EXPECT_EQ(client.body_size, 5u);
    EXPECT_EQ(client.charset, c.charset);
    if (c.content_length != 0) {
      EXPECT_EQ(client.content_length, c.content_length);
    } else if (c.header_value.rfind("Content-Length", 0) == 0) {
      EXPECT_EQ(client.content_length, 0u);  // beyond 64 bits: unknown
    } else {
      EXPECT_EQ(client.content_length, 5u);
    }
  }
}

TEST(MatchRegexGroups, CollectsFirstGroupsWithoutCaseInsensitiveDuplicates) {
  std::vector<std::wstring> out{L"stale"};
  EXPECT_TRUE(MatchRegexGroups(L"charset=([A-Za-z0-9\\-_]+)", L"a charset=UTF-8; b charset=utf-8 c charset=gbk", out));
  EXPECT_EQ(out, (std::vector<std::wstring>{L"UTF-8", L"gbk"}));
  EXPECT_TRUE(MatchRegexGroups(L"x=(\\d+)", L"nothing", out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(MatchRegexGroups(L"", L"text", out));
  EXPECT_FALSE(MatchRegexGroups(L"x", L"", out));
  EXPECT_FALSE(MatchRegexGroups(L"([", L"text", out));
}

}  // namespace
