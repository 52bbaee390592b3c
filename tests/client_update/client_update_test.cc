// The client-update request against the local service stand-in, over real loopback HTTP.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "config/global_config.h"
#include "config/install_error.h"
#include "src/tool/client_update.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr char kPath[] = "/v3/zozode_client_update";

// A machine of its own, the update service pointed at a fresh stand-in, clean error fields
// and a log to read back.
class ClientUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductPaths::GetInstance().Init(L"Velmoro");
    ::setenv("VELMORO_UPDATE_HOST", service_.BaseUrl().c_str(), 1);
    ::setenv("VELMORO_UPDATE_TEST_HOST", "http://127.0.0.1:1", 1);
    // A new logger, as in a process of its own: only a logger's first open takes effect.
    Logger::ResetForTesting();
    Logger::GetInstance().OpenIn(log_dir_.windows(), "client_update", std::ios::app);
    ResetErrors();
  }
  void TearDown() override {
    ::unsetenv("VELMORO_UPDATE_HOST");
    ::unsetenv("VELMORO_UPDATE_TEST_HOST");
  }

  static void ResetErrors() {
    auto* g = GlobalConfig::GetInstance();
    g->error_code = g->detail_code_0 = g->detail_code_1 = g->detail_code_2 = g->detail_code_3 = 0;
  }
  static std::vector<int> Errors() {
    const auto* g = GlobalConfig::GetInstance();
    return {g->error_code, g->detail_code_0, g->detail_code_1, g->detail_code_2, g->detail_code_3};
  }
  // Closes the log (draining it) and returns its text.
  std::string CloseLog() {
    Logger::GetInstance().Close();
    return testing_support::ReadFile(log_dir_.path() / "client_update.log");
  }
  std::optional<data::ClientUpdateInfo> Request() {
    return RequestClientUpdateInfo([this](int ms) { sleeps_.push_back(ms); });
  }

  testing_support::IsolatedMachine machine_;
  testing_support::MachineFolder log_dir_;
  testing_support::ServiceProcess service_;
  std::vector<int> sleeps_;
};

std::string Answer(const std::string& code, const std::string& data) {
  return R"({"code":)" + code + R"(,"data":)" + data + "}";
}
std::string Component(const std::string& size = "12", const std::string& type = "1",
                      const std::string& name = "\"main.7z\"", bool md5 = true) {
  return R"({"size":)" + size + R"(,"type":)" + type + R"(,"name":)" + name +
         R"(,"url":"http://x/main.7z",)" + (md5 ? R"("md5":"0123456789ABCDEF0123456789ABCDEF",)" : "") +
         R"("version":"1.2.3.4"})";
}
std::string Data(const std::string& components, const std::string& exp_id = R"(,"exp_id":"e7")") {
  return R"({"version":"5.2.0.1")" + exp_id + R"(,"components":[)" + components + "]}";
}

