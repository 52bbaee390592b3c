// App detail lookups against the service stand-in on loopback; the configs table is read
// and seeded with the sqlite3 tool.
#include "src/wrapper/app_detail.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/machine.h"
#include "tests/stores/sqlite_cli.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/service_process.h"

namespace {

using testing_support::ServiceProcess;

// kRowKey is the configs key that the tests read and seed for kPackage's record.
constexpr char kPath[] = "/pc_lumo_client/zozode_get_app_detail";
constexpr char kPackage[] = "com.example.game";
constexpr char kRowKey[] = "velmoro.com.example.game.fetcher.cache.app_detail";

// What the service answers for kPackage, and the row text it must become (keys sorted,
// compact, non-ASCII as it stands).
constexpr char kRecord[] =
    R"({"pkg_name":"com.example.game","app_name":"星际 Game","icon":"http://h/i.png",)"
    R"("downloader_icon":"http://h/d.png","game_type":2,"developer":"Dev \"Q\""})";
// In sorted order "developer" comes before "downloader_icon", since 'e' sorts before 'o'.
constexpr char kRecordRow[] =
    R"({"app_name":"星际 Game","developer":"Dev \"Q\"","downloader_icon":"http://h/d.png","game_type":2,)"
    R"("icon":"http://h/i.png","pkg_name":"com.example.game"})";
// An earlier run's row, different from every answer below.
constexpr char kEarlierRow[] =
    R"({"app_name":"Earlier","downloader_icon":"http://e/d.png","game_type":3,"icon":"http://e/i.png",)"
    R"("pkg_name":"com.example.game"})";

// Wraps a record as the entry for com.example.game under data.apps, with code 0; Answer("null")
// gives a null entry.
std::string Answer(const std::string& record) {
  return std::string(R"({"code":0,"data":{"apps":{"com.example.game":)") + record + "}}}";
}

class AppDetailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductPaths::GetInstance().Init(L"Velmoro");
    ::setenv("VELMORO_APP_DETAIL_HOST", service_.BaseUrl().c_str(), 1);
    ::setenv("VELMORO_APP_DETAIL_TEST_HOST", "http://127.0.0.1:1", 1);
    ResetAppDetailCacheForTesting();
  }
  void TearDown() override {
    ::unsetenv("VELMORO_APP_DETAIL_HOST");
    ::unsetenv("VELMORO_APP_DETAIL_TEST_HOST");
    // Reset again so that a record remembered here cannot reach the next test.
    ResetAppDetailCacheForTesting();
  }
  std::filesystem::path Db() {
    const std::wstring dir = ProductPaths::GetInstance().GetAppDataDir(4);
    return platform::ToHostPath(platform::Machine::Current(), dir + L"\\Configs.db");
  }
  // Every row as the sqlite3 tool reads it.
  nlohmann::json Rows() {
    const std::string out = stores_test::Sqlite(Db(), ".mode json\nSELECT key, value, encrypt, json_data FROM configs;");
    // With .mode json the tool prints nothing, not [], when the query returns no rows, so blank
    // output means no rows.
    if (out.find_first_not_of(" \n") == std::string::npos) return nlohmann::json::array();
    return nlohmann::json::parse(out);
  }
  void SeedRow(const std::string& value) {
    // Single quotes are doubled for the SQL literal, so it's becomes it''s.
    std::string quoted;
    for (char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // The table is created with the columns the lookup writes, and the row gets encrypt 0 and an
    // empty json_data, as a stored row has.
    const std::string out = stores_test::Sqlite(
        Db(), std::string("CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) "
                          "unique,value TEXT,encrypt int,json_data TEXT);\n") +
                  "INSERT INTO configs(key,value,encrypt,json_data) VALUES('" + kRowKey + "','" + quoted + "',0,'');");
    // The tool prints nothing on success, so any output is an error.
    ASSERT_EQ(out, "");
  }
  size_t Posts() {
    size_t n = 0;
    // Each comparison adds 1 or 0, so only POSTs are counted.
    for (const auto& r : service_.RequestsTo(kPath)) n += r.value("method", "") == "POST";
    return n;
  }

  testing_support::IsolatedMachine machine_;
  ServiceProcess service_;
};

