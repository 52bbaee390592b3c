// The installer's report events as handed to the Reporter: the common parameters, the
// page-id rule, the error event and the install-stage events.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "common/component_type.h"
#include "common/http_request.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "report/page_report.h"
#include "report/report.h"
#include "config/global_config.h"
#include "config/install_state.h"
#include "tests/support/isolated_machine.h"
#include "platform/host_path.h"

namespace {

using Sent = std::vector<std::pair<std::string, ReportParams>>;
using velmoro_report::Reporter;

// The eleven keys that FillCommonReportParams puts on every event. The stage and error tests
// expect exactly these plus each event's own keys, and the monitor test expects none of them.
const std::set<std::string> kCommonKeys = {"appid",       "apptype",     "channel_id", "build_id",
                                           "installer_version", "from_source", "new_install", "exp_id",
                                           "sdk_product", "engine_type", "brand_code"};

// Collects only the keys into a sorted set, so two events' key sets compare equal whatever their
// values or insertion order.
std::set<std::string> Keys(const ReportParams& p) {
  std::set<std::string> keys;
  for (const auto& [k, v] : p) keys.insert(k);
  return keys;
}

class ReportEvents : public testing::Test {
 protected:
  // Paths are set up first because the registry keys and install dirs used later come from
  // ProductPaths. The reporter is reset and then set to record, so Sent() holds only this test's
  // events. The global config is copied so the destructor can undo each test's changes to the
  // shared singleton.
  ReportEvents() {
    ProductPaths::GetInstance().Init(L"Velmoro");
    Reporter::GetInstance().ResetForTesting();
    Reporter::GetInstance().RecordForTesting(true);
    ReportWebRequests();
    saved_ = *GlobalConfig::GetInstance();
  }
  // Restores the config and clears the recorder, so no field or event set here leaks into the next
  // test.
  ~ReportEvents() override {
    *GlobalConfig::GetInstance() = saved_;
    Reporter::GetInstance().ResetForTesting();
  }
  // Returns the recorded events since the last reset, each as a pair of event name and its
  // parameters.
  Sent Events() { return Reporter::GetInstance().Sent(); }

  // Registry and file writes are mapped through this machine;
  // NewInstallKeepsItsFirstValueForTheRun turns its paths into host paths with machine_.machine().
  testing_support::IsolatedMachine machine_;
  GlobalConfig saved_;
};

TEST_F(ReportEvents, CommonParameters) {
  auto* g = GlobalConfig::GetInstance();
  auto& c = g->install_config;
  c.app_id = "com.example.game";
  // The signed -1 comes out as 4294967295, i.e. 2^32 - 1, so the field is printed as a 32-bit
  // unsigned value; engine_type -1 gives the same text.
  c.app_type = -1;
  c.channel_id = 18446744073709551615ull;
  c.build_id = 1099511627776ull;
  c.version = "2.3.4.5";
  // from_source carries this JSON text unchanged. Its inner channel_id 2300 does not replace
  // install_config's channel_id.
  g->report_data = R"({"channel_id":2300,"note":"a \"quoted\" text"})";
  g->exp_id = "";
  g->sdk_product = "sdkp";
  g->engine_type = -1;
  // Pre-filled keys show the merge rule: "appid" and "brand_code" are overwritten ("stale" becomes
  // the app id, "7" becomes "0"), while the unrelated "own" survives.
  ReportParams p{{"brand_code", "7"}, {"appid", "stale"}, {"own", "kept"}};
  FillCommonReportParams(p);
  const ReportParams want = {{"appid", "com.example.game"},
                             {"apptype", "4294967295"},
                             {"channel_id", "18446744073709551615"},
                             {"build_id", "1099511627776"},
                             {"installer_version", "2.3.4.5"},
                             {"from_source", R"({"channel_id":2300,"note":"a \"quoted\" text"})"},
                             {"new_install", "1"},
                             {"exp_id", ""},
                             {"sdk_product", "sdkp"},
                             {"engine_type", "4294967295"},
                             {"brand_code", "0"},
                             {"own", "kept"}};
  EXPECT_EQ(p, want);
  EXPECT_TRUE(Events().empty());  // filling sends nothing
}

// new_install is computed once per run: it reads "1" before the install and still reads "1" after
// the machine looks installed.
TEST_F(ReportEvents, NewInstallKeepsItsFirstValueForTheRun) {
  ReportParams before;
  FillCommonReportParams(before);
  ASSERT_EQ(before.at("new_install"), "1");
  // The install lands: the product's version and programs exist now.
  auto& paths = ProductPaths::GetInstance();
  // Writes the version and uninstall values and creates both executables with an "MZ" body, so
  // that ComputeInstalled sees a finished install.
  ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, paths.GetRegistryKey(kComponentMain), L"Version", L"5.1.0.3"));
  ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, paths.product_key, L"Version", L"5.1.0.3"));
  ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, paths.GetUninstallKey(), L"UninstallString", L"\"u.exe\""));
  const std::wstring dir = paths.GetComponentInstallDir(kComponentMain);
  for (const wchar_t* exe : {L"\\VelmoroStore.exe", L"\\Velmoro.exe"}) {
    const auto host = platform::ToHostPathForWrite(machine_.machine(), dir + exe);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host) << "MZ";
  }
  // Asserting detection here means an unchanged "1" below shows the value was kept from the first
  // fill, not that the setup failed.
  ASSERT_TRUE(install_state::ComputeInstalled());
  ReportParams after;
  FillCommonReportParams(after);
  EXPECT_EQ(after.at("new_install"), "1");
}