TEST_F(ClientUpdate, AnswerTable) {
  struct Case {
    const char* what;
    std::string body;
    bool ok;
    bool logged;  // "json parse fail"
  };
  const std::vector<Case> table = {
      {"code 0", Answer("0", Data(Component())), true, false},
      {"code 0.0", Answer("0.0", Data(Component())), true, false},
      {"unsigned-looking 0 and extra keys", R"({"msg":"ok","code":0,"data":)" + Data(Component()) + "}", true, false},
      {"code \"0\"", Answer("\"0\"", Data(Component())), false, false},
      {"code null", Answer("null", Data(Component())), false, false},
      {"code missing", R"({"data":)" + Data(Component()) + "}", false, false},
      {"code 1", Answer("1", Data(Component())), false, false},
      {"empty components", Answer("0", Data("")), false, false},
      {"component without md5", Answer("0", Data(Component("12", "1", "\"main.7z\"", false) + "," + Component())), false,
       true},
      {"exp_id absent", Answer("0", Data(Component(), "")), true, false},
      {"exp_id null", Answer("0", Data(Component(), R"(,"exp_id":null)")), false, true},
      {"components not an array", Answer("0", R"({"version":"1","components":{}})"), false, true},
      {"data missing", R"({"code":0})", false, true},
      {"data null", Answer("0", "null"), false, true},
      {"not JSON", "<html>gateway</html>", false, true},
      {"not an object", "[0]", false, true},
      // A type this build does not know leaves the decision to the filter.
      {"type 7", Answer("0", Data(Component("12", "7"))), true, false},
      {"type -1", Answer("0", Data(Component("12", "-1"))), true, false},
      {"type beyond int", Answer("0", Data(Component("12", "18446744073709551615"))), true, false},
      {"type far below int", Answer("0", Data(Component("12", "-1e300"))), true, false},
      {"type as text", Answer("0", Data(Component("12", "\"1\""))), false, true},
      {"name climbing out", Answer("0", Data(Component("12", "1", "\"../../evil.exe\""))), false, true},
      {"name with a folder", Answer("0", Data(Component("12", "1", "\"sub\\\\main.7z\""))), false, true},
      {"name with a drive", Answer("0", Data(Component("12", "1", "\"C:main.7z\""))), false, true},
      {"empty name", Answer("0", Data(Component("12", "1", "\"\""))), false, true},
      {"negative size", Answer("0", Data(Component("-1"))), false, true},
      {"floating size and type", Answer("0", Data(Component("12.9", "3.0"))), true, false},
  };
  std::vector<std::pair<std::string, bool>> outcomes;
  for (const auto& c : table) {
    service_.SetRoute(kPath, 200, c.body);
    ResetErrors();
    LOG_WRITE("case: {}", c.what);
    const auto info = Request();
    EXPECT_EQ(info.has_value(), c.ok) << c.what;
    EXPECT_EQ(Errors(), (std::vector<int>{c.ok ? 0 : 6, 0, 0, 0, 0})) << c.what;
  }
  EXPECT_TRUE(sleeps_.empty());  // every answer came at the first attempt

  // Whether each case logged the parse failure: the lines between its marker and the next.
  const std::string log = CloseLog();
  for (size_t i = 0; i < table.size(); ++i) {
    const size_t from = log.find(std::string("case: ") + table[i].what);
    ASSERT_NE(from, std::string::npos) << table[i].what;
    const size_t to = i + 1 < table.size() ? log.find("case: ", from + 1) : log.size();
    const bool logged = log.substr(from, to - from).find("json parse fail, ") != std::string::npos;
    EXPECT_EQ(logged, table[i].logged) << table[i].what;
  }
}

// The type as read: a number past the int range is held at the range's edge, so no wrap
// turns it into a type this build knows.
TEST(ComponentReader, TypesOutsideTheIntRangeStayUnknown) {
  constexpr int32_t kHigh = std::numeric_limits<int32_t>::max();
  constexpr int32_t kLow = std::numeric_limits<int32_t>::min();
  const struct {
    const char* text;
    int32_t type;
  } cases[] = {
      {"2", kComponentEngine},
      {"-1", -1},
      {"2147483647", kHigh},
      {"2147483648", kHigh},
      {"4294967298", kHigh},  // 2^32 + 2
      {"18446744073709551615", kHigh},
      {"-2147483648", kLow},
      {"-2147483649", kLow},
      {"-4294967294", kLow},  // -2^32 + 2
      {"-9223372036854775808", kLow},
      {"3.9", kComponentImage},
      {"4294967298.0", kHigh},
      {"-4294967294.0", kLow},
      {"1e300", kHigh},
      {"-1e300", kLow},
  };
  for (const auto& c : cases) {
    const auto component = nlohmann::json::parse(Component("12", c.text)).get<data::Component>();
    EXPECT_EQ(static_cast<int32_t>(component.type), c.type) << c.text;
  }
}