AppDetail Earlier() {
  // This is what kEarlierRow reads back as; the row has no developer key, so developer is
  // std::nullopt.
  return AppDetail{"com.example.game", "Earlier", "http://e/i.png", "http://e/d.png", 3, std::nullopt};
}

TEST_F(AppDetailTest, FirstLookupPostsOnceStoresTheRowAndRemembers) {
  service_.SetRoute(kPath, 200, Answer(kRecord));
  const auto detail = GetAppDetail(kPackage);
  ASSERT_TRUE(detail);
  EXPECT_EQ(*detail, (AppDetail{"com.example.game", "星际 Game", "http://h/i.png", "http://h/d.png", 2, "Dev \"Q\""}));

  const auto requests = service_.RequestsTo(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].value("method", ""), "POST");
  const std::string body = requests[0].value("body", "");
  const auto parsed = nlohmann::json::parse(body);
  ASSERT_TRUE(parsed.is_object());
  EXPECT_TRUE(parsed["env_info"].is_object());
  EXPECT_EQ(parsed["pkg_name"], kPackage);
  // The body holds env_info and pkg_name and nothing else, on one line, with env_info first and
  // pkg_name last.
  EXPECT_EQ(parsed.size(), 2u);
  EXPECT_EQ(body.find('\n'), std::string::npos);
  // rfind from position 0 can only match at the start, so this checks a prefix.
  EXPECT_EQ(body.rfind(R"({"env_info":{)", 0), 0u) << body;
  EXPECT_TRUE(body.ends_with(R"(},"pkg_name":"com.example.game"})")) << body;
  EXPECT_EQ(testing_support::HeaderOf(requests[0], "Dav-Access-Businessid").empty(), false);

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  // Exactly one row holds the record as kRecordRow, unencrypted and with an empty json_data.
  EXPECT_EQ(rows[0]["key"], kRowKey);
  EXPECT_EQ(rows[0]["value"], kRecordRow);
  EXPECT_EQ(rows[0]["encrypt"], 0);
  EXPECT_EQ(rows[0]["json_data"], "");

  // The second lookup comes from memory, even with the service gone.
  service_.Stop();
  const auto again = GetAppDetail(kPackage);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *detail);
}

TEST_F(AppDetailTest, SecondLookupMakesNoRequest) {
  service_.SetRoute(kPath, 200, Answer(kRecord));
  ASSERT_TRUE(GetAppDetail(kPackage));
  // The service now gives another app_name, so a second POST would show both in the result and in
  // Posts().
  service_.SetRoute(kPath, 200, Answer(kEarlierRow));
  const auto again = GetAppDetail(kPackage);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->app_name, "星际 Game");
  EXPECT_EQ(Posts(), 1u);
}

TEST_F(AppDetailTest, RecordWithoutDeveloperIsStoredWithoutIt) {
  service_.SetRoute(kPath, 200,
                    Answer(R"({"pkg_name":"com.example.game","app_name":"A","icon":"i","downloader_icon":"d",)"
                           R"("game_type":1,"extra":[1,2]})"));
  const auto detail = GetAppDetail(kPackage);
  ASSERT_TRUE(detail);
  EXPECT_FALSE(detail->developer);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // Only the five known keys are stored: "extra" is dropped and no developer key is written.
  EXPECT_EQ(rows[0]["value"], R"({"app_name":"A","downloader_icon":"d","game_type":1,"icon":"i","pkg_name":"com.example.game"})");
}

