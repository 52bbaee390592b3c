#include "marlet_sdk/src/report/marlet_config.h"

#include <mutex>

namespace Marlet {
namespace {

std::mutex& ConfigMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// Never destroyed: SDK threads may read it during process exit.
MarletConfig& Config() {
  static MarletConfig* config = new MarletConfig;
  return *config;
}

}  // namespace

MarletConfig KeptConfig() {
  std::lock_guard lock(ConfigMutex());
  return Config();
}

void SetKeptConfig(const MarletConfig& config) {
  std::lock_guard lock(ConfigMutex());
  Config() = config;
}

int SocketPoolSize(unsigned hardware_threads) {
  if (hardware_threads > 3) return 4;
  if (hardware_threads < 3) return 2;
  return 3;
}

// Only the endpoint holds the private half; tests and the demo replace this key with a
// pair of their own through kPublicKeyVariable.
const char kEndpointPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDE1vkgP+gChEiIT5Qa1RxVgmgDv67YJTdTNOwTjsToiKpWoxj/qQXklJDlTPIPb5RVVm8HNxzgITlZ6703ShBi+Lnbozr7x4OaWnxIGlgSyEemhdq42o6wEJAmnSPkxSJcKGRu34pDkbLeTYSabVh7+5VWQ8Ef1SM+U+iJrkSS8QIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

}  // namespace Marlet
