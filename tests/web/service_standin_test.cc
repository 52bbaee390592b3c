// The local service stand-in itself: ranges, fault modes, TLS and the request log,
// checked with plain libcurl so the download and web tests can trust it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::ServiceOptions;
using testing_support::ServiceProcess;

struct Fetched {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Fetched Fetch(const std::string& url, const std::string& range = "", bool follow = false,
              const std::string& ca_file = "") {
  Fetched f;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &f.headers);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  if (!range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  if (follow) curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  f.rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(curl);
  return f;
}

std::string Pattern(size_t offset, size_t length) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>((offset + i) % 251);
  return s;
}

TEST(ServiceStandIn, ServesRangesOfFilesAndGeneratedContent) {
  testing_support::TempDir files;
  const std::string content = Pattern(7, 5000);
  std::ofstream(files.path() / "a.bin", std::ios::binary) << content;
  ServiceProcess service({.files = files.path()});

  auto whole = Fetch(service.BaseUrl() + "/files/a.bin");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);

  struct Case {
    std::string range;
    long status;
    std::string body;
  } cases[] = {
      {"100-199", 206, content.substr(100, 100)},
      {"4990-", 206, content.substr(4990)},
      {"-10", 206, content.substr(4990)},
      {"4000-99999", 206, content.substr(4000)},
      {"5000-", 416, ""},
  };
  for (const auto& c : cases) {
    auto f = Fetch(service.BaseUrl() + "/files/a.bin", c.range);
    EXPECT_EQ(f.status, c.status) << c.range;
    EXPECT_EQ(f.body, c.body) << c.range;
  }
  auto gen = Fetch(service.BaseUrl() + "/gen/100000", "65536-65635");
  EXPECT_EQ(gen.status, 206);
  EXPECT_EQ(gen.body, Pattern(65536, 100));
  EXPECT_NE(gen.headers.find("Content-Range: bytes 65536-65635/100000"), std::string::npos);

  auto multi = Fetch(service.BaseUrl() + "/gen/1000", "0-9,500-509");
  EXPECT_EQ(multi.status, 206);
  EXPECT_NE(multi.headers.find("multipart/byteranges"), std::string::npos);
  EXPECT_NE(multi.body.find(Pattern(500, 10)), std::string::npos);

  EXPECT_EQ(Fetch(service.BaseUrl() + "/files/../etc/passwd").status, 404);
  EXPECT_EQ(Fetch(service.BaseUrl() + "/files/missing.bin").status, 404);
}

TEST(ServiceStandIn, FaultModesMisbehaveAsAsked) {
  ServiceProcess service({.faults = {"/gen/3000=drop:1000,times:1"}});
  // Counted fault: the first answer breaks off, the next one is whole.
  auto cut = Fetch(service.BaseUrl() + "/gen/3000");
  EXPECT_EQ(cut.rc, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.body, Pattern(0, 1000));
  EXPECT_EQ(Fetch(service.BaseUrl() + "/gen/3000").body, Pattern(0, 3000));

  auto norange = Fetch(service.BaseUrl() + "/gen/300?fault=norange", "10-19");
  EXPECT_EQ(norange.status, 200);
  EXPECT_EQ(norange.body, Pattern(0, 300));

  auto chunked = Fetch(service.BaseUrl() + "/gen/70000?fault=chunked");
  EXPECT_EQ(chunked.rc, CURLE_OK);
  EXPECT_NE(chunked.headers.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(chunked.body, Pattern(0, 70000));

  for (const char* mode : {"redirect", "redirect-nolength"}) {
    auto moved = Fetch(service.BaseUrl() + "/old?fault=" + mode + ":/gen/50", "", true);
    EXPECT_EQ(moved.rc, CURLE_OK) << mode;
    EXPECT_EQ(moved.status, 200) << mode;
    EXPECT_EQ(moved.body, Pattern(0, 50)) << mode;
  }
  EXPECT_EQ(Fetch(service.BaseUrl() + "/gen/10?fault=status:500").status, 500);
  EXPECT_EQ(Fetch(service.BaseUrl() + "/gen/10?fault=status:404").status, 404);
  EXPECT_EQ(Fetch(service.BaseUrl() + "/gen/2000?fault=slow:100000").body, Pattern(0, 2000));

  service.SetFault("/gen/20", "status:503");
  EXPECT_EQ(Fetch(service.BaseUrl() + "/gen/20").status, 503);
  service.SetFault("/gen/20", "");
  EXPECT_EQ(Fetch(service.BaseUrl() + "/gen/20").status, 200);

  // The end of an answer is logged after its connection closed, which the client may
  // see first: wait (bounded) for both ends.
  auto ended = [](const nlohmann::json& log) {
    return log.size() == 2 && !log[0]["done"].is_null() && !log[1]["done"].is_null();
  };
  auto log = service.RequestsTo("/gen/3000");
  for (int i = 0; i < 6000 && !ended(log); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = service.RequestsTo("/gen/3000");
  }
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["done"]["outcome"], "dropped");
  EXPECT_EQ(log[0]["done"]["sent"], 1000);
}