// Answers that do not hold the package: the earlier run's row when there is one, else
// nothing; the row stays as it was.
TEST_F(AppDetailTest, AnswersWithoutThePackageFallBackToTheRow) {
  // Valid JSON nested 100,000 arrays deep, holding no data object.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // game_type must be a number that fits in an int32, not a string or a bool. developer, when
  // present, must be a string, so null fails. An entry for another package does not count.
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"no apps", R"({"data":{"apps":{}}})"},
      {"no data", R"({"code":0})"},
      {"data null", R"({"data":null})"},
      {"data an array", R"({"data":[]})"},
      {"apps a string", R"({"data":{"apps":"x"}})"},
      {"answer an array", "[]"},
      {"not json", "<html>busy</html>"},
      {"cut json", R"({"data":{"apps":{"com.example.game":{"pkg_name":)"},
      {"deep nesting", deep},
      {"entry null", Answer("null")},
      {"game_type a string", Answer(R"({"pkg_name":"p","app_name":"a","icon":"i","downloader_icon":"d","game_type":"1"})")},
      {"game_type too big", Answer(R"({"pkg_name":"p","app_name":"a","icon":"i","downloader_icon":"d","game_type":1e20})")},
      {"game_type bool", Answer(R"({"pkg_name":"p","app_name":"a","icon":"i","downloader_icon":"d","game_type":true})")},
      {"no app_name", Answer(R"({"pkg_name":"p","icon":"i","downloader_icon":"d","game_type":1})")},
      {"icon a number", Answer(R"({"pkg_name":"p","app_name":"a","icon":5,"downloader_icon":"d","game_type":1})")},
      {"developer null", Answer(R"({"pkg_name":"p","app_name":"a","icon":"i","downloader_icon":"d","game_type":1,"developer":null})")},
      {"other package only", R"({"data":{"apps":{"com.other":{"pkg_name":"com.other","app_name":"a","icon":"i","downloader_icon":"d","game_type":1}}}})"},
  };
  // Each case runs on a database without the row and again on one seeded with kEarlierRow.
  for (bool with_row : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (with_row ? " with a row" : " without a row"));
      // The cache and the database, together with SQLite's -wal and -shm files, are cleared so
      // that no case sees an earlier case's state.
      ResetAppDetailCacheForTesting();
      std::filesystem::remove(Db());
      std::filesystem::remove(Db().string() + "-wal");
      std::filesystem::remove(Db().string() + "-shm");
      if (with_row) SeedRow(kEarlierRow);
      service_.SetRoute(kPath, 200, c.body);
      const auto detail = GetAppDetail(kPackage);
      if (with_row) {
        ASSERT_TRUE(detail);
        EXPECT_EQ(*detail, Earlier());
        const auto rows = Rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["value"], kEarlierRow);
      } else {
        EXPECT_FALSE(detail);
        EXPECT_EQ(Rows().size(), 0u);
      }
    }
  }
}

// The table fallback never fills the memory: a later answer still reaches the caller.
TEST_F(AppDetailTest, RowIsNotRemembered) {
  SeedRow(kEarlierRow);
  service_.SetRoute(kPath, 200, R"({"data":{"apps":{}}})");
  ASSERT_TRUE(GetAppDetail(kPackage));
  // The next lookup posts again, returns the new answer and overwrites the row with kRecordRow.
  service_.SetRoute(kPath, 200, Answer(kRecord));
  const auto detail = GetAppDetail(kPackage);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->app_name, "星际 Game");
  EXPECT_EQ(Rows()[0]["value"], kRecordRow);
}

TEST_F(AppDetailTest, UnusableRowReadsAsNothing) {
  // Text that is not JSON, an object missing required keys, and an array all fail to read as a
  // record.
  for (const char* row : {"not json", "{}", R"({"app_name":"x"})", "[]"}) {
    SCOPED_TRACE(row);
    std::filesystem::remove(Db());
    SeedRow(row);
    service_.SetRoute(kPath, 200, R"({"data":{"apps":{}}})");
    EXPECT_FALSE(GetAppDetail(kPackage));
  }
}

