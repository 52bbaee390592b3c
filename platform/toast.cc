#include "platform/toast.h"
#include "platform/host_path.h"

#include <libnotify/notify.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/text.h"

namespace platform::toast {
namespace {

const char* LayoutName(Layout) { return "ImageAndText03"; }

const char* DurationName(Duration d) {
  switch (d) {
    case Duration::kShort: return "short";
    case Duration::kLong: return "long";
    default: return "system";
  }
}

const char* AudioOptionName(AudioOption a) {
  switch (a) {
    case AudioOption::kSilent: return "silent";
    case AudioOption::kLoop: return "loop";
    default: return "default";
  }
}

}  // namespace

bool HasSessionBus() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

ToastKit& ToastKit::Instance() {
  static auto* kit = new ToastKit();  // toasts may be shown from detached threads until exit
  return *kit;
}

void ToastKit::SetAppName(std::wstring name) {
  std::lock_guard lock(mu_);
  app_name_ = std::move(name);
}

void ToastKit::SetAppUserModelId(std::wstring id) {
  std::lock_guard lock(mu_);
  app_user_model_id_ = std::move(id);
}

bool ToastKit::Initialize() {
  std::lock_guard lock(mu_);
  if (initialized_) return true;
  if (app_name_.empty() || app_user_model_id_.empty()) return false;
  use_bus_ = HasSessionBus();
  if (!use_bus_) {
    initialized_ = true;
    return true;
  }
  if (!notify_is_initted() && !notify_init(WideToUtf8(app_name_).c_str())) return false;
  // A bus without a notification server would take every toast and show none.
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
  const bool answered = notify_get_server_info(&name, &vendor, &version, &spec);
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(spec);
  initialized_ = answered;
  return initialized_;
}

bool ToastKit::initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

int64_t ToastKit::ShowToast(const ToastTemplate& toast, std::unique_ptr<ToastHandler> handler) {
  std::lock_guard lock(mu_);
  if (!initialized_) return 0;
  const int64_t id = use_bus_ ? Notify(toast) : Record(toast);
  if (handler) handlers_.push_back(std::move(handler));
  return id;
}

int64_t ToastKit::Notify(const ToastTemplate& toast) {
  const std::string summary = WideToUtf8(toast.texts[0]);
  const std::string body = WideToUtf8(toast.texts[1]);
  NotifyNotification* n = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
  if (!n) return 0;
  switch (toast.duration) {
    case Duration::kLong: notify_notification_set_timeout(n, kLongToastMs); break;
    case Duration::kShort: notify_notification_set_timeout(n, 7000); break;
    default: notify_notification_set_timeout(n, NOTIFY_EXPIRES_DEFAULT); break;
  }
  if (toast.audio_option == AudioOption::kSilent)
    notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
  else if (!toast.audio_path.empty())
    notify_notification_set_hint(n, "sound-name", g_variant_new_string(kDefaultSoundName));
  GError* error = nullptr;
  int64_t id = 0;
  if (notify_notification_show(n, &error)) {
    gint server_id = 0;
    g_object_get(n, "id", &server_id, nullptr);
    id = server_id > 0 ? server_id : 1;
  }
  if (error) g_error_free(error);
  g_object_unref(n);
  return id;
}

int64_t ToastKit::Record(const ToastTemplate& toast) {
  nlohmann::json line = {
      {"app_name", WideToUtf8(app_name_)},
      {"app_user_model_id", WideToUtf8(app_user_model_id_)},
      {"layout", LayoutName(toast.layout)},
      {"title", WideToUtf8(toast.texts[0])},
      {"text", WideToUtf8(toast.texts[1])},
      {"duration", DurationName(toast.duration)},
      {"audio_option", AudioOptionName(toast.audio_option)},
      {"audio", WideToUtf8(toast.audio_path)},
  };
  std::ofstream out(platform::HostRoot(Machine::Current()) / "toasts.jsonl", std::ios::binary | std::ios::app);
  out << line.dump() << '\n';
  if (!out.flush()) return 0;
  return ++recorded_;
}

}  // namespace platform::toast