TEST_F(ClientUpdate, ReadsTheComponentsAndSendsTheRequestRecord) {
  auto* g = GlobalConfig::GetInstance();
  g->install_config.channel_id = 0x100000834ull;  // only the low 32 bits are sent: 2100
  service_.SetRoute(kPath, 200,
                    Answer("0", Data(Component("3145745", "1", "\"velmoro_main\"") + "," +
                                     Component("12.9", "3.0", "\"android_image\""))));
  const auto info = Request();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "5.2.0.1");
  EXPECT_EQ(info->exp_id, std::optional<std::string>("e7"));
  ASSERT_EQ(info->components.size(), 2u);
  EXPECT_EQ(info->components[0].size, 3145745u);
  EXPECT_EQ(info->components[0].type, kComponentMain);
  EXPECT_EQ(info->components[0].name, "velmoro_main");
  EXPECT_EQ(info->components[0].md5, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(info->components[1].size, 12u);
  EXPECT_EQ(info->components[1].type, kComponentImage);

  const auto requests = service_.RequestsTo(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  const std::string body = requests[0]["body"];
  const auto sent = nlohmann::json::parse(body);
  EXPECT_EQ(sent.dump(), body);  // compact, keys in order
  EXPECT_EQ(sent["supply_channel"], 2100);
  EXPECT_EQ(sent["scene"], 2);
  EXPECT_EQ(sent["oem_type"], 0);
  EXPECT_EQ(sent["guid"].get<std::string>().size(), 32u);
  EXPECT_EQ(sent["env_info"].size(), 28u);
  EXPECT_EQ(sent["env_info"]["media_channel"], "2000");
  g->install_config.channel_id = 2000;
}

TEST_F(ClientUpdate, RetriesThenFallsBackToWinHttp) {
  // A status of 399 is an answer.
  service_.SetRoute(kPath, 399, Answer("0", Data(Component())));
  EXPECT_TRUE(Request());
  EXPECT_TRUE(sleeps_.empty());

  // Fifteen curl attempts fail, 2 s apart; the WinHTTP attempt gets the answer.
  sleeps_.clear();
  service_.SetRoute(kPath, 200, Answer("0", Data(Component())));
  service_.SetFault(kPath, "status:500,times:15");
  const size_t before = service_.RequestsTo(kPath).size();
  const auto info = Request();
  ASSERT_TRUE(info);
  EXPECT_EQ(Errors(), (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_EQ(sleeps_, std::vector<int>(15, 2000));
  EXPECT_EQ(service_.RequestsTo(kPath).size() - before, 16u);

  // Both fail: code 1 with curl's and WinHTTP's answers as details.
  sleeps_.clear();
  ResetErrors();
  service_.SetFault(kPath, "status:503");
  EXPECT_FALSE(Request());
  const auto e = Errors();
  EXPECT_EQ(e[0], 1);
  EXPECT_EQ(e[1], 503);
  EXPECT_EQ(e[2], 0);
  EXPECT_EQ(e[3], 503);
  EXPECT_EQ(sleeps_.size(), 15u);
  const std::string log = CloseLog();
  EXPECT_NE(log.find("curl post error, httpcode 503, errorcode 0"), std::string::npos);
  EXPECT_NE(log.find("winhttp post error, httpcode 503, errorcode"), std::string::npos);
  EXPECT_NE(log.find("retry update api, http code: 503 error code: 0"), std::string::npos);
}

TEST_F(ClientUpdate, AWinHttpAnswerClearsCurlsTransportError) {
  // Every curl attempt breaks off mid-body (a transport error, not a status); WinHTTP gets it whole.
  service_.SetRoute(kPath, 200, Answer("0", Data(Component())));
  service_.SetFault(kPath, "drop:5,times:15");
  GlobalConfig::GetInstance()->detail_code_2 = 7;  // left alone by a WinHTTP success
  ASSERT_TRUE(Request());
  EXPECT_EQ(Errors(), (std::vector<int>{0, 0, 0, 7, 0}));
  const std::string log = CloseLog();
  EXPECT_NE(log.find("curl post error, httpcode 200, errorcode 18"), std::string::npos) << log;
}

TEST_F(ClientUpdate, AnEmptyBodyIsNoAnswer) {
  service_.SetRoute(kPath, 200, "");
  EXPECT_FALSE(Request());
  EXPECT_EQ(Errors(), (std::vector<int>{1, 200, 0, 200, 0}));
  EXPECT_EQ(service_.RequestsTo(kPath).size(), 16u);  // 15 curl attempts and one WinHTTP
}

TEST_F(ClientUpdate, NothingListeningGivesCodeOneWithFourDetails) {
  ::setenv("VELMORO_UPDATE_HOST", "http://127.0.0.1:1", 1);
  EXPECT_FALSE(Request());
  const auto e = Errors();
  EXPECT_EQ(e[0], 1);
  EXPECT_EQ(e[1], 0);
  EXPECT_NE(e[2], 0);  // curl's connect error
  EXPECT_EQ(e[3], 404);  // the WinHTTP client's status for "no response"
  EXPECT_NE(e[4], 0);    // and its connect error
  EXPECT_EQ(sleeps_.size(), 15u);
}

TEST_F(ClientUpdate, DebugSwitchSendsEveryAttemptToTheTestHost) {
  ::setenv("VELMORO_UPDATE_HOST", "http://127.0.0.1:1", 1);
  ::setenv("VELMORO_UPDATE_TEST_HOST", service_.BaseUrl().c_str(), 1);
  WriteRegistryQword(Hive::kLocalMachine, ProductPaths::GetInstance().product_key, L"api_debug_mode", 1);
  service_.SetRoute(kPath, 200, Answer("0", Data(Component())));
  EXPECT_TRUE(Request());
  EXPECT_EQ(service_.RequestsTo(kPath).size(), 1u);
}

TEST_F(ClientUpdate, AStopEndsTheRequestAndItsRetries) {
  // Stopped before it began: nothing is sent and no error is recorded.
  EXPECT_FALSE(RequestClientUpdateInfo([this](int ms) { sleeps_.push_back(ms); }, [] { return true; }));
  EXPECT_TRUE(service_.RequestsTo(kPath).empty());
  EXPECT_EQ(Errors(), (std::vector<int>{0, 0, 0, 0, 0}));

  // Stopped while the service holds the first attempt: no second attempt follows.
  service_.SetRoute(kPath, 200, std::string(1000, ' '));
  service_.SetFault(kPath, "stall:10");
  std::atomic<bool> stop{false};
  auto running = std::async(std::launch::async, [&] {
    return RequestClientUpdateInfo([](int) {}, [&] { return stop.load(); });
  });
  while (service_.RequestsTo(kPath).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  EXPECT_FALSE(running.get());
  EXPECT_EQ(service_.RequestsTo(kPath).size(), 1u);
  EXPECT_EQ(Errors(), (std::vector<int>{0, 0, 0, 0, 0}));
}

TEST_F(ClientUpdate, ErrorFieldsAreWrittenUnderTheirLock) {
  service_.SetFault(kPath, "status:500");
  std::unique_lock held(ErrorFieldsMutex());
  auto running = std::async(std::launch::async, [&] { return RequestClientUpdateInfo([](int) {}); });
  // The fifteen curl attempts fail; the failure is recorded before the WinHTTP attempt,
  // so while the lock is held that attempt cannot start.
  while (service_.RequestsTo(kPath).size() < 15) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 40 && service_.RequestsTo(kPath).size() == 15; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(service_.RequestsTo(kPath).size(), 15u);
  held.unlock();
  EXPECT_FALSE(running.get());
  EXPECT_EQ(service_.RequestsTo(kPath).size(), 16u);
  EXPECT_EQ(Errors(), (std::vector<int>{1, 500, 0, 500, 0}));
}

}  // namespace