TEST_F(ReportEvents, StageEvents) {
  auto* g = GlobalConfig::GetInstance();
  // Each case gives the call that sends one event, the error_code placed in the global config
  // before the call, the expected event name and the event's own keys with their expected values.
  struct Case {
    std::function<void()> report;
    int error_code;
    std::string event;
    ReportParams own;
  };
  std::vector<Case> cases = {
      {ReportDownloadComplete, 0, "installer_download_complete", {{"error_code", "0"}, {"result", "0"}}},
      {ReportInstallComplete, 0, "installer_install_complete", {{"error_code", "0"}, {"result", "0"}}},
      {[] { ReportLaunchStore(true, "velmoro://open?a=1"); }, 0, "installer_launch_store",
       {{"result", "1"}, {"protocol", "velmoro://open?a=1"}}},
      {[] { ReportLaunchStore(false, ""); }, 0, "installer_launch_store", {{"result", "0"}, {"protocol", ""}}},
      {[] { ReportSelfUpdate(0, true); }, 0, "installer_update", {{"update_step", "0"}, {"result", "1"}}},
      {[] { ReportSelfUpdate(1, true); }, 0, "installer_update", {{"update_step", "1"}, {"result", "1"}}},
      {[] { ReportSelfUpdate(1, false); }, 0, "installer_update", {{"update_step", "1"}, {"result", "0"}}},
      {[] { ReportEngineInstallFailed("check integrity error"); }, 9, "engine_install_failed",
       {{"msg", "check integrity error"}}},
      {[] { ReportWithCommonParams("common_action", {{"state", "start"}}); }, 0, "common_action",
       {{"state", "start"}}},
  };
  // A failed or cancelled run names the stage its state was in.
  for (int state : {0, 1, 2, 3, 4, 5, 6, 7, 8}) {
    // States 2 to 4 map to installer_download_complete and every other state to
    // installer_install_complete; for example, state 3 yields the download event and state 6 the
    // install event. A failure sends result "-1" and a cancel sends "-2", each carrying the global
    // error_code.
    const std::string event = state >= 2 && state <= 4 ? "installer_download_complete" : "installer_install_complete";
    cases.push_back({[state] { ReportInstallFailed(state); }, -5, event, {{"error_code", "-5"}, {"result", "-1"}}});
    cases.push_back(
        {[state] { ReportInstallCancelled(state); }, 102, event, {{"error_code", "102"}, {"result", "-2"}}});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    // Resetting before each case makes the single recorded event belong to that case alone.
    Reporter::GetInstance().ResetForTesting();
    Reporter::GetInstance().RecordForTesting(true);
    g->error_code = cases[i].error_code;
    cases[i].report();
    const auto sent = Events();
    ASSERT_EQ(sent.size(), 1u) << i;
    EXPECT_EQ(sent[0].first, cases[i].event) << i;
    std::set<std::string> keys = kCommonKeys;
    for (const auto& [k, v] : cases[i].own) {
      keys.insert(k);
      // The "<absent>" text turns a missing key into a readable mismatch instead of an exception
      // from at().
      EXPECT_EQ(sent[0].second.count(k) ? sent[0].second.at(k) : "<absent>", v) << i << " " << k;
    }
    // The event must carry exactly the common keys plus the case's own keys, with no extras.
    EXPECT_EQ(Keys(sent[0].second), keys) << i;
  }
}

// Monitored HTTP requests are reported as "cgi_monitor" events without any of the common
// parameters.
TEST_F(ReportEvents, MonitoredRequestsCarryNoCommonKey) {
  HttpResponse failed;
  failed.http_code = 503;
  failed.body = "busy";
  CgiMonitor("http://127.0.0.1:9/x").Report(HttpResponse{});
  CgiMonitor("http://127.0.0.1:9/y", "{}").Report(failed);
  const auto sent = Events();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& [event, p] : sent) {
    EXPECT_EQ(event, "cgi_monitor");
    for (const auto& k : kCommonKeys) EXPECT_FALSE(p.count(k)) << k;
  }
  // A 503 response with a body gives request result "-1" and passes the status code through as
  // text.
  EXPECT_EQ(sent[1].second.at("cgi_request_result"), "-1");
  EXPECT_EQ(sent[1].second.at("cgi_request_http_code"), "503");
}

