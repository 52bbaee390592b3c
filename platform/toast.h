// The toast kit: a desktop notification with a title line and a text line, shown for an
// application name.
//
// Where the host has a session bus (DBUS_SESSION_BUS_ADDRESS, or a socket at
// $XDG_RUNTIME_DIR/bus) the kit speaks to the desktop's notification server through
// libnotify; initialisation has worked when libnotify starts and the server answers its
// information query. Without a session bus the kit records each toast as one JSON line
// appended to <machine root>/toasts.jsonl (and always initialises), so a headless run
// still shows what it would have shown.
//
// One kit per process (Instance). Set the names, then Initialize once; ShowToast is safe
// from any thread after that. Toast events (activation, dismissal) are never delivered
// here: no main loop runs for them, and the handlers are kept, unused, until exit.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::toast {

class ToastHandler {
 public:
  virtual ~ToastHandler() = default;
  virtual void ToastActivated() = 0;
  virtual void ToastActivated(int action_index) = 0;
  virtual void ToastDismissed(int reason) = 0;
  virtual void ToastFailed() = 0;
};

// Image and two text lines (the first bold), as the Windows template of that name; no
// image is ever set here.
enum class Layout { kImageAndText03 };
enum class Duration { kSystem, kShort, kLong };
enum class AudioOption { kDefault, kSilent, kLoop };

struct ToastTemplate {
  explicit ToastTemplate(Layout layout) : layout(layout), texts(2) {}
  // Field 0 is the title, field 1 the text; other fields are ignored.
  void SetTextField(std::wstring text, int field) {
    if (field >= 0 && field < static_cast<int>(texts.size())) texts[static_cast<size_t>(field)] = std::move(text);
  }

  Layout layout;
  std::vector<std::wstring> texts;
  Duration duration = Duration::kSystem;
  AudioOption audio_option = AudioOption::kDefault;
  std::wstring audio_path;  // "ms-winsoundevent:Notification.Default" style
};

// How long a long toast stays, and the sound the desktop plays for the default sound.
inline constexpr int kLongToastMs = 25000;
inline constexpr char kDefaultSoundName[] = "message-new-instant";

class ToastKit {
 public:
  static ToastKit& Instance();

  void SetAppName(std::wstring name);
  void SetAppUserModelId(std::wstring id);
  // True when toasts can be shown from now on.
  bool Initialize();
  bool initialized() const;
  // Shows the toast; the kit owns `handler` from here. The toast's id, 0 when it failed.
  int64_t ShowToast(const ToastTemplate& toast, std::unique_ptr<ToastHandler> handler);

 private:
  ToastKit() = default;
  int64_t Record(const ToastTemplate& toast);
  int64_t Notify(const ToastTemplate& toast);

  mutable std::mutex mu_;
  std::wstring app_name_;
  std::wstring app_user_model_id_;
  bool initialized_ = false;
  bool use_bus_ = false;
  int64_t recorded_ = 0;
  std::vector<std::unique_ptr<ToastHandler>> handlers_;
};

// Whether a session bus is there to speak to.
bool HasSessionBus();

}  // namespace platform::toast
