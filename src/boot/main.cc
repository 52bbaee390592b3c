#include <curl/curl.h>

#include "config/global_config.h"
#include "platform/termination_signals.h"
#include "src/boot/startup.h"
#include "src/impl/engine_services.h"
#include "src/toast/system_toast.h"

namespace {
// SIGTERM, SIGINT and SIGHUP take the stop road from the process's first instant: static
// initialisation does real work (the configuration below makes a fresh machine root), and
// a signal then must not end the process half-way. The executable's pre-initialisers run
// before every shared library's constructors and every static initialiser (a sanitizer's
// own comes first); from here a signal waits in the handler's pipe until start-up's
// watcher reads it, once the log is open.
void TakeStopSignalsFirst(int, char**, char**) { platform::CatchTerminationSignals(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const g_take_stop_signals_first)(int, char**, char**) =
    TakeStopSignalsFirst;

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