TEST_F(ReportEvents, ErrorEventKeySet) {
  auto* g = GlobalConfig::GetInstance();
  g->install_ui = 0;
  // Written as -2147483647 - 1 because the literal 2147483648 is too large for int; the expected
  // text is "-2147483648".
  g->error_code = -2147483647 - 1;
  g->detail_code_0 = -1;
  g->detail_code_1 = 2;
  g->detail_code_2 = 3;
  g->detail_code_3 = 2147483647;
  g->error_message = "unzip failed: \"x\"";
  g->error_message_1 = "m1";
  g->error_message_2 = "";
  g->current_component = "engine";
  g->duration = 99999;  // 9.9999 ms
  // The caller's card_id is replaced with "installing_card", and install_ui 0 gives page_id
  // "popup_install".
  ReportParams p{{"card_id", "custom_install_card"}};
  ReportError(p);
  const auto sent = Events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "pexo_error");
  std::set<std::string> keys = kCommonKeys;
  const ReportParams own = {{"page_id", "popup_install"},
                            {"card_id", "installing_card"},
                            {"current_component", "engine"},
                            {"error_code", "-2147483648"},
                            {"detail_code_0", "-1"},
                            {"detail_code_1", "2"},
                            {"detail_code_2", "3"},
                            {"detail_code_3", "2147483647"},
                            {"error_message", "unzip failed: \"x\""},
                            {"error_message_1", "m1"},
                            {"error_message_2", ""},
                            {"duration_time", "9"}};
  for (const auto& [k, v] : own) {
    keys.insert(k);
    EXPECT_EQ(sent[0].second.at(k), v) << k;
  }
  EXPECT_EQ(Keys(sent[0].second), keys);
  EXPECT_EQ(p, sent[0].second);  // the caller's map holds what was sent
}

// With the SDK window every page event names its page, message boxes and errors too.
TEST_F(ReportEvents, SdkWindowPageOnEveryPageEvent) {
  // install_ui 1 switches every page event, including message boxes and the error event, to
  // page_id "popup_sdk_install".
  GlobalConfig::GetInstance()->install_ui = 1;
  ReportParams a, b, c, d, e;
  ReportExposure(true, "install_start_card", "install_btn", a);
  ReportClick("install_start_card", "cancel_btn", b);
  ReportClickWithLegacy("install_start_card", "install_btn", true, c);
  ReportSdkInstallStartCardExposure(true, false);
  ReportSdkInstallingCardExposure(false);
  ReportMessageBoxCardExposure(true, "quit_install_card", "none_card");
  ReportMessageBoxClick("quit_install_card", "none_card", "confirm_btn", d);
  ReportCardExposureEnd({"installing_card", false});
  ReportError(e);
  const auto sent = Events();
  ASSERT_FALSE(sent.empty());
  std::set<std::string> events;
  for (const auto& [event, p] : sent) {
    events.insert(event);
    EXPECT_EQ(p.at("page_id"), "popup_sdk_install") << event;
    EXPECT_EQ(p.at("brand_code"), "0") << event;
  }
  // The nine calls produce only these four event names; each one carries the SDK page id and
  // brand_code "0".
  EXPECT_EQ(events, (std::set<std::string>{"pexo_imp", "pexo_imp_end", "pexo_clck", "pexo_error"}));
}

// The install thread writes a failure's fields together while a window reports the error:
// the event never mixes two failures.
TEST_F(ReportEvents, ErrorEventWhileTheFieldsAreWritten) {
  auto* g = GlobalConfig::GetInstance();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; !stop; ++i) {
      // All five fields change under ErrorFieldsMutex, so a ReportError that reads them under the
      // same lock sees values from a single i.
      std::lock_guard lock(GlobalConfig::ErrorFieldsMutex());
      g->error_code = i;
      g->detail_code_0 = i;
      g->error_message = "failure " + std::to_string(i);
      g->current_component = std::string(i % 7 + 1, 'c');
      // Scaling by 10000 makes duration_time read back as i, given the divisor shown in
      // ErrorEventKeySet.
      g->duration = int64_t{i} * 10000;
    }
  });
  for (int n = 0; n < 300; ++n) {
    ReportParams p;
    ReportError(p);
    const std::string code = p.at("error_code");
    EXPECT_EQ(p.at("detail_code_0"), code);
    // Code "0" means the report ran before the writer's first write. Then the message must be
    // empty, and duration and component are not checked.
    EXPECT_EQ(p.at("error_message"), code == "0" ? "" : "failure " + code);
    if (code != "0") {
      EXPECT_EQ(p.at("duration_time"), code);
      // The component length i % 7 + 1 ties the string back to the same i; for example, i = 9
      // gives length 3.
      EXPECT_EQ(p.at("current_component").size(), size_t(std::stoi(code) % 7 + 1));
    }
  }
  // stop is atomic, so the writer's loop sees it and ends before join.
  stop = true;
  writer.join();
}

}  // namespace
