// Addresses of the maker's web services. Each service has a production and a test
// host; the registry switch api_debug_mode picks the test host. Environment variables
// override both, so tests and the demo can point the installer at a local stand-in:
//   VELMORO_<NAME>_HOST        the production host of one service
//   VELMORO_<NAME>_TEST_HOST   its test host
//   VELMORO_SERVICE_HOST       every host not overridden by name
// with <NAME> one of UPDATE, POLICY, APP_DETAIL, RECALL, UPLOAD, RULES, PRIVACY, FEEDBACK. A value is a host
// ("api.example.com", "127.0.0.1:8443") or a base URL with its scheme
// ("http://127.0.0.1:8080"); without a scheme https is meant.
#pragma once
#include <string>
#include <string_view>

enum class WebService {
  kClientUpdate,      // component lists
  kDownloaderPolicy,  // installer self-update policy
  kAppDetail,         // store app descriptions
  kRecall,            // remote configuration queries
  kLogUpload,         // diagnosis archive upload
  kRules,             // user agreement pages
  kPrivacy,           // privacy policy pages
  kFeedback,          // the feedback forum's pages
};

// "https://host" (or the override's scheme and port), no trailing slash.
std::string ServiceBaseUrl(WebService service, bool test_host);
// The base for the current api_debug_mode, followed by `path_and_query`.
std::string ServiceUrl(WebService service, std::string_view path_and_query);