// A failed request gives nothing, whatever the table holds.
TEST_F(AppDetailTest, FailedRequestIgnoresTheRow) {
  SeedRow(kEarlierRow);
  // Non-200 statuses count as failures even with a valid record, and so does a 200 with an empty
  // body.
  const struct {
    const char* what;
    int status;
    std::string body;
  } cases[] = {
      {"500 with a record", 500, Answer(kRecord)},
      {"404", 404, "not found"},
      {"400", 400, Answer(kRecord)},
      {"200 empty", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_.SetRoute(kPath, c.status, c.body);
    EXPECT_FALSE(GetAppDetail(kPackage));
  }
  // With the service stopped the request cannot connect, which also gives nothing.
  service_.Stop();
  EXPECT_FALSE(GetAppDetail(kPackage));
  // None of the failures touches the seeded row.
  EXPECT_EQ(Rows()[0]["value"], kEarlierRow);
}

TEST_F(AppDetailTest, DebugModeAsksTheTestHost) {
  ::setenv("VELMORO_APP_DETAIL_HOST", "http://127.0.0.1:1", 1);
  ::setenv("VELMORO_APP_DETAIL_TEST_HOST", service_.BaseUrl().c_str(), 1);
  // The hosts are swapped from SetUp, so the answer arrives only if api_debug_mode set to 1 under
  // the product's registry key sends the lookup to the test host.
  ASSERT_TRUE(WriteRegistryQword(Hive::kCurrentUser, ProductPaths::GetInstance().product_key, L"api_debug_mode", 1));
  service_.SetRoute(kPath, 200, Answer(kRecord));
  EXPECT_TRUE(GetAppDetail(kPackage));
}

TEST_F(AppDetailTest, RecordReadingTable) {
  // Reads records directly through AppDetail's JSON conversion, which signals a bad record by
  // throwing nlohmann::json::exception.
  const struct {
    const char* what;
    const char* json;
    bool ok;
  } cases[] = {
      {"all six", R"({"pkg_name":"p","app_name":"a","icon":"i","downloader_icon":"d","game_type":7,"developer":"v"})", true},
      {"fraction truncated", R"({"pkg_name":"p","app_name":"a","icon":"i","downloader_icon":"d","game_type":2.9})", true},
      {"negative type", R"({"pkg_name":"p","app_name":"a","icon":"i","downloader_icon":"d","game_type":-1})", true},
      {"type 2^31", R"({"pkg_name":"p","app_name":"a","icon":"i","downloader_icon":"d","game_type":2147483648})", false},
      {"no downloader icon", R"({"pkg_name":"p","app_name":"a","icon":"i","game_type":1})", false},
      {"developer a number", R"({"pkg_name":"p","app_name":"a","icon":"i","downloader_icon":"d","game_type":1,"developer":1})", false},
      {"not an object", R"(["p","a"])", false},
  };
  // game_type 2.9 is accepted and cut to 2, and -1 is accepted. 2147483648, one past the int32
  // maximum, is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto j = nlohmann::json::parse(c.json);
    if (c.ok) {
      EXPECT_NO_THROW(j.get<AppDetail>());
    } else {
      EXPECT_THROW(j.get<AppDetail>(), nlohmann::json::exception);
    }
  }
  // cases[1] is the "fraction truncated" case.
  EXPECT_EQ(nlohmann::json::parse(cases[1].json).get<AppDetail>().game_type, 2);
}

TEST_F(AppDetailTest, RequestBodyEscapesThePackage) {
  // The package holds a quote, a backslash, a newline, a 0x01 control byte and a non-ASCII
  // character.
  const std::string package = "a\"b\\c\n\x01王";
  const std::string body = BuildAppDetailRequestBody(package);
  const auto j = nlohmann::json::parse(body);
  EXPECT_EQ(j["pkg_name"], package);
  EXPECT_TRUE(body.ends_with(R"("pkg_name":"a\"b\\c\n\u0001王"})")) << body;
}

}  // namespace
