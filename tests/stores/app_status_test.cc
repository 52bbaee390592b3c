// The app status record: its JSON text as the SDK client receives it in another process,
// the percent text whatever the locale, and the copy the install-state store keeps.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <locale>

#include <gtest/gtest.h>

#include "common/product_paths.h"
#include "ipc/ipc.h"
#include "ipc/shm_channel.h"
#include "src/impl/app_status.h"
#include "tests/ipc/test_util.h"
#include "tests/stores/sqlite_cli.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own isolated machine and product paths; SetUp builds on the base fixture, and
// TearDown undoes the steps in reverse order.
class AppStatusTest : public ipc_test::IsolatedTest {
 protected:
  void SetUp() override {
    ipc_test::IsolatedTest::SetUp();
    machine_ = std::make_unique<testing_support::IsolatedMachine>();
    // The paths are set up after the machine exists, and DbDir and Host read them.
    ProductPaths::GetInstance().Init(L"Velmoro");
  }
  void TearDown() override {
    // The machine is dropped before the base fixture tears down, the reverse of SetUp.
    machine_.reset();
    ipc_test::IsolatedTest::TearDown();
  }
  // Gives a Windows-style path, app_data_dir followed by "\db", which Host turns into a path the
  // test can open directly.
  std::wstring DbDir() { return ProductPaths::GetInstance().app_data_dir + L"\\db"; }
  // Maps a Windows path to its file on this isolated machine so std::filesystem and the sqlite3
  // tool can reach it.
  fs::path Host(const std::wstring& path) { return platform::ToHostPath(machine_->machine(), path); }

  // Starts a process that receives on the SDK client's channel in both namespaces, runs
  // `send`, and returns the wire texts the receiver got (Global first, then Local).
  std::pair<std::string, std::string> ReceiveWhile(const std::function<void()>& send) {
    // The receiver is a separate process, so it writes each text to a file ("0", then "1"), and
    // the parent reads the files after the child is joined.
    testing_support::TempDir out;
    // The child signals only after both channels are connected, so `send` never runs before
    // anything is listening.
    ipc_test::Signal ready;
    const pid_t child = ipc_test::Fork([&] {
      // Both channels use the same client name; the second argument picks the Global (true) or
      // Local (false) namespace.
      ipc::shm::channel_info global(ipc::GetClientName(ipc::kVizaraVev), true);
      ipc::shm::channel_info local(ipc::GetClientName(ipc::kVizaraVev), false);
      // Exit code 2 makes the JoinWithin expectation below fail instead of leaving the parent
      // waiting on a message that never comes.
      if (!global.connect(true) || !local.connect(true)) return 2;
      ready.Notify();
      // i names the output files, so Global's text lands in "0" and Local's in "1", matching the
      // order of the returned pair.
      int i = 0;
      for (auto* channel : {&global, &local}) {
        // The channels are read in turn, Global first, each with a 20000 time-out.
        auto received = channel->recv(20000);
        std::ofstream(out.path() / std::to_string(i++))
            << std::string(static_cast<const char*>(received.data()), received.size());
      }
      return 0;
    });
    EXPECT_EQ(ready.Wait(), '1');
    send();
    // Any exit code other than 0 fails here, including a failed connect (2).
    EXPECT_EQ(ipc_test::JoinWithin(child, 60000), 0);
    return {testing_support::ReadFile(out.path() / "0"), testing_support::ReadFile(out.path() / "1")};
  }

  // Held through a pointer so it is built after the base SetUp and destroyed before the base
  // TearDown.
  std::unique_ptr<testing_support::IsolatedMachine> machine_;
};

// The packet text (one closing NUL) carries the record as its compact "data".
void ExpectAppStatusPacket(const std::string& wire, const std::string& golden_data) {
  // Stops before wire.back(), which would be undefined on an empty string.
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(wire.back(), '\0');
  // The comma after the golden text shows that "data" holds exactly the compact record and that
  // another key follows it.
  EXPECT_NE(wire.find("\"data\":" + golden_data + ","), std::string::npos) << wire;
  EXPECT_NE(wire.find("\"msg_id\":80001,"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\"to\":20001,"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\"handle_self_ipc\":false,"), std::string::npos) << wire;
}

