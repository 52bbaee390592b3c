// Recall queries against the service stand-in over HTTPS on loopback.
#include "src/tool/recall.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/diagnosis/log_capture.h"

namespace {

using testing_support::ServiceProcess;


// Every recall query posts to this path.
constexpr char kPath[] = "/pclumoopen/zozode_recall";

class Recall : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductPaths::GetInstance().Init(L"Velmoro");
    ::setenv("VELMORO_RECALL_HOST", service_.HttpsBaseUrl().c_str(), 1);
    ::setenv("VELMORO_RECALL_TEST_HOST", "https://127.0.0.1:1", 1);
    ::setenv("VELMORO_CA_FILE", service_.CaFile().c_str(), 1);
    LogCapture::Get().Begin();
  }
  void TearDown() override {
    ::unsetenv("VELMORO_RECALL_HOST");
    ::unsetenv("VELMORO_RECALL_TEST_HOST");
    ::unsetenv("VELMORO_CA_FILE");
  }
  std::string CloseLog() { return LogCapture::Get().End(); }
  // An answer whose "content" is `content` (itself JSON text).
  void AnswerContent(const std::string& content) {
    // The shape the reader walks: queue is an array whose element has items, whose element has
    // fieldS, and content sits in fieldS as a string.
    nlohmann::json answer = {{"queue", {{{"items", {{{"fieldS", {{"content", content}}}}}}}}}};
    service_.SetRoute(kPath, 200, answer.dump());
  }

  testing_support::IsolatedMachine machine_;
  ServiceProcess service_{{.https = true}};
};

// A default-constructed config is the fallback that every failing group query must return.
const KiwaGroupCfg kDefaults;

TEST(RecallDefaults, HaveTheInviteForm) {
  // The default number is nine digits, and the default link's group_code must repeat it.
  EXPECT_TRUE(std::regex_match(kDefaults.kiwa_number, std::regex("[0-9]{9}")));
  const std::regex link(
      "https://[a-z.]+/[a-z]+\\?_wv=1027&k=([0-9a-zA-Z]{32})&authKey=([0-9A-Za-z%]{70})&noverify=0&group_code=([0-9]{9})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(kDefaults.kiwa_group_link, m, link)) << kDefaults.kiwa_group_link;
  EXPECT_EQ(m[3].str(), kDefaults.kiwa_number);
}

TEST_F(Recall, SendsTheExactBodyAndHeadersInOrder) {
  // nlohmann::json keeps object keys sorted, so error_code is written before scene whatever order
  // they are given in.
  const nlohmann::json condition = {{"scene", {{"repStr", {"install"}}}}, {"error_code", {{"repStr", {"0"}}}}};
  ASSERT_TRUE(FetchLumoRecall("SomeCmd", "lumopcclient", condition).has_value());
  // Called twice so the two request ids can be compared.
  ASSERT_TRUE(FetchLumoRecall("SomeCmd", "lumopcclient", condition).has_value());
  const auto requests = service_.RequestsTo(kPath);
  ASSERT_EQ(requests.size(), 2u);
  std::set<std::string> ids;
  for (const auto& request : requests) {
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["scheme"], "https");
    const std::string body = request["body"].get<std::string>();
    std::smatch m;
    // The body must match exactly: condition with bid and listS, then reqHead with cmd and
    // requestId, where the id is an upper-case GUID.
    ASSERT_TRUE(std::regex_match(
        body, m,
        std::regex(R"re(\{"condition":\{"bid":"lumopcclient","listS":\{"error_code":\{"repStr":\["0"\]\},)re"
                   R"re("scene":\{"repStr":\["install"\]\}\}\},"reqHead":\{"cmd":"SomeCmd","requestId":")re"
                   R"re(([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})"\}\})re")))
        << body;
    ids.insert(m[1].str());
    // Our three headers in this order, whatever else the client adds.
    std::vector<std::string> ours;
    for (const auto& h : request["headers"]) {
      const std::string name = h[0].get<std::string>();
      // Only these three headers are compared, in arrival order; Content-Length must equal the
      // body size.
      if (name == "Content-Type" || name == "Content-Length" || name == "Dav-Access-Businessid")
        ours.push_back(name + ": " + h[1].get<std::string>());
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type: application/json",
                                              "Content-Length: " + std::to_string(body.size()),
                                              "Dav-Access-Businessid: lumopcclient"}));
  }
  EXPECT_EQ(ids.size(), 2u) << "each call makes a new request id";
}

