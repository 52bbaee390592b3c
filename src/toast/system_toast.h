// The install start's toast notification.
#pragma once
#include <string>

#include "platform/toast.h"

namespace system_toast {

// Handed to the kit with every toast; the kit owns it. Ignores every event.
class WinToastHandler : public platform::toast::ToastHandler {
 public:
  void ToastActivated() override {}
  void ToastActivated(int) override {}
  void ToastDismissed(int) override {}
  void ToastFailed() override {}
};

// Shows a toast with a title line and a text line. Safe from any thread; the first call
// initialises the kit, once per process (a failed initialisation is not retried: every
// later call logs it again and shows nothing).
void ShowToast(const std::wstring& title, const std::wstring& text);

}  // namespace system_toast
