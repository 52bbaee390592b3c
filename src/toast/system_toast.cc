#include "src/toast/system_toast.h"

#include <fmt/xchar.h>

#include <memory>
#include <mutex>

#include "common/logger.h"

namespace system_toast {
namespace {

constexpr wchar_t kBrandName[] = L"ObriskLumo";
constexpr wchar_t kDefaultSound[] = L"ms-winsoundevent:Notification.Default";

std::once_flag g_init_once;
bool g_initialized = false;  // written once inside g_init_once

}  // namespace

void ShowToast(const std::wstring& title, const std::wstring& text) {
  auto& kit = platform::toast::ToastKit::Instance();
  std::call_once(g_init_once, [&kit] {
    const std::wstring name = fmt::format(L"{}安装器", kBrandName);
    kit.SetAppName(name);
    kit.SetAppUserModelId(name);
    g_initialized = kit.Initialize();
  });
  if (!g_initialized) {
    LOG_WRITE("WinToast::initialize fail");
    return;
  }
  platform::toast::ToastTemplate toast(platform::toast::Layout::kImageAndText03);
  toast.SetTextField(title, 0);
  toast.SetTextField(text, 1);
  toast.duration = platform::toast::Duration::kLong;
  toast.audio_option = platform::toast::AudioOption::kDefault;
  toast.audio_path = kDefaultSound;
  if (kit.ShowToast(toast, std::make_unique<WinToastHandler>()) == 0) LOG_WRITE("showToast fail");
}

}  // namespace system_toast