TEST_F(AppStatusTest, StatusesReachTheSdkClientInBothNamespacesWithTheirExactJson) {
  struct Case {
    const char* status;
    bool download_only;
    const char* sdk_product;
    const char* app_id;
    const char* rid;
    float percent;
    const char* completed;
    const char* total;
    const char* golden;
  };
  // Case one, download-only: app_id is ignored, pkgname is built from the SDK product, source is
  // "lumo" and 0.5 becomes "0.500000". Case two: pkgname is the app_id, and a zero percent gives
  // "".
  const Case cases[] = {
      {"active", true, "lumo", "com.ignored", "r-7", 0.5f, "512", "1024",
       R"({"actualPkgname":"","completedLength":"512","downloadSpeed":"","engineProgress":false,"gameType":0,)"
       R"("installing_market":true,"notify_source":2,"percent":"0.500000","pkgname":"com.vizaravev.install.lumo",)"
       R"("recommend_id":"r-7","source":"lumo","status":"active","totalLength":"1024"})"},
      {"Installing", false, "", "com.example.app", "", 0, "", "",
       R"({"actualPkgname":"","completedLength":"","downloadSpeed":"","engineProgress":false,"gameType":0,)"
       R"("installing_market":true,"notify_source":2,"percent":"","pkgname":"com.example.app","recommend_id":"",)"
       R"("source":"","status":"Installing","totalLength":""})"},
  };
  // Each case starts its own receiver process, so one case's packets never reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const auto [global, local] = ReceiveWhile([&] {
      NotifyAppStatus(c.status, c.download_only, c.sdk_product, c.app_id, c.rid, c.percent, c.completed, c.total);
    });
    // The same golden text must reach both namespaces.
    ExpectAppStatusPacket(global, c.golden);
    ExpectAppStatusPacket(local, c.golden);
  }
}

// The checks below run after the send, showing that the failed store neither blocks the send nor
// replaces the file that sits where the db folder belongs.
TEST_F(AppStatusTest, AStatusThatCannotBeStoredIsStillSentInBothNamespaces) {
  // A file where the db folder belongs: no store can open.
  fs::create_directories(Host(ProductPaths::GetInstance().app_data_dir));
  // A regular file at the db path means the db folder can never be created.
  std::ofstream(Host(DbDir())) << "not a folder";
  const auto [global, local] = ReceiveWhile([] { NotifyAppStatus("error", false, "", "com.a", "", 0, "", ""); });
  EXPECT_NE(global.find(R"("status":"error")"), std::string::npos) << global;
  EXPECT_NE(local.find(R"("status":"error")"), std::string::npos) << local;
  EXPECT_TRUE(fs::is_regular_file(Host(DbDir())));
}