TEST(ServiceStandIn, HttpsNeedsTheGeneratedCa) {
  ServiceProcess service({.https = true});
  ASSERT_FALSE(service.CaFile().empty());
  EXPECT_EQ(Fetch(service.HttpsBaseUrl() + "/gen/10").rc, CURLE_PEER_FAILED_VERIFICATION);
  auto ok = Fetch(service.HttpsBaseUrl() + "/gen/10", "", false, service.CaFile().string());
  EXPECT_EQ(ok.rc, CURLE_OK);
  EXPECT_EQ(ok.body, Pattern(0, 10));
  EXPECT_EQ(service.RequestsTo("/gen/10").back()["scheme"], "https");
}

TEST(ServiceStandIn, FixtureEndpointsAndRoutes) {
  ServiceProcess service;
  auto update = Fetch(service.BaseUrl() + "/v3/zozode_client_update");
  EXPECT_EQ(update.status, 200);
  auto json = nlohmann::json::parse(update.body);
  EXPECT_EQ(json["code"], 0);
  // Component addresses point back at this instance.
  EXPECT_EQ(json["data"]["components"][0]["url"].get<std::string>().rfind(service.BaseUrl(), 0), 0u);

  service.SetRoute("/v3/zozode_client_update", 200, R"({"code":1})");
  EXPECT_EQ(Fetch(service.BaseUrl() + "/v3/zozode_client_update").body, R"({"code":1})");
  EXPECT_EQ(Fetch(service.BaseUrl() + "/nothing/here").status, 404);
}

TEST(ServiceStandIn, LogShowsConcurrentRangedRequests) {
  ServiceProcess service({.faults = {"/gen/400000=stall"}});
  std::atomic<bool> release{false};
  constexpr int kSlices = 4;
  std::vector<std::thread> slices;
  for (int i = 0; i < kSlices; ++i) {
    slices.emplace_back([&, i] {
      CURL* curl = curl_easy_init();
      const std::string url = service.BaseUrl() + "/gen/400000";
      const std::string range = std::to_string(i * 100000) + "-" + std::to_string(i * 100000 + 99999);
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &release);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION,
                       +[](void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
                         return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
                       });
      curl_easy_perform(curl);
      curl_easy_cleanup(curl);
    });
  }
  // Every slice is held open by the stall until all of them have arrived.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (service.RequestsTo("/gen/400000").size() < kSlices && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto stats = service.Stats();
  release = true;
  for (auto& t : slices) t.join();

  EXPECT_EQ(stats["/gen/400000"]["max_in_flight"], kSlices);
  auto log = service.RequestsTo("/gen/400000");
  ASSERT_EQ(log.size(), static_cast<size_t>(kSlices));
  std::set<std::string> ranges;
  for (auto& r : log) ranges.insert(r["range"].get<std::string>());
  EXPECT_EQ(ranges.count("bytes=0-99999"), 1u);
  EXPECT_EQ(ranges.count("bytes=300000-399999"), 1u);
}

}  // namespace

namespace {

TEST(ServiceStandIn, BadFaultSpecsAreAnswered400AndResetClearsTheLog) {
  ServiceProcess service;
  for (const char* spec : {"bogus", "drop:abc", "status:5x", "drop:1000,slow:fast"}) {
    const Fetched f = Fetch(service.BaseUrl() + "/gen/100?fault=" + spec);
    EXPECT_EQ(f.rc, CURLE_OK) << spec;
    EXPECT_EQ(f.status, 400) << spec;
    EXPECT_NE(f.body.find("bad fault spec"), std::string::npos) << spec << ": " << f.body;
  }
  EXPECT_EQ(Fetch(service.BaseUrl() + "/gen/100?fault=norange").status, 200);
  ASSERT_FALSE(service.Requests().empty());

  CURL* curl = curl_easy_init();
  std::string answer;
  const std::string url = service.BaseUrl() + "/_control/reset";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_cleanup(curl);
  EXPECT_TRUE(service.Requests().empty()) << service.Requests().dump();
  EXPECT_TRUE(testing_support::ReadFile(service.LogFile()).empty());
  Fetch(service.BaseUrl() + "/gen/10");
  EXPECT_EQ(service.Requests().size(), 1u);
}

}  // namespace
