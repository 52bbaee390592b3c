/*
 * Tests RequestStorage, the SQLite table of pending event requests, on its real database file. The
 * fixture opens stores whose clock returns the field now_. Tests seed rows directly with the
 * sqlite3 tool, so selection, back-off, ordering and damage handling are checked apart from the
 * store's own writers. Coverage includes the schema and WAL journal, folder fallback, the
 * record/update/load/delete round trip, and failure under a foreign write lock or a page limit.
 * Errors are checked in the SDK log.
 */
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "marlet_sdk/src/report/storage/request_storage.h"
#include "platform/text.h"
#include "tests/marlet/transport_test_util.h"
#include "platform/host_path.h"

namespace fs = std::filesystem;
using namespace marlet_test;

namespace {

constexpr int64_t kNow = 1800000000;  // injected "now", seconds since 1970

class RequestStore : public TransportFixture {
 protected:
  std::unique_ptr<RequestStorage> Open(const std::string& dir = kDbDir) {
    // The lambda reads now_ at each call, so a test can move the clock between store operations.
    auto store = std::make_unique<RequestStorage>([this] { return now_; });
    MarletConfig config = Marlet::KeptConfig();
    EXPECT_TRUE(store->Init(dir, config));
    return store;
  }
  // A row written by the sqlite3 tool, not by the store.
  void PutRow(const std::string& code, int priority, int count, int64_t failed_at, int running = 0,
              const std::string& content = R"({"log_id":"x","report_count":"0"})") {
    // The SQL is built by concatenation, with event_time fixed. The content is stored as a BLOB
    // like the store's column, and the default is a JSON object of string values.
    SqliteTool(DbFile(),
               "INSERT INTO marlet_events (event_code, priority, report_count, event_time, event_content, "
               "last_upload_failed_time, running) VALUES ('" + code + "', " + std::to_string(priority) + ", " +
                   std::to_string(count) + ", 1700000000000, CAST('" + content + "' AS BLOB), " +
                   std::to_string(failed_at) + ", " + std::to_string(running) + ")",
               false);
  }
  std::vector<std::string> LoadCodes(RequestStorage& store) {
    std::vector<std::shared_ptr<MarletRequest>> loaded;
    // Loading also marks the loaded rows running, so two calls in a row can return different sets.
    EXPECT_TRUE(store.LoadPendingRequests(loaded));
    std::vector<std::string> codes;
    for (auto& r : loaded) codes.push_back(r->event_code);
    return codes;
  }