TEST(StatusPercentTest, PercentTextIgnoresTheProcessLocale) {
  // The string is copied because the pointer from setlocale may be overwritten by the next call.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  // The test needs de_DE.UTF-8 to be installed. If that locale is missing, the test stops here
  // with nothing changed.
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "scripts/setup generates de_DE.UTF-8";
  // Sets both the C locale and the C++ global locale, so the decimal comma is in force for both
  // kinds of formatting.
  std::locale::global(std::locale("de_DE.UTF-8"));
  char probe[32];
  std::snprintf(probe, sizeof probe, "%f", 0.5);
  EXPECT_STREQ(probe, "0,500000");  // the locale is really in force

  struct Case {
    double percent;
    const char* text;
  };
  // Zero gives empty text, and so does -0.0, because it compares equal to 0. NaN gives "nan", and
  // any other value gets six decimals with a point, e.g. 1/3 gives "0.333333". There is no upper
  // clamp: 100 gives "100.000000".
  const Case cases[] = {
      {0, ""},
      {0.5, "0.500000"},
      {100, "100.000000"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {1.0 / 3.0, "0.333333"},
      {-0.0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatStatusPercent(c.percent), c.text) << c.percent;

  // The restore runs even after an EXPECT failure, since only an ASSERT returns early.
  std::locale::global(std::locale::classic());
  std::setlocale(LC_ALL, previous.c_str());
}

TEST(StoredStatusTest, MappingTable) {
  struct Case {
    const char* status;
    const char* stored;  // nullptr: not stored
  };
  // Statuses map to "Installed" or "paused" by exact, case-sensitive match: "installed", "ACTIVE"
  // and "Installed " with a trailing space are not stored, and neither is any status that is not
  // listed.
  const Case cases[] = {
      {"Installed", "Installed"},   {"paused", "paused"},
      {"NeedUpdate", "Installed"},  {"BeginLaunch", "Installed"},
      {"CompleteLaunch", "Installed"}, {"LaunchError", "Installed"},
      {"BeginInstall", "paused"},   {"InstallError", "paused"},
      {"Installing", "paused"},     {"BeginUninstall", "paused"},
      {"UnInstalling", "paused"},   {"UnInstallError", "paused"},
      {"active", "paused"},         {"error", "paused"},
      {"complete", "paused"},       {"INIT", nullptr},
      {"removed", nullptr},         {"EndUninstall", nullptr},
      {"waiting", nullptr},         {"", nullptr},
      {"installed", nullptr},       {"Installed ", nullptr},
      {"ACTIVE", nullptr},          {"pause", nullptr},
  };
  for (const Case& c : cases) {
    AppStatus s;
    // pkgname and percent are set so the test can check that they pass through the mapping
    // unchanged.
    s.pkgname = "p";
    s.percent = "1.000000";
    s.status = c.status;
    const auto stored = ToStoredAppStatus(s);
    // The status is printed in quotes so the empty and trailing-space cases can be told apart in a
    // failure.
    ASSERT_EQ(stored.has_value(), c.stored != nullptr) << '"' << c.status << '"';
    if (!stored) continue;
    EXPECT_EQ(stored->status, c.stored);
    EXPECT_EQ(stored->pkgname, "p");
    EXPECT_EQ(stored->percent, "1.000000");
  }
}

TEST_F(AppStatusTest, TheStoreKeepsTheMappedStatusPerPackage) {
  struct Step {
    const char* status;
    const char* app_id;
  };
  // Trace: INIT for com.a stores nothing, then active stores paused; removed for com.b stores
  // nothing, so com.b has no row; BeginLaunch stores Installed for com.c, then error replaces it
  // with paused.
  const Step steps[] = {
      {"INIT", "com.a"}, {"active", "com.a"}, {"removed", "com.b"}, {"BeginLaunch", "com.c"}, {"error", "com.c"},
  };
  // No receiver is running here; the test checks only what the store keeps.
  for (const Step& s : steps) NotifyAppStatus(s.status, false, "sdk", s.app_id, "", 0, "", "");
  // The sqlite3 tool joins columns with '|' and ends each row with a newline. The stored JSON is
  // the whole record with only the status mapped.
  EXPECT_EQ(stores_test::Sqlite(Host(DbDir() + L"\\install_states.db"),
                                "SELECT package_name, install_state FROM install_states ORDER BY package_name;"),
            "com.a|{\"actualPkgname\":\"\",\"completedLength\":\"\",\"downloadSpeed\":\"\",\"engineProgress\":false,"
            "\"gameType\":0,\"installing_market\":true,\"notify_source\":2,\"percent\":\"\",\"pkgname\":\"com.a\","
            "\"recommend_id\":\"\",\"source\":\"sdk\",\"status\":\"paused\",\"totalLength\":\"\"}\n"
            "com.c|{\"actualPkgname\":\"\",\"completedLength\":\"\",\"downloadSpeed\":\"\",\"engineProgress\":false,"
            "\"gameType\":0,\"installing_market\":true,\"notify_source\":2,\"percent\":\"\",\"pkgname\":\"com.c\","
            "\"recommend_id\":\"\",\"source\":\"sdk\",\"status\":\"paused\",\"totalLength\":\"\"}\n");
}

TEST(AppStatusJsonTest, OptionalFieldsAppearOnlyWhenSetAndNestedRecordsKeepTheirShape) {
  AppStatus s;
  // Once reset, these two optional fields drop out of the dump. Keys come out sorted because
  // nlohmann::json objects are ordered by key.
  s.gameType.reset();
  s.installing_market.reset();
  EXPECT_EQ(nlohmann::json(s).dump(),
            R"({"actualPkgname":"","completedLength":"","downloadSpeed":"","engineProgress":false,"percent":"",)"
            R"("pkgname":"","status":"","totalLength":""})");
  s.engine_name = "e";
  // The largest uint64 value must appear with all its digits, not as a floating-point number.
  s.last_modify_utc_ms = 18446744073709551615u;
  s.code = -1;
  s.first_launch = true;
  // Positional fields: percent 0.25, completed 1, total 2, speed 3, as the golden text below
  // shows.
  s.progress_info = ProgressInfo{0.25f, 1, 2, 3};
  AppletReportInfo applet;
  applet.is_tellusgamead = 1;
  applet.appname = "n";
  s.applet_report_info = applet;
  EXPECT_EQ(nlohmann::json(s).dump(),
            R"({"actualPkgname":"","applet_report_info":{"appname":"n","is_tellusgamead":1},"code":-1,)"
            R"("completedLength":"","downloadSpeed":"","engineProgress":false,"engine_name":"e","first_launch":true,)"
            R"("last_modify_utc_ms":18446744073709551615,"percent":"","pkgname":"",)"
            R"("progress_info":{"completed_length":1,"download_speed":3,"percent":0.25,"total_length":2},)"
            R"("status":"","totalLength":""})");
}

}  // namespace
