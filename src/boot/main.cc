#include <curl/curl.h>

#include "config/global_config.h"
#include "src/boot/startup.h"
#include "src/impl/engine_services.h"
#include "src/toast/system_toast.h"

namespace {
// Process-wide libcurl set-up during static initialisation, cleaned up at exit. The
// order across files is otherwise unspecified: the configuration (and the command line
// it parses) is built first, then libcurl.
struct CurlGlobal {
  CurlGlobal() {
    (void)GlobalConfig::GetInstance();
    curl_global_init(CURL_GLOBAL_ALL);
  }
  ~CurlGlobal() { curl_global_cleanup(); }
} g_curl_global;
// The engine's toasts go to the system's notifications.
class SystemToaster : public Toaster {
 public:
  void ShowToast(const std::wstring& title, const std::wstring& text) override { system_toast::ShowToast(title, text); }
};
}  // namespace

int main(int, char**) {
  EngineServices::SetSystemToaster(std::make_shared<SystemToaster>());
  return WinMain(nullptr, nullptr, nullptr, 1);
}