  int64_t now_ = kNow;
};

TEST_F(RequestStore, NewFileHasItsNameSchemaAndWriteAheadJournal) {
  auto store = Open();
  EXPECT_EQ(store->path(), L"C:\\Apps\\Report\\db\\mc_VELMORO0TEST0KEY_0e.db");
  ASSERT_TRUE(fs::exists(DbFile()));
  EXPECT_EQ(SqliteTool(DbFile(), ".schema marlet_events", false),
            "CREATE TABLE marlet_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority "
            "INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time "
            "INTEGER,running INTEGER);\n"
            "CREATE INDEX marlet_events_due ON marlet_events(running, priority DESC, id);\n");
  EXPECT_EQ(SqliteTool(DbFile(), "PRAGMA journal_mode", false), "wal\n");
  // Opening again keeps the rows.
  int64_t id = 0;
  ASSERT_TRUE(store->RecordRequest(NewRequest(1), 0, id));
  // Destroying the store closes the database before it is reopened.
  store.reset();
  auto again = Open();
  EXPECT_EQ(SqliteRows(DbFile(), "SELECT COUNT(*) AS n FROM marlet_events")[0]["n"], 1);
}

// A load of ten due rows reads ten rows, not the table: a later run's backlog of thousands
// would otherwise cost every load a scan and a sort of all of them.
TEST_F(RequestStore, LoadsWalkTheDueRowsIndexWithoutASort) {
  auto store = Open();
  // A row is due when it is not running and either its count is under 10 or the seconds since its
  // last failure exceed (count - 2)². The plan must walk the due-rows index and build no temporary
  // sort tree.
  const std::string plan = SqliteTool(
      DbFile(),
      "EXPLAIN QUERY PLAN SELECT * FROM marlet_events WHERE running = 0 AND  ( report_count < 10 OR  ( 1800000000 "
      "- last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  )  )  ORDER BY priority DESC  , id "
      "ASC  , report_count DESC  LIMIT 10",
      false);
  EXPECT_NE(plan.find("USING INDEX marlet_events_due"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  // The index changes no order: priority first, then the oldest.
  PutRow("a", 0, 0, 0);
  PutRow("b", 5, 0, 0);
  PutRow("c", 5, 0, 0, 1);
  PutRow("d", 5, 0, 0);
  EXPECT_EQ(LoadCodes(*store), (std::vector<std::string>{"b", "d", "a"}));
}

TEST_F(RequestStore, FolderFallsBackToRoamingAppDataNeverTheCurrentDirectory) {
  const fs::path fallback =
      platform::ToHostPath(machine_.machine(), L"C:\\Users") / "";  // resolved below through the known folder
  const std::wstring roaming = machine_.machine().KnownFolderPath(platform::KnownFolder::kRoamingAppData);
  const std::wstring expected = roaming + L"\\Obrisk\\marlet\\mc_VELMORO0TEST0KEY_0e.db";
  // A file where the folder should be makes it unusable.
  fs::create_directories(platform::ToHostPath(machine_.machine(), L"C:\\Blocked"));
  // A file sits where a folder would go, so nothing can be created under it.
  std::ofstream(platform::ToHostPath(machine_.machine(), L"C:\\Blocked\\file")) << "x";
  // A folder of the host's own (Z:, read-only) that exists: no store may be made in it.
  testing_support::TempDir host;
  const std::string on_z = platform::WideToUtf8(platform::ToWindowsPath(machine_.machine(), host.path()));
  ASSERT_EQ(on_z.rfind("Z:\\", 0), 0u) << on_z;
  // Each candidate is rejected and falls back to roaming: an empty path, a relative path, the Z:
  // drive, a host-backed folder, a subfolder of it, and a path through a file.
  const std::string dirs[] = {"", "relative\\dir", "Z:\\tmp", on_z, on_z + "\\db", "C:\\Blocked\\file\\db"};
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    RequestStorage store;
    ASSERT_TRUE(store.Init(dir, Marlet::KeptConfig()));
    EXPECT_EQ(store.path(), expected);
    EXPECT_TRUE(fs::exists(platform::ToHostPath(machine_.machine(), expected)));
    // Nothing may be written into the host-backed folder.
    EXPECT_TRUE(fs::is_empty(host.path()));
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "mc_VELMORO0TEST0KEY_0e.db"));
  (void)fallback;
}

TEST_F(RequestStore, NoUsableFolderAtAllFailsInit) {
  // The roaming folder's parent is a file: neither the given folder nor the default works.
  const std::wstring roaming = machine_.machine().KnownFolderPath(platform::KnownFolder::kRoamingAppData);
  // Roaming is replaced by a plain file, so the fallback cannot be created either.
  fs::remove_all(platform::ToHostPath(machine_.machine(), roaming));
  fs::create_directories(platform::ToHostPath(machine_.machine(), roaming).parent_path());
  std::ofstream(platform::ToHostPath(machine_.machine(), roaming)) << "not a folder";
  RequestStorage store;
  EXPECT_FALSE(store.Init("", Marlet::KeptConfig()));
  EXPECT_NE(SdkLog().find("db init error:"), std::string::npos);
}

TEST_F(RequestStore, BackOffSelectsDueRows) {
  auto store = Open();
  struct Case {
    const char* code;
    int count;
    int64_t failed_ago;  // seconds before now; -1: never failed (time 0)
    bool due;
  } cases[] = {
      {"count9_1s", 9, 1, true},      {"count10_64s", 10, 64, false}, {"count10_65s", 10, 65, true},
      {"count11_81s", 11, 81, false}, {"count11_82s", 11, 82, true},  {"count20_324s", 20, 324, false},
      {"count0_now", 0, 0, true},     {"count50_never", 50, -1, true},
  };
  // Thresholds are (count - 2)² seconds: count 10 needs more than 64, count 11 more than 81, and
  // count 20 more than 324. A row that never failed counts from time 0, 1.8e9 seconds earlier.
  for (const auto& c : cases) PutRow(c.code, 0, c.count, c.failed_ago < 0 ? 0 : kNow - c.failed_ago);
  const auto codes = LoadCodes(*store);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(std::find(codes.begin(), codes.end(), c.code) != codes.end(), c.due);
  }
  // Loaded rows are marked running; the others are not.
  for (const auto& row : SqliteRows(DbFile(), "SELECT event_code, running FROM marlet_events")) {
    const bool loaded = std::find(codes.begin(), codes.end(), row["event_code"]) != codes.end();
    EXPECT_EQ(row["running"], loaded ? 1 : 0) << row;
  }
  // Running rows are not selected again.
  EXPECT_TRUE(LoadCodes(*store).empty());
}