TEST_F(Recall, FeedbackQueryCarriesTheScene) {
  struct Case {
    std::string scene, sent;
  };
  // An empty scene is sent as "unkown", and any other scene as given. error_code is always "0" and
  // the command RecallBbsFeedbackCfg.
  for (const Case& c : std::vector<Case>{{"", "unkown"}, {"install_fail", "install_fail"}}) {
    FetchKiwaGroupCfg(c.scene);
    // back() picks the request this round made.
    const auto request = service_.RequestsTo(kPath).back();
    const auto body = nlohmann::json::parse(request["body"].get<std::string>());
    EXPECT_EQ(body["reqHead"]["cmd"], "RecallBbsFeedbackCfg");
    EXPECT_EQ(body["condition"]["bid"], "lumopcclient");
    EXPECT_EQ(body["condition"]["listS"],
              (nlohmann::json{{"error_code", {{"repStr", {"0"}}}}, {"scene", {{"repStr", {c.sent}}}}}));
    EXPECT_EQ(testing_support::HeaderOf(request, "Dav-Access-Businessid"), "lumopcclient");
  }
}

// The value is whatever sits at queue[0].items[0].fieldS, of any JSON type. A missing queue, an
// empty queue or empty items give a present null. A queue that is an object or a string, a
// top-level array, non-JSON text and 200 nested brackets give no value and log "json parse fail"
// naming FetchLumoRecall.
TEST_F(Recall, FieldSPathAnswers) {
  struct Case {
    std::string body;
    bool has_value;
    nlohmann::json value;
    std::string log;
  };
  const std::vector<Case> cases = {
      {R"({"queue":[{"items":[{"fieldS":{"a":1}}]}]})", true, {{"a", 1}}, ""},
      {R"({"queue":[]})", true, nullptr, ""},
      {R"({})", true, nullptr, ""},
      {R"({"queue":[{"items":[]}]})", true, nullptr, ""},
      {R"({"queue":{"items":1}})", false, nullptr, "json parse fail, message: "},
      {R"({"queue":[{"items":[{"fieldS":7}]}]})", true, 7, ""},
      {R"({"queue":"x"})", false, nullptr, "json parse fail, message: "},
      {R"([1,2])", false, nullptr, "json parse fail, message: "},
      {"not json", false, nullptr, "json parse fail, message: "},
      {std::string(200, '[') + std::string(200, ']'), false, nullptr, "json parse fail, message: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    LogCapture::Get().Begin();
    service_.SetRoute(kPath, 200, c.body);
    const auto got = FetchLumoRecall("C", "b", nlohmann::json::object());
    ASSERT_EQ(got.has_value(), c.has_value);
    if (got) {
      EXPECT_EQ(*got, c.value);
    }
    const std::string log = LogCapture::Get().End();
    if (c.log.empty()) {
      EXPECT_EQ(log.find("FetchLumoRecall"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      EXPECT_NE(log.find("FetchLumoRecall"), std::string::npos) << log;
    }
  }
}

TEST_F(Recall, FailedRequestsLogTransportErrorThenStatus) {
  struct Case {
    int status;
    std::string body;
    std::string line;
  };
  // A status of 400 or more, or a 200 with an empty body, fails and is logged with error code 0
  // and the status.
  for (const Case& c : std::vector<Case>{{500, R"({"queue":[]})", "curl request fail, error_code: 0, http_code: 500"},
                                         {400, "x", "curl request fail, error_code: 0, http_code: 400"},
                                         {200, "", "curl request fail, error_code: 0, http_code: 200"}}) {
    LogCapture::Get().Begin();
    service_.SetRoute(kPath, c.status, c.body);
    EXPECT_FALSE(FetchLumoRecall("C", "b", nlohmann::json::object()).has_value());
    EXPECT_NE(LogCapture::Get().End().find(c.line), std::string::npos) << c.line;
  }
  // 399 is not a failure.
  service_.SetRoute(kPath, 399, R"({"queue":[{"items":[{"fieldS":1}]}]})");
  // A 399 with a good body still returns its fieldS.
  EXPECT_EQ(FetchLumoRecall("C", "b", nlohmann::json::object()), nlohmann::json(1));
}

TEST_F(Recall, UnreachableServiceGivesDefaults) {
  ::setenv("VELMORO_RECALL_HOST", "https://127.0.0.1:1", 1);
  // Port 1 on loopback refuses the connection, so the request fails with transport error 7 and
  // status 0, and both fields fall back to the defaults.
  const KiwaGroupCfg got = FetchKiwaGroupCfg("");
  EXPECT_EQ(got.kiwa_number, kDefaults.kiwa_number);
  EXPECT_EQ(got.kiwa_group_link, kDefaults.kiwa_group_link);
  const std::string log = CloseLog();
  EXPECT_NE(log.find("curl request fail, error_code: 7, http_code: 0"), std::string::npos) << log;
}

TEST_F(Recall, UntrustedCertificateIsRefused) {
  ::unsetenv("VELMORO_CA_FILE");
  EXPECT_FALSE(FetchLumoRecall("C", "b", nlohmann::json::object()).has_value());
  EXPECT_EQ(FetchKiwaGroupCfg("").kiwa_number, kDefaults.kiwa_number);
}

// content must be a JSON array whose first object has kiwa_number as an unsigned integer, up to
// 18446744073709551615 and returned as decimal text, and kiwa_group_link as a string. A number
// that is text or negative drops both fields to the defaults. A bad or missing link keeps the
// number and takes the default link. Each fallback logs the parse-error line, and a good answer
// logs none.
TEST_F(Recall, GroupConfigurationAnswers) {
  struct Case {
    std::string name;
    std::string answer;  // whole answer body; empty = use content
    std::string content;
    std::string number, link;
    bool logged;
  };
  const std::string d_num = kDefaults.kiwa_number, d_link = kDefaults.kiwa_group_link;
  const std::vector<Case> cases = {
      {"good", "", R"([{"kiwa_number":123,"kiwa_group_link":"https://x.example/j?a=b&c=%2F"}])", "123",
       "https://x.example/j?a=b&c=%2F", false},
      {"largest", "", R"([{"kiwa_number":18446744073709551615,"kiwa_group_link":"l"}])", "18446744073709551615", "l",
       false},
      {"number as text", "", R"([{"kiwa_number":"123","kiwa_group_link":"l"}])", d_num, d_link, true},
      {"negative number", "", R"([{"kiwa_number":-5,"kiwa_group_link":"l"}])", d_num, d_link, true},
      {"numeric link", "", R"([{"kiwa_number":123,"kiwa_group_link":5}])", "123", d_link, true},
      {"no link", "", R"([{"kiwa_number":123}])", "123", d_link, true},
      {"empty array", "", R"([])", d_num, d_link, true},
      {"content not json", "", R"(nope)", d_num, d_link, true},
      {"object not array", "", R"({"kiwa_number":1})", d_num, d_link, true},
      {"empty queue", R"({"queue":[]})", "", d_num, d_link, true},
      {"content not string", R"({"queue":[{"items":[{"fieldS":{"content":[1]}}]}]})", "", d_num, d_link, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Begin();
    if (c.answer.empty())
      AnswerContent(c.content);
    else
      service_.SetRoute(kPath, 200, c.answer);
    const KiwaGroupCfg got = FetchKiwaGroupCfg("s");
    EXPECT_EQ(got.kiwa_number, c.number);
    EXPECT_EQ(got.kiwa_group_link, c.link);
    const std::string log = LogCapture::Get().End();
    const size_t at = log.find("FetchKiwaGroupCfg json parse error, ");
    // Checked both ways: the line appears exactly in the cases marked logged.
    EXPECT_EQ(at != std::string::npos, c.logged) << log;
  }
}

TEST_F(Recall, TestModeUsesTheTestHost) {
  // The test host is the stand-in's plain listener; production points nowhere.
  ::setenv("VELMORO_RECALL_HOST", "https://127.0.0.1:1", 1);
  ::setenv("VELMORO_RECALL_TEST_HOST", service_.BaseUrl().c_str(), 1);
  // Debug mode switches to the test host; scheme http shows the plain listener answered.
  ASSERT_TRUE(WriteRegistryQword(Hive::kCurrentUser, ProductPaths::GetInstance().product_key, L"api_debug_mode", 1));
  const KiwaGroupCfg got = FetchKiwaGroupCfg("");
  EXPECT_EQ(got.kiwa_number, "123456789");
  const auto requests = service_.RequestsTo(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["scheme"], "http");
  EXPECT_EQ(requests[0]["path"], kPath);
}

}  // namespace
