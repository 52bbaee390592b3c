// Report set-up: the configuration, the static parameters and the getters reach the SDK
// through the Reporter, the device id goes to the given sink, and the refresh runs once.
#include <gtest/gtest.h>

#include <mutex>

#include "common/product_paths.h"
#include "env/report_environment.h"
#include "env/report_setup.h"
#include "report/report.h"
#include "tests/support/isolated_machine.h"

namespace {

using velmoro_report::Reporter;

TEST(ReportSetUp, MapsReachTheSdkAndTheDeviceIdItsSink) {
  testing_support::IsolatedMachine machine;
  ProductPaths::GetInstance().Init(L"Velmoro");
  Reporter::GetInstance().ResetForTesting();
  std::mutex mu;
  int inits = 0;
  MarletConfig config;
  ReportParams statics;
  velmoro_report::ParamGetters getters;
  std::vector<std::string> delivered;
  Reporter::GetInstance().SetSdkForTesting(
      {[&](const MarletConfig& c, const ReportParams& s, const velmoro_report::ParamGetters& g) {
         std::lock_guard lock(mu);
         ++inits;
         config = c;
         statics = s;
         getters = g;
       },
       [&](const std::string& event, const ReportParams&) {
         std::lock_guard lock(mu);
         delivered.push_back(event);
       }});
  Reporter::GetInstance().Report("before_set_up", {});
  std::vector<std::string> stored;
  param::Sources sources;
  sources.device_id = [] { return std::string("0123456789abcdef0123456789abcdef"); };
  sources.store_device_id = [&stored](const std::string& id) { stored.push_back(id); };
  sources.tamsil_id = [] { return std::string("identity"); };
  // Probes with threads of their own that outlive this test's machine stay out.
  sources.opengl_demo_result = [] { return 0; };
  sources.security_software_type = [] { return 0; };
  sources.graphics = [] { return GraphicFacts{}; };
  InitReport(sources);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(config.app_key, kReportAppKey);
    EXPECT_FALSE(config.debug);
    EXPECT_EQ(statics.size(), 18u);
    EXPECT_EQ(statics.at("guid"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(getters.size(), 35u);
    ASSERT_TRUE(getters.count("q36"));
    EXPECT_EQ(getters.at("q36")(), "identity");
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"0123456789abcdef0123456789abcdef"}));
  // What waited for the set-up is delivered after it.
  Reporter::GetInstance().TakeWorker().reset();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(delivered, (std::vector<std::string>{"before_set_up"}));
  }
  // A second set-up starts no second refresh.
  EXPECT_FALSE(ReportEnvironmentRefresh::GetInstance().Start());
  ReportEnvironmentRefresh::GetInstance().Wait();
  Reporter::GetInstance().SetSdkForTesting({});
  Reporter::GetInstance().ResetForTesting();
}

}  // namespace