TEST_F(RequestStore, OrderIsPriorityThenOldestAndTenPerLoad) {
  auto store = Open();
  PutRow("p0", 0, 0, 0);
  PutRow("p5_old", 5, 0, 0);
  PutRow("p5_new", 5, 0, 0);
  // Equal priorities come back in insertion order.
  EXPECT_EQ(LoadCodes(*store), (std::vector<std::string>{"p5_old", "p5_new", "p0"}));
  // Eleven rows against a limit of ten leave r10 for the next load.
  for (int i = 0; i < 11; ++i) PutRow("r" + std::to_string(i), 0, 0, 0);
  const auto first = LoadCodes(*store);
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first.front(), "r0");
  EXPECT_EQ(LoadCodes(*store), (std::vector<std::string>{"r10"}));
}

TEST_F(RequestStore, RecordUpdateLoadRoundTripAndDelete) {
  auto store = Open();
  auto request = NewRequest(7);
  request->params["zh"] = "\xE5\xAE\x89\xE8\xA3\x85";
  request->params["bad"] = "caf\xE9";  // not UTF-8: stored with a replacement character
  request->priority = 3;
  int64_t id = 0;
  // The second argument becomes the running column, which is 1 here.
  ASSERT_TRUE(store->RecordRequest(request, 1, id));
  ASSERT_GT(id, 0);
  auto row = SqliteRows(DbFile(), "SELECT * FROM marlet_events")[0];
  EXPECT_EQ(row["event_code"], "velmoro_test_event");
  EXPECT_EQ(row["priority"], 3);
  EXPECT_EQ(row["running"], 1);
  EXPECT_EQ(row["last_upload_failed_time"], 0);
  EXPECT_EQ(row["event_time"], 1700000000007LL);
  const auto content = nlohmann::json::parse(SqliteTool(DbFile(), "SELECT CAST(event_content AS TEXT) FROM marlet_events", false));
  EXPECT_EQ(content["zh"], "\xE5\xAE\x89\xE8\xA3\x85");
  EXPECT_EQ(content["bad"], "caf\xEF\xBF\xBD");
  EXPECT_EQ(content["log_id"], request->params["log_id"]);

  request->id = id;
  request->report_count = 10;
  request->params["report_count"] = "10";
  // The failure time is taken from the injected clock in seconds, and running is cleared.
  now_ = kNow - 100;
  ASSERT_TRUE(store->UpdateFailedRequest(request));
  row = SqliteRows(DbFile(), "SELECT * FROM marlet_events")[0];
  EXPECT_EQ(row["report_count"], 10);
  EXPECT_EQ(row["running"], 0);
  EXPECT_EQ(row["last_upload_failed_time"], kNow - 100);

  // Count 10 failed 100 seconds ago, and 100 > (10 - 2)² = 64, so the row is due again.
  now_ = kNow;
  std::vector<std::shared_ptr<MarletRequest>> loaded;
  ASSERT_TRUE(store->LoadPendingRequests(loaded));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->id, id);
  EXPECT_EQ(loaded[0]->report_count, 10u);
  EXPECT_EQ(loaded[0]->priority, 3);
  EXPECT_EQ(loaded[0]->event_time, 1700000000007LL);
  EXPECT_EQ(loaded[0]->params.at("zh"), "\xE5\xAE\x89\xE8\xA3\x85");
  EXPECT_EQ(loaded[0]->params.at("report_count"), "10");
  EXPECT_FALSE(loaded[0]->package.empty());

  EXPECT_TRUE(store->DeleteRequest(id));
  // Deleting an id that is gone, or never existed, returns false, and so does updating one.
  EXPECT_FALSE(store->DeleteRequest(id));
  EXPECT_FALSE(store->DeleteRequest(424242));
  request->id = 424242;
  EXPECT_FALSE(store->UpdateRequest(request));
  EXPECT_EQ(SqliteRows(DbFile(), "SELECT COUNT(*) AS n FROM marlet_events")[0]["n"], 0);
}

