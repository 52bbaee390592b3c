// Opens the logger in the (Windows) folder it is given and shows the install start's toast the
// number of times it is told, from two threads at once for the first two.
#include <cstdlib>
#include <string>
#include <thread>

#include "common/logger.h"
#include "platform/text.h"
#include "src/toast/system_toast.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Logger::GetInstance().OpenIn(platform::Utf8ToWide(argv[1]), "toast", std::ios::app);
  const int count = std::atoi(argv[2]);
  auto show = [] { system_toast::ShowToast(L"ObriskLumo开始下载", L"ObriskLumo将为您在电脑上启动手机软件，请稍候"); };
  std::thread first;
  if (count >= 2) first = std::thread(show);
  for (int i = count >= 2 ? 1 : 0; i < count; ++i) show();
  if (first.joinable()) first.join();
  Logger::GetInstance().Close();
  return 0;
}

#if defined(__SANITIZE_THREAD__)
// libnotify speaks through GIO, whose threads and atomics the race checker cannot see.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\nrace:libnotify.so\n";
}
#endif
