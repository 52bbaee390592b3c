// The real installer, stamped with a configuration and given the device-identity stand-in
// beside it, runs in a machine root of its own and sends its events to the collector
// stand-in: each event carries the SDK's keys, the static and volatile common parameters,
// and (unless it is one of the two events without them) the installer's common keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "marlet_sdk/src/report/client/marlet_client.h"
#include "marlet_sdk/src/report/transport/marlet_request.h"
#include "platform/child_process.h"
#include "report/report.h"
#include "tests/support/installer_services.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The configuration stamped into the installer copy. Its values come back in every event that
// carries the installer's common keys, with channel_id as the string "2300" and the whole JSON
// text as from_source.
constexpr char kConfig[] = R"({"channel_id":2300,"app_id":"com.example.events","version":"3.2.1.0"})";
constexpr char kDeviceIdentity[] = "e2e-identity-0001";

std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// Sets the given variables only around the start so the child inherits them, then restores each
// old value. A variable that was unset is marked "\x01" and unset again afterwards. Output is
// captured, and a failed start is recorded as a test failure with its error code.
std::unique_ptr<platform::ChildProcess> Start(const std::vector<std::string>& argv,
                                            const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::pair<std::string, std::string>> saved;
  for (const auto& [name, value] : env) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? old : "\x01");
    setenv(name.c_str(), value.c_str(), 1);
  }
  platform::StartOptions options;
  options.capture_output = true;
  uint32_t error = 0;
  auto child = platform::ChildProcess::StartHost(argv, options, &error);
  for (const auto& [name, value] : saved) {
    if (value == "\x01") {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  EXPECT_NE(child, nullptr) << "error " << error;
  return child;
}

// Polls every 20 ms for up to 60 s; returns false only when the deadline passes with done() still
// false.
bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The installer is first stamped with kConfig into a fresh folder, with the identity stub and its
// control file placed beside it. It then runs twice in silent mode over the same machine root,
// with the collector reset before each run.
TEST(InstallerEvents, EventsOfTwoRunsReachTheCollectorWithEveryParameterSet) {
  testing_support::UseServiceStandIn();
  testing_support::TempDir root, app;
  testing_support::ServiceProcess service({.collector = true});
  const fs::path exe = app.path() / "VelmoroInstaller.exe";
  auto stamp = Start({(testing_support::BuildDir() / "velmoro-stamp").string(), "--in",
                    (testing_support::BuildDir() / "VelmoroInstaller.exe").string(), "--out", exe.string(), "--json",
                    kConfig},
                   {});
  ASSERT_NE(stamp, nullptr);
  ASSERT_EQ(stamp->Wait(60000), platform::ProcessWait::kExited);
  ASSERT_EQ(stamp->exit_code(), 0u) << stamp->output();
  fs::copy_file(TAMSIL_STUB_PATH, app.path() / "tamsil.dll");
  fs::permissions(app.path() / "tamsil.dll", fs::perms(0755));
  std::ofstream(app.path() / "tamsil.ctl") << "id_hex=" << Hex(kDeviceIdentity) << "\n";

  const std::vector<std::pair<std::string, std::string>> env = {
      {"VELMORO_MACHINE_ROOT", root.path().string()},
      {Marlet::kReportHostVariable, service.CollectorHost()},
      {Marlet::kPublicKeyVariable, service.CollectorKeyVariable()}};
  std::vector<nlohmann::json> runs;
  for (int n = 0; n < 2; ++n) {
    service.ResetCollector();
    auto run = Start({exe.string(), "--mode", "2", "--disable-self-update=1"}, env);
    ASSERT_NE(run, nullptr);
    ASSERT_EQ(run->Wait(180000), platform::ProcessWait::kExited);
    // The run's events can reach the collector after the process exits, so the test waits until at
    // least two have arrived.
    ASSERT_TRUE(Eventually([&] { return service.CollectorEvents().size() >= 2; })) << run->output();
    runs.push_back(service.CollectorEvents());
  }

  const std::set<std::string> sdk_keys = {"A3", "A100", "seq", "log_id", "event_code"};
  const std::set<std::string> static_keys = {"biz_id", "guid", "session_id", "system_type", "cpu_core_number",
                                             "opengl_demo_enable"};
  const std::set<std::string> volatile_keys = {"q36", "main_version", "region", "vt_enable", "cpu_special_instruction",
                                               "graphics_card_count", "exp_id"};
  const std::set<std::string> common_keys = {"appid", "apptype", "channel_id", "build_id", "installer_version",
                                             "from_source", "new_install", "exp_id", "sdk_product", "engine_type",
                                             "brand_code"};
  // Each run's A100 values are kept so the last check can show that every number of the second run
  // lies above all of the first's.
  std::vector<long long> log_numbers[2];
  for (int n = 0; n < 2; ++n) {
    std::set<std::string> codes, sessions;
    bool with_common = false;
    for (const auto& e : runs[n]) {
      const std::string code = e["event_code"].get<std::string>();
      codes.insert(code);
      const auto& p = e["params"];
      EXPECT_EQ(e["app_key"], kReportAppKey) << code;
      for (const auto& k : sdk_keys) EXPECT_TRUE(p.contains(k)) << code << " lacks " << k;
      for (const auto& k : static_keys) EXPECT_TRUE(p.contains(k)) << code << " lacks " << k;
      for (const auto& k : volatile_keys) EXPECT_TRUE(p.contains(k)) << code << " lacks " << k;
      // Events lacking A100 or q36 get only the presence checks above; the value checks below
      // apply to the rest.
      if (!p.contains("A100") || !p.contains("q36")) continue;
      EXPECT_EQ(p["biz_id"], "Velmoro");
      EXPECT_EQ(p["guid"], p["A3"]) << code;
      EXPECT_EQ(p["region"], "CN");
      EXPECT_EQ(p["q36"], kDeviceIdentity) << code;
      sessions.insert(p["session_id"].get<std::string>());
      log_numbers[n].push_back(std::stoll(p["A100"].get<std::string>()));
      // env_status and cgi_monitor must carry none of the installer's common keys, and every other
      // event must carry all of them.
      const bool own_keys_only = code == "env_status" || code == "cgi_monitor";
      // "exp_id" is a volatile parameter as well, so every event has it.
      for (const auto& k : common_keys) {
        if (k != "exp_id") EXPECT_EQ(p.contains(k), !own_keys_only) << code << " " << k;
      }
      if (own_keys_only) continue;
      with_common = true;
      EXPECT_EQ(p["from_source"], kConfig) << code;
      EXPECT_EQ(p["channel_id"], "2300") << code;
      EXPECT_EQ(p["appid"], "com.example.events") << code;
      EXPECT_EQ(p["installer_version"], "3.2.1.0") << code;
      EXPECT_EQ(p["brand_code"], "0") << code;
      EXPECT_EQ(p["new_install"], "1") << code;
    }
    EXPECT_TRUE(codes.count("env_status")) << n;
    EXPECT_TRUE(with_common) << n;
    // All checked events of one run must share a single session_id.
    EXPECT_EQ(sessions.size(), 1u) << n;
    std::printf("run %d:", n);
    for (const auto& c : codes) std::printf(" %s", c.c_str());
    std::printf("\n");
  }
  ASSERT_FALSE(log_numbers[0].empty());
  ASSERT_FALSE(log_numbers[1].empty());
  // The second run numbers its events on from where the first stopped.
  EXPECT_GT(*std::min_element(log_numbers[1].begin(), log_numbers[1].end()),
            *std::max_element(log_numbers[0].begin(), log_numbers[0].end()));
}

}  // namespace