TEST_F(RequestStore, DamagedRowsAreDeletedAndTheLoadGoesOn) {
  auto store = Open();
  PutRow("good1", 0, 0, 0);
  // Broken JSON, an array and a non-string value are all rejected. The load deletes those rows and
  // still returns the good ones.
  PutRow("not_json", 0, 0, 0, 0, "{broken");
  PutRow("array", 0, 0, 0, 0, "[1,2]");
  PutRow("number_value", 0, 0, 0, 0, R"({"a":1})");
  PutRow("good2", 0, 0, 0);
  EXPECT_EQ(LoadCodes(*store), (std::vector<std::string>{"good1", "good2"}));
  EXPECT_EQ(SqliteRows(DbFile(), "SELECT event_code FROM marlet_events ORDER BY id"),
            nlohmann::json::parse(R"([{"event_code":"good1"},{"event_code":"good2"}])"));
  const std::string log = SdkLog();
  EXPECT_EQ(Count(log, "LoadPendingRequests json parse error"), 3u) << log;
  EXPECT_NE(log.find("event_code=not_json"), std::string::npos);
}

// Another connection holds the write lock: writes wait, then fail; a load hands out nothing.
TEST_F(RequestStore, WriteLockHeldElsewhereFailsAfterTheWait) {
  auto store = Open();
  int64_t id = 0;
  ASSERT_TRUE(store->RecordRequest(NewRequest(1), 0, id));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(DbFile().c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock on the other connection. The store's writes wait, then
  // fail.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  int64_t second = 0;
  EXPECT_FALSE(store->RecordRequest(NewRequest(2), 1, second));
  std::vector<std::shared_ptr<MarletRequest>> loaded;
  // A load must mark rows running, so it also needs the write lock and hands out nothing.
  EXPECT_FALSE(store->LoadPendingRequests(loaded));
  EXPECT_TRUE(loaded.empty());
  auto request = NewRequest(1);
  request->id = id;
  EXPECT_FALSE(store->UpdateRequest(request));

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(store->RecordRequest(NewRequest(2), 1, second));
  ASSERT_TRUE(store->LoadPendingRequests(loaded));
  // The first row was recorded with running 0 and the second with 1, so only the first is due.
  EXPECT_EQ(loaded.size(), 1u);
  const std::string log = SdkLog();
  EXPECT_GE(Count(log, "db query error:"), 2u) << log;
  EXPECT_EQ(Count(log, "LoadPendingRequests db error:"), 1u) << log;
}

TEST_F(RequestStore, FullDatabaseRefusesTheRowAndKeepsTheOthers) {
  auto store = Open();
  int64_t id = 0;
  ASSERT_TRUE(store->RecordRequest(NewRequest(1), 0, id));
  // Capping the page count at its current value makes any write that needs a new page fail.
  const int pages = SqliteRows(DbFile(), "PRAGMA page_count")[0]["page_count"];
  ASSERT_TRUE(store->ExecForTesting("PRAGMA max_page_count = " + std::to_string(pages)));
  auto big = NewRequest(2);
  big->params["blob"] = std::string(64 * 1024, 'x');
  int64_t big_id = 0;
  EXPECT_FALSE(store->RecordRequest(big, 1, big_id));
  // On failure the out id stays 0 and the existing row is untouched.
  EXPECT_EQ(big_id, 0);
  EXPECT_EQ(SqliteRows(DbFile(), "SELECT COUNT(*) AS n FROM marlet_events")[0]["n"], 1);
  ASSERT_TRUE(store->ExecForTesting("PRAGMA max_page_count = 1000000"));
  EXPECT_TRUE(store->RecordRequest(big, 1, big_id));
  EXPECT_EQ(SqliteRows(DbFile(), "SELECT COUNT(*) AS n FROM marlet_events")[0]["n"], 2);
  EXPECT_NE(SdkLog().find("db query error:"), std::string::npos);
}

}  // namespace
