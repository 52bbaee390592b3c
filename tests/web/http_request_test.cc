// The libcurl and WinHTTP request helpers against the local stand-in over loopback.
#include "common/http_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "common/http_transport.h"
#include "common/text_encoding.h"
#include "common/winhttp_client.h"
#include "tests/web/web_test_util.h"

namespace {

using testing_support::HasHeader;
using testing_support::HeaderOf;
using testing_support::ServiceProcess;
using web_test::kFailureKeys;
using web_test::kSuccessKeys;
using web_test::ScopedEnv;

// Fixture for the tests over plain HTTP; each test gets its own `service_`, whose `SetRoute` and
// `SetFault` choose answers and whose `RequestsTo` lists what actually reached a path.
class HttpRequestTest : public web_test::WebTest {
 protected:
  ServiceProcess service_;
};

// Checks a plain POST end to end: the answer the caller gets, the exact request the server
// recorded, and the single monitoring report.
TEST_F(HttpRequestTest, CurlPostSendsBusinessHeaderWithoutContentTypeAndReportsSuccess) {
  const std::string body = R"({"guid":"abc","scene":2})";
  auto r = CurlPost(service_.BaseUrl() + "/v3/zozode_client_update", body);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_NE(r.body.find("\"components\""), std::string::npos);
  // `rfind` with position 0 only matches at the start, so this checks that the raw header text
  // begins with the status line.
  EXPECT_EQ(r.header.rfind("HTTP/1.1 200", 0), 0u);

  auto seen = service_.RequestsTo("/v3/zozode_client_update");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["body"], body);
  // No Content-Type is sent, but Content-Length must still equal the body size, here 24 bytes.
  EXPECT_FALSE(HasHeader(seen[0], "Content-Type"));
  EXPECT_EQ(HeaderOf(seen[0], "Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(HeaderOf(seen[0], "Dav-Access-Businessid"), "pc_lumo");

  // Exactly one report is expected, so `reports[0]` belongs to this POST alone.
  auto reports = Monitored();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(Keys(reports[0]), kSuccessKeys);
  EXPECT_EQ(reports[0]["cgi_request_result"], "0");
  EXPECT_EQ(reports[0]["cgi_request_method"], "Post");
  EXPECT_EQ(reports[0]["cgi_request_url"], service_.BaseUrl() + "/v3/zozode_client_update");
}

// The limit is between 399 and 400: 399 still reports result "0", and 400 reports "-1".
TEST_F(HttpRequestTest, StatusAbove399IsAFailureAndRedirectsAreNotFollowed) {
  struct Case {
    int status;
    bool failed;
  } cases[] = {{200, false}, {399, false}, {400, true}, {404, true}, {500, true}};
  // Each case rebinds the same `/answer` route, so `reports.back()` is always the report of the
  // POST just made.
  for (const auto& c : cases) {
    service_.SetRoute("/answer", c.status, "answer body");
    auto r = CurlPost(service_.BaseUrl() + "/answer", "q");
    EXPECT_EQ(r.http_code, c.status);
    auto reports = Monitored();
    ASSERT_FALSE(reports.empty());
    auto& last = reports.back();
    EXPECT_EQ(last["cgi_request_result"], c.failed ? "-1" : "0") << c.status;
    EXPECT_EQ(Keys(last), c.failed ? kFailureKeys : kSuccessKeys) << c.status;
    if (c.failed) {
      EXPECT_EQ(last["cgi_request_http_code"], std::to_string(c.status));
      EXPECT_EQ(last["cgi_request_error_code"], "0");
      EXPECT_EQ(last["cgi_request_body"], "q");
      EXPECT_EQ(last["cgi_request_response_body"], "answer body");
      EXPECT_NE(last["cgi_request_response_header"].find("HTTP/1.1 " + std::to_string(c.status)), std::string::npos);
    }
  }

  // A 302 is an answer, not a failure, and its target is not fetched.
  auto moved = CurlPost(service_.BaseUrl() + "/old?fault=redirect:/gen/10", "x");
  EXPECT_EQ(moved.http_code, 302);
  EXPECT_EQ(moved.error_code, 0);
  EXPECT_EQ(Monitored().back()["cgi_request_result"], "0");
  // A 302 is returned to the caller as is; the empty request list for its target proves the
  // Location was not followed.
  EXPECT_TRUE(service_.RequestsTo("/gen/10").empty());
}

// Each body in a failure report is limited to `kMonitorBodyCap` bytes; a longer body gets a suffix
// giving its full length.
TEST_F(HttpRequestTest, FailureReportsCarryAtMostTheCapOfEachBody) {
  struct Case {
    size_t sent, answered;
  };
  // The cases are below the cap, exactly at the cap with no suffix, and above it; e.g. 3*cap sent
  // becomes cap 'b's followed by "...(3*cap bytes)".
  const Case cases[] = {{10, 20}, {kMonitorBodyCap, kMonitorBodyCap}, {3 * kMonitorBodyCap, 2 * kMonitorBodyCap + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sent) + " sent, " + std::to_string(c.answered) + " answered");
    service_.SetRoute("/denied", 403, std::string(c.answered, 'r'));
    CurlPost(service_.BaseUrl() + "/denied", std::string(c.sent, 'b'));
    auto report = Monitored().back();
    EXPECT_EQ(report["cgi_request_result"], "-1");
    // Mirrors the rule under test: sizes up to and including the cap pass unchanged, and the
    // suffix counts the original size, not the kept part.
    auto expected = [](char fill, size_t size) {
      std::string text(std::min(size, kMonitorBodyCap), fill);
      if (size > kMonitorBodyCap) text += "...(" + std::to_string(size) + " bytes)";
      return text;
    };
    EXPECT_EQ(report["cgi_request_body"], expected('b', c.sent));
    EXPECT_EQ(report["cgi_request_response_body"], expected('r', c.answered));
  }
}

TEST_F(HttpRequestTest, FailureReportsCarryBodiesAsValidUtf8) {
  // Bad bytes inside the part that travels become U+FFFD; a character cut by the cap too.
  const std::string cut_character = std::string(kMonitorBodyCap - 1, 'r') + "\xE4\xB8\xAD";
  struct Case {
    const char* name;
    std::string answered;
    std::string reported;
  };
  // In the last case the answer is cap+2 bytes: cap-1 'r's plus a three-byte character. The cap
  // keeps only that character's first byte, which is reported as U+FFFD before the "(cap+2 bytes)"
  // suffix. In the first case each of the two stray bytes becomes its own U+FFFD.
  const Case cases[] = {
      {"stray bytes", "ok\xff\xfe!", "ok\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"valid text", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"character cut by the cap", cut_character,
       std::string(kMonitorBodyCap - 1, 'r') + "\xEF\xBF\xBD...(" + std::to_string(kMonitorBodyCap + 2) + " bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.SetRoute("/denied", 403, c.answered);
    CurlPost(service_.BaseUrl() + "/denied", "x");
    EXPECT_EQ(Monitored().back()["cgi_request_response_body"], c.reported);
  }
}

TEST_F(HttpRequestTest, FailureReportsDropCredentialHeadersOnly) {
  // The header names differ in case. "X-Set-Cookie-Policy" contains "Set-Cookie" and must still be
  // kept, so a header is dropped only by its whole name, never by a substring.
  service_.SetRoute("/denied", 403, "no",  "text/plain",
                    {{"Set-Cookie", "session=secret1"},
                     {"cookie", "secret2"},
                     {"Authorization", "Basic secret3"},
                     {"PROXY-AUTHORIZATION", "secret4"},
                     {"X-Trace", "t1"},
                     {"X-Set-Cookie-Policy", "kept"}});
  CurlPost(service_.BaseUrl() + "/denied", "x");
  const std::string header = Monitored().back()["cgi_request_response_header"];
  for (const char* secret : {"secret1", "secret2", "secret3", "secret4"})
    EXPECT_EQ(header.find(secret), std::string::npos) << secret << " in " << header;
  EXPECT_NE(header.find("X-Trace: t1"), std::string::npos) << header;
  EXPECT_NE(header.find("X-Set-Cookie-Policy: kept"), std::string::npos) << header;
  EXPECT_NE(header.find("403"), std::string::npos) << header;
}

// The curl download writes the body straight to the file, so `body` stays empty and the file holds
// the generated pattern.
TEST_F(HttpRequestTest, CurlDownloadStreamsIntoTheFileAndFailsWithoutReportForAMissingFolder) {
  const auto target = files_.path() / "got.bin";
  // The helpers take the target as a wide string; `WinPath` turns the filesystem path into one.
  auto ok = CurlDownload(service_.BaseUrl() + "/gen/200000", WinPath(target));
  EXPECT_EQ(ok.error_code, 0);
  EXPECT_EQ(ok.http_code, 200);
  EXPECT_TRUE(ok.body.empty());
  EXPECT_EQ(testing_support::ReadFile(target), Pattern(0, 200000));
  ASSERT_EQ(Monitored().size(), 1u);
  EXPECT_EQ(Monitored()[0]["cgi_request_method"], "Download");

  // The target file is opened before anything is sent: a missing folder gives a Windows error,
  // http_code 0, no new report and no request at the server.
  auto missing = CurlDownload(service_.BaseUrl() + "/gen/10", WinPath(files_.path() / "no" / "such" / "f.bin"));
  EXPECT_EQ(missing.error_code, 3);  // ERROR_PATH_NOT_FOUND
  EXPECT_EQ(missing.http_code, 0);
  EXPECT_EQ(Monitored().size(), 1u);
  EXPECT_TRUE(service_.RequestsTo("/gen/10").empty());

  auto gone = CurlDownload(service_.BaseUrl() + "/nothing", WinPath(target));
  EXPECT_EQ(gone.http_code, 404);
  EXPECT_EQ(Monitored().back()["cgi_request_result"], "-1");
  // A download has no request body, so its failure report carries the text "null" in that field.
  EXPECT_EQ(Monitored().back()["cgi_request_body"], "null");

  // A body that breaks off is a transport error, whatever arrived stays in the file.
  auto cut = CurlDownload(service_.BaseUrl() + "/gen/5000?fault=drop:1000", WinPath(target));
  EXPECT_EQ(cut.error_code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(testing_support::ReadFile(target), Pattern(0, 1000));
}

// An upload sends the file as one multipart part next to two fixed named parts; an empty or
// missing file is refused before any request goes out.
TEST_F(HttpRequestTest, UploadSendsThreeNamedPartsAndRefusesAnEmptyFile) {
  const auto archive = files_.path() / "diag.7z";
  const std::string content = std::string("7z\xbc\xaf\x27\x1c", 6) + Pattern(3, 5000);
  // The temporary `ofstream` is flushed and closed at the end of this statement, before the upload
  // reads the file.
  std::ofstream(archive, std::ios::binary) << content;
  auto r = CurlUploadFile(service_.BaseUrl() + "/upload/callback_log?remote_path=velmoro/diagnosis/a/b.7z",
                          WinPath(archive));
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.http_code, 200);
  auto seen = service_.RequestsTo("/upload/callback_log");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["query"], "remote_path=velmoro/diagnosis/a/b.7z");
  auto parts = seen[0]["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["name"], "cache-control:");
  EXPECT_EQ(parts[0]["data_b64"], "bm8tY2FjaGU=");  // "no-cache"
  EXPECT_EQ(parts[1]["name"], "content-type:");
  EXPECT_EQ(parts[1]["data_b64"], "bXVsdGlwYXJ0L2Zvcm0tZGF0YQ==");  // "multipart/form-data"
  // Only the file part may carry a filename; the first part must have none, or a null one.
  EXPECT_FALSE(parts[0].contains("filename") && !parts[0]["filename"].is_null());
  EXPECT_EQ(parts[2]["name"], "file");
  EXPECT_EQ(parts[2]["filename"], "data");
  EXPECT_EQ(parts[2]["size"], content.size());
  EXPECT_EQ(Monitored().back()["cgi_request_result"], "0");

  for (const auto& name : {"empty.7z", "absent.7z"}) {
    // Only `empty.7z` is created, with zero bytes; `absent.7z` never exists.
    if (std::string(name) == "empty.7z") std::ofstream(files_.path() / name).close();
    auto refused = CurlUploadFile(service_.BaseUrl() + "/upload/callback_log", WinPath(files_.path() / name));
    EXPECT_EQ(refused.error_code, CURLE_READ_ERROR) << name;
    EXPECT_EQ(Monitored().back()["cgi_request_result"], "-1") << name;
  }
  EXPECT_EQ(service_.RequestsTo("/upload/callback_log").size(), 1u);

  // The report of a failed upload carries (the start of) the file.
  service_.SetRoute("/upload/callback_log", 500, "");
  CurlUploadFile(service_.BaseUrl() + "/upload/callback_log", WinPath(archive));
  EXPECT_EQ(Monitored().back()["cgi_request_http_code"], "500");
  EXPECT_EQ(Monitored().back()["cgi_request_body"].rfind("7z", 0), 0u);
}

// The low-speed limit, not the connect time-out, ends a transfer that stops moving after its
// status has arrived.
TEST_F(HttpRequestTest, StalledServerEndsByTheLowSpeedLimit) {
  // The connect time-out of 30 s is far longer than the test runs. Falling below 1000 bytes/s for
  // 1 s is therefore what ends the stalled transfer, and the 200 already read is still returned.
  SetHttpLimits({.connect_timeout_ms = 30000, .low_speed_bytes_per_s = 1000, .low_speed_time_s = 1});
  auto r = CurlDownload(service_.BaseUrl() + "/gen/100000?fault=stall:200", WinPath(files_.path() / "s.bin"));
  EXPECT_EQ(r.error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(r.http_code, 200);
  // The same limit ends a POST whose answer stalls.
  auto post = CurlPost(service_.BaseUrl() + "/v3/zozode_client_update?fault=stall", "x");
  EXPECT_EQ(post.error_code, CURLE_OPERATION_TIMEDOUT);
}

// The WinHTTP POST sends its own Content-Type next to the fixed business and User-Agent headers.
// Headers added on one attempt must not pile up on the next.
TEST_F(HttpRequestTest, WinHttpHelpersSendTheirHeadersOnceAndReportFailures) {
  auto r = WinHttpPost(service_.BaseUrl() + "/pc_lumo/zozode_get_downloader_policy", R"({"version":"1"})",
                       "application/json");
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_NE(r.body.find("SUCCESS"), std::string::npos);
  auto seen = service_.RequestsTo("/pc_lumo/zozode_get_downloader_policy");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(HeaderOf(seen[0], "Content-Type"), "application/json");
  EXPECT_EQ(HeaderOf(seen[0], "Dav-Access-Businessid"), "pc_lumo");
  EXPECT_EQ(HeaderOf(seen[0], "User-Agent"), "velmoro_install");
  EXPECT_EQ(Keys(Monitored().back()), kSuccessKeys);

  // Retried attempts carry each header once.
  service_.SetRoute("/retry", 200, "ok", "text/plain");
  service_.SetFault("/retry", "drop:1,times:2");
  auto retried_post = WinHttpPost(service_.BaseUrl() + "/retry", "b", "text/plain");
  EXPECT_EQ(retried_post.error_code, 0);
  EXPECT_EQ(retried_post.body, "ok");
  auto retried = service_.RequestsTo("/retry");
  ASSERT_EQ(retried.size(), 3u);
  for (const auto& request : retried) {
    int business = 0;
    // `h[0]` is the header name. Counting exact matches catches a header appended again on each
    // retry, which a presence check would miss.
    for (const auto& h : request["headers"]) business += h[0] == "Dav-Access-Businessid";
    EXPECT_EQ(business, 1);
    EXPECT_EQ(HeaderOf(request, "Content-Type"), "text/plain");
    EXPECT_EQ(request["body"], "b");
  }

  // Nothing listens on port 1: no status at all reads as 404.
  auto down = WinHttpDownload(std::string("http://127.0.0.1:1/x"), WinPath(files_.path() / "x.bin"));
  EXPECT_EQ(down.http_code, 404);
  EXPECT_NE(down.error_code, 0);
  // A connection that never opens must not leave an empty target file behind.
  EXPECT_FALSE(std::filesystem::exists(files_.path() / "x.bin"));
  auto report = Monitored().back();
  EXPECT_EQ(report["cgi_request_result"], "-1");
  EXPECT_EQ(report["cgi_request_http_code"], "404");
  EXPECT_EQ(report["cgi_request_body"], "null");
  EXPECT_EQ(report["cgi_request_method"], "Download");
}

// Unlike the curl helper, WinHTTP writes a non-empty error page into the target, and it only
// learns the target is unwritable after the status has arrived.
TEST_F(HttpRequestTest, WinHttpDownloadWritesErrorPagesAndFailsForAnUnwritableTarget) {
  service_.SetRoute("/missing.exe", 404, "<html>gone</html>", "text/html");
  const auto target = files_.path() / "page.html";
  auto page = WinHttpDownload(service_.BaseUrl() + "/missing.exe", WinPath(target));
  EXPECT_EQ(page.http_code, 404);
  EXPECT_EQ(testing_support::ReadFile(target), "<html>gone</html>");
  EXPECT_EQ(Monitored().back()["cgi_request_result"], "-1");

  auto unwritable = WinHttpDownload(service_.BaseUrl() + "/gen/100", WinPath(files_.path() / "no" / "dir.bin"));
  EXPECT_EQ(unwritable.http_code, 200);
  EXPECT_EQ(unwritable.error_code, 3);  // ERROR_PATH_NOT_FOUND
  EXPECT_EQ(Monitored().back()["cgi_request_result"], "-1");

  std::vector<double> progress;
  // The progress callback gets percentages. The test only pins the first call at 0 and the last at
  // 100, with at least two calls in all.
  auto ok = WinHttpDownload(service_.BaseUrl() + "/gen/300000", WinPath(target), [&](double p) { progress.push_back(p); });
  EXPECT_EQ(ok.error_code, 0);
  EXPECT_EQ(testing_support::ReadFile(target), Pattern(0, 300000));
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0.0);
  EXPECT_EQ(progress.back(), 100.0);
}

// Same fixture, but the service also serves HTTPS with its own CA, reachable at `HttpsBaseUrl`
// next to the plain `BaseUrl`.
class HttpsRequestTest : public web_test::WebTest {
 protected:
  ServiceProcess service_{{.https = true}};
};

TEST_F(HttpsRequestTest, UntrustedCertificateFailsUntilItsCaIsConfigured) {
  const std::string url = service_.HttpsBaseUrl() + "/v3/zozode_client_update";
  {
    // Inside this block the extra-CA variable is empty, so the service's certificate cannot be
    // verified; the block limits `no_ca` to these requests.
    ScopedEnv no_ca(kExtraCaFileEnv, "");
    EXPECT_EQ(CurlPost(url, "{}").error_code, CURLE_PEER_FAILED_VERIFICATION);
    auto w = WinHttpPost(url, "{}", "");
    EXPECT_NE(w.error_code, 0);
    // A failed TLS handshake yields no status, which the WinHTTP helper reports as 404.
    EXPECT_EQ(w.http_code, 404);
    EXPECT_NE(CurlDownload(url, WinPath(files_.path() / "a")).error_code, 0);
  }
  // Verification fails before any request is sent, so nothing reached the handler.
  EXPECT_TRUE(service_.RequestsTo("/v3/zozode_client_update").empty());

  ScopedEnv ca(kExtraCaFileEnv, service_.CaFile().string());
  auto r = CurlPost(url, "{}");
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(WinHttpPost(url, "{}", "").http_code, 200);
  EXPECT_EQ(CurlDownload(service_.HttpsBaseUrl() + "/gen/10", WinPath(files_.path() / "b")).error_code, 0);
  // The two requests are the curl POST and the WinHTTP POST; the download went to `/gen/10`.
  EXPECT_EQ(service_.RequestsTo("/v3/zozode_client_update").size(), 2u);
}

TEST_F(HttpsRequestTest, NoRedirectHopLeadsFromHttpsBackToHttp) {
  ScopedEnv ca(kExtraCaFileEnv, service_.CaFile().string());
  // http -> https -> http: the first hop's scheme alone does not tell.
  service_.SetFault("/a", "redirect:" + service_.HttpsBaseUrl() + "/b");
  service_.SetFault("/b", "redirect:" + service_.BaseUrl() + "/gen/10");
  WinHttpClient down(Utf8ToWide(service_.BaseUrl() + "/a"), nullptr);
  EXPECT_FALSE(down.Send(true, L"GET"));
  EXPECT_EQ(down.error_code, 12156u);
  EXPECT_TRUE(service_.RequestsTo("/gen/10").empty());
  EXPECT_EQ(down.GetStatusCode(), L"302");
  // The download helper returns that 302 along with the error, not the 404 it uses when no status
  // arrived.
  const HttpResponse refused = WinHttpDownload(service_.BaseUrl() + "/a", WinPath(files_.path() / "hop"));
  EXPECT_EQ(refused.error_code, 12156);
  // The status that came, not a stand-in for no answer.
  EXPECT_EQ(refused.http_code, 302);
  EXPECT_TRUE(service_.RequestsTo("/gen/10").empty());

  // https -> http on the first hop, the Location's scheme in any case.
  for (const std::string& target : {service_.BaseUrl() + "/gen/10", "HTTP" + service_.BaseUrl().substr(4) + "/gen/10"}) {
    SCOPED_TRACE(target);
    service_.SetFault("/c", "redirect:" + target);
    WinHttpClient direct(Utf8ToWide(service_.HttpsBaseUrl() + "/c"), nullptr);
    EXPECT_FALSE(direct.Send(true, L"GET"));
    EXPECT_EQ(direct.error_code, 12156u);
    EXPECT_TRUE(service_.RequestsTo("/gen/10").empty());
  }

  // https -> https and http -> https stay allowed.
  service_.SetFault("/b", "redirect:" + service_.HttpsBaseUrl() + "/gen/10");
  // With `/b` now pointing at HTTPS, the chain is http to https to https. It is followed to the
  // end: one request reaches `/gen/10` and 10 bytes come back.
  WinHttpClient up(Utf8ToWide(service_.BaseUrl() + "/a"), nullptr);
  EXPECT_TRUE(up.Send(true, L"GET"));
  EXPECT_EQ(up.body_size, 10u);
  EXPECT_EQ(service_.RequestsTo("/gen/10").size(), 1u);
}

// Only http and https are fetched; any other scheme, in any case, is refused before a file is
// created or a request is made.
TEST_F(HttpRequestTest, OnlyHttpAndHttpsAreFetched) {
  const auto target = files_.path() / "proto.bin";
  for (const std::string url : {"file:///etc/hostname", "FILE:///etc/passwd", "dict://127.0.0.1:1/x",
                                "gopher://127.0.0.1:1/x"}) {
    EXPECT_EQ(CurlDownload(url, WinPath(target)).error_code, CURLE_UNSUPPORTED_PROTOCOL) << url;
    EXPECT_FALSE(std::filesystem::exists(target)) << url;
    const auto post = CurlPost(url, "{}");
    EXPECT_EQ(post.error_code, CURLE_UNSUPPORTED_PROTOCOL) << url;
    EXPECT_TRUE(post.body.empty()) << url;
    EXPECT_EQ(WinHttpPost(url, "{}", "").http_code, 404) << url;  // never sent
  }
  // Nor may a redirect lead there.
  service_.SetFault("/to-file", "redirect:file:///etc/hostname");
  // A redirect to a file URL is refused too, and nothing is read from it.
  WinHttpClient c(Utf8ToWide(service_.BaseUrl() + "/to-file"), nullptr);
  EXPECT_FALSE(c.Send(true, L"GET"));
  EXPECT_EQ(c.body_size, 0u);
}

// A failed answer with an empty body must neither change an existing target nor create a new one.
// Both helpers run through the same checks.
TEST_F(HttpRequestTest, AnEmptyFailedAnswerLeavesTheTargetAlone) {
  service_.SetRoute("/empty404", 404, "", "text/plain");
  service_.SetRoute("/empty500", 500, "", "text/plain");
  service_.SetRoute("/empty200", 200, "", "text/plain");
  const auto target = files_.path() / "kept.bin";
  using Download = HttpResponse (*)(const std::string&, const std::wstring&);
  const std::pair<const char*, Download> helpers[] = {
      {"curl", &CurlDownload},
      {"winhttp", [](const std::string& u, const std::wstring& p) { return WinHttpDownload(u, p); }},
  };
  for (const auto& [name, download] : helpers) {
    for (const char* path : {"/empty404", "/empty500"}) {
      // The old content is rewritten before each case, so every case starts from the same known
      // file.
      std::ofstream(target, std::ios::binary) << "previous content";
      const auto r = download(service_.BaseUrl() + path, WinPath(target));
      EXPECT_GE(r.http_code, 400) << name << path;
      EXPECT_EQ(testing_support::ReadFile(target), "previous content") << name << path;
      // A separate path that does not exist yet checks that a failed answer creates no file.
      const auto fresh = files_.path() / (std::string(name) + "-fresh");
      download(service_.BaseUrl() + path, WinPath(fresh));
      EXPECT_FALSE(std::filesystem::exists(fresh)) << name << path;
    }
    // A success replaces the target, also with nothing; a longer old file is cut to it.
    std::ofstream(target, std::ios::binary) << std::string(100, 'z');
    // A success replaces the whole file: 100 old bytes become the 10 new ones, not 10 new ones
    // followed by 90 old ones.
    EXPECT_EQ(download(service_.BaseUrl() + "/gen/10", WinPath(target)).error_code, 0) << name;
    EXPECT_EQ(testing_support::ReadFile(target), Pattern(0, 10)) << name;
    // An empty 200 still counts as a success and leaves an existing, empty file.
    EXPECT_EQ(download(service_.BaseUrl() + "/empty200", WinPath(target)).error_code, 0) << name;
    EXPECT_TRUE(std::filesystem::exists(target)) << name;
    EXPECT_EQ(testing_support::ReadFile(target), "") << name;
  }
}

TEST_F(HttpRequestTest, ARedirectedWinHttpPostSendsNoStaleContentLength) {
  // libcurl turns a POST answered with 302 into a GET; a Content-Length line of our own
  // would make the server wait for a body that never comes.
  service_.SetFault("/moved", "redirect:/echo");
  const auto r = WinHttpPost(service_.BaseUrl() + "/moved", "{\"k\":1}", "application/json");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  const auto moved = service_.RequestsTo("/moved");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["method"], "POST");
  // The first hop is a normal POST whose Content-Length, 7, matches the JSON body.
  EXPECT_EQ(HeaderOf(moved[0], "Content-Length"), "7");
  EXPECT_EQ(moved[0]["body"], "{\"k\":1}");
  EXPECT_EQ(HeaderOf(moved[0], "Dav-Access-Businessid"), "pc_lumo");
  const auto echoed = service_.RequestsTo("/echo");
  ASSERT_EQ(echoed.size(), 1u);
  // The follow-up after the 302 is a GET that must not carry the POST's Content-Length.
  EXPECT_EQ(echoed[0]["method"], "GET");
  EXPECT_FALSE(HasHeader(echoed[0], "Content-Length"));
}

// Runs `request` on a thread of its own for at most `bound`; past it, the thread's stop ends
// the request and the test fails naming it, rather than waiting out a trickle of minutes.
HttpResponse EndsWithin(std::chrono::milliseconds bound, const std::string& what,
                        const std::function<HttpResponse()>& request) {
  // Shared with the request thread; the stop predicate reads it on every check, so setting it here
  // is seen by the running request.
  std::atomic<bool> stop{false};
  // `std::launch::async` forces a real thread, so `wait_for` measures the request itself. A
  // deferred task would report deferred at once and never start.
  auto running = std::async(std::launch::async, [&] {
    // The scope is created inside the task, so its predicate covers the request run on this
    // thread.
    HttpStopScope scope([&] { return stop.load(); });
    return request();
  });
  if (running.wait_for(bound) != std::future_status::ready) {
    stop = true;
    ADD_FAILURE() << what << " did not end within " << bound.count() << " ms";
  }
  // `get` still waits for the task when the bound was missed; the stop is what makes it return. An
  // exception from `request` is rethrown here.
  return running.get();
}

TEST_F(HttpRequestTest, PostsEndAtTheirTotalDeadline) {
  // One or two bytes a second never trip the low-speed limit; the total deadline ends it.
  constexpr std::chrono::milliseconds kBound(10000);
  // Only the total deadline of 1.5 s is set. At one or two bytes a second, the 1000-byte body
  // would take minutes to arrive.
  SetHttpLimits({.api_total_timeout_ms = 1500});
  service_.SetRoute("/trickle", 200, std::string(1000, 'x'), "text/plain");
  const std::string url = service_.BaseUrl() + "/trickle?fault=slow:2";
  // The 10 s bound only turns a hang into a named failure; the deadline itself must end the POST
  // well before that.
  const auto curl = EndsWithin(kBound, "the curl post", [&] { return CurlPost(url, "{}"); });
  EXPECT_EQ(curl.error_code, CURLE_OPERATION_TIMEDOUT);
  const auto winhttp = EndsWithin(kBound, "the WinHTTP post", [&] { return WinHttpPost(url, "{}", ""); });
  EXPECT_EQ(winhttp.error_code, 12002);
  EXPECT_EQ(Monitored().back()["cgi_request_result"], "-1");
  const auto archive = files_.path() / "trickled.7z";
  std::ofstream(archive, std::ios::binary) << Pattern(1, 3000);
  const auto upload =
      EndsWithin(kBound, "the curl upload", [&] { return CurlUploadFile(url, WinPath(archive)); });
  EXPECT_EQ(upload.error_code, CURLE_OPERATION_TIMEDOUT);
}

// Each helper must end on a stop with its own cancel code, and must make no further attempt once
// stopped.
TEST_F(HttpRequestTest, AStopEndsARunningRequest) {
  struct Case {
    const char* name;
    std::function<HttpResponse(const std::string&)> run;
    int32_t error;
  };
  const auto target = WinPath(files_.path() / "stopped.bin");
  std::ofstream(files_.path() / "stopped.7z", std::ios::binary) << Pattern(2, 3000);
  const auto upload = WinPath(files_.path() / "stopped.7z");
  // The curl helpers report CURLE_ABORTED_BY_CALLBACK; both WinHTTP helpers report the same
  // WinHTTP code.
  const Case cases[] = {
      {"curl post", [](const std::string& u) { return CurlPost(u, "{}"); }, CURLE_ABORTED_BY_CALLBACK},
      {"curl download", [&](const std::string& u) { return CurlDownload(u, target); }, CURLE_ABORTED_BY_CALLBACK},
      {"winhttp post", [](const std::string& u) { return WinHttpPost(u, "{}", ""); }, 12017},
      {"winhttp download", [&](const std::string& u) { return WinHttpDownload(u, target); }, 12017},
      {"curl upload", [&](const std::string& u) { return CurlUploadFile(u, upload); }, CURLE_ABORTED_BY_CALLBACK},
  };
  // Each case gets its own path, so `RequestsTo` counts only that case's attempts.
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/stop/" + std::to_string(n++);
    service_.SetRoute(path, 200, std::string(1000, 'x'), "text/plain");
    std::atomic<bool> stop{false};
    auto running = std::async(std::launch::async, [&] {
      HttpStopScope scope([&] { return stop.load(); });
      return c.run(service_.BaseUrl() + path + "?fault=stall:10");
    });
    // Stopped once the server holds the request: no time-out could have ended it.
    while (service_.RequestsTo(path).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The stop is set only after the server has recorded the request, so the request is already
    // waiting on a stalled answer.
    stop = true;
    const HttpResponse r = running.get();
    EXPECT_EQ(r.error_code, c.error) << c.name;
    // Exactly one recorded request shows the helper did not retry after being stopped.
    EXPECT_EQ(service_.RequestsTo(path).size(), 1u) << c.name;  // no further attempt after the stop
  }
  // Once every scope has ended, no stop request remains for the test thread.
  EXPECT_FALSE(HttpStopRequested());
}

}  // namespace
