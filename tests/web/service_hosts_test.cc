#include "common/service_hosts.h"

#include <gtest/gtest.h>

#include "common/product_paths.h"
#include "common/registry_util.h"
#include "tests/web/web_test_util.h"

namespace {

using web_test::ScopedEnv;

TEST(ServiceHosts, DefaultsAreHttpsAndEnvironmentOverridesThem) {
  ScopedEnv none("VELMORO_SERVICE_HOST", "");
  ScopedEnv a("VELMORO_UPDATE_HOST", "");
  ScopedEnv b("VELMORO_UPDATE_TEST_HOST", "");
  const std::string production = ServiceBaseUrl(WebService::kClientUpdate, false);
  const std::string test = ServiceBaseUrl(WebService::kClientUpdate, true);
  EXPECT_EQ(production.rfind("https://", 0), 0u);
  EXPECT_EQ(test.rfind("https://", 0), 0u);
  EXPECT_NE(production, test);
  EXPECT_EQ(ServiceBaseUrl(WebService::kAppDetail, false), ServiceBaseUrl(WebService::kAppDetail, true));

  ScopedEnv all("VELMORO_SERVICE_HOST", "http://127.0.0.1:8080/");
  ScopedEnv one("VELMORO_UPDATE_TEST_HOST", "localhost:8443");
  EXPECT_EQ(ServiceBaseUrl(WebService::kClientUpdate, true), "https://localhost:8443");
  EXPECT_EQ(ServiceBaseUrl(WebService::kClientUpdate, false), "http://127.0.0.1:8080");
  EXPECT_EQ(ServiceBaseUrl(WebService::kRecall, true), "http://127.0.0.1:8080");
}

TEST(ServiceHosts, ApiDebugModeSwitchesToTheTestHost) {
  testing_support::IsolatedMachine machine;
  ProductPaths::GetInstance().Init(L"Velmoro");
  ScopedEnv all("VELMORO_SERVICE_HOST", "");
  ScopedEnv prod("VELMORO_POLICY_HOST", "http://prod.local");
  ScopedEnv test("VELMORO_POLICY_TEST_HOST", "http://test.local");
  const std::string path = "/pc_lumo/zozode_get_downloader_policy";
  EXPECT_EQ(ServiceUrl(WebService::kDownloaderPolicy, path), "http://prod.local" + path);
  ASSERT_TRUE(WriteRegistryQword(Hive::kCurrentUser, ProductPaths::GetInstance().product_key, L"api_debug_mode", 1));
  EXPECT_EQ(ServiceUrl(WebService::kDownloaderPolicy, path), "http://test.local" + path);
}

}  // namespace
