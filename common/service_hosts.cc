#include "common/service_hosts.h"

#include <cstdlib>

#include "common/product_paths.h"

namespace {

struct HostSetting {
  const char* env_name;
  const char* production;
  const char* test;
};

// App details have one address for both modes.
HostSetting Setting(WebService service) {
  switch (service) {
    case WebService::kClientUpdate: return {"UPDATE", "update.velmoro.com", "update-test.velmoro.com"};
    case WebService::kDownloaderPolicy: return {"POLICY", "policy.velmoro.com", "policy-test.velmoro.com"};
    case WebService::kAppDetail: return {"APP_DETAIL", "store-api.velmoro.com", "store-api.velmoro.com"};
    case WebService::kRecall: return {"RECALL", "recall.velmoro.com", "recall-test.velmoro.com"};
    case WebService::kLogUpload: return {"UPLOAD", "log-upload.velmoro.com", "log-upload-test.velmoro.com"};
    case WebService::kRules: return {"RULES", "rules.obrisk.com", "rules.obrisk.com"};
    case WebService::kPrivacy: return {"PRIVACY", "privacy.obrisk.com", "privacy.obrisk.com"};
    case WebService::kFeedback: return {"FEEDBACK", "support.obrisk.com", "support.obrisk.com"};
  }
  return {"", "", ""};
}

std::string FromEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string ServiceBaseUrl(WebService service, bool test_host) {
  const HostSetting s = Setting(service);
  std::string host = FromEnv(std::string("VELMORO_") + s.env_name + (test_host ? "_TEST_HOST" : "_HOST"));
  if (host.empty()) host = FromEnv("VELMORO_SERVICE_HOST");
  if (host.empty()) host = test_host ? s.test : s.production;
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.find("://") == std::string::npos) host = "https://" + host;
  return host;
}

std::string ServiceUrl(WebService service, std::string_view path_and_query) {
  return ServiceBaseUrl(service, ProductPaths::GetInstance().IsApiDebugMode()) + std::string(path_and_query);
}
