/*
 * Answers once per process whether the product is installed and whether that installation is
 * complete, and answers two questions about the install configuration. IsInstalled caches
 * ComputeInstalled in a function-local static. CheckAlreadyInstalled stores
 * ComputeAlreadyInstalled in already_installed under a once_flag. IsReinstall caches "installed
 * but not complete" from the two.
 */
#include "config/install_state.h"

#include <mutex>
#include <string_view>

#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/files.h"
#include "config/global_config.h"

std::atomic<bool> already_installed{false};

namespace {

constexpr uint64_t kRestorableBrandCode = 10;
constexpr wchar_t kStoreUiDll[] = L"store_ui_dll.dll";
constexpr std::string_view kSdkInstallPackagePrefix = "com.vizaravev.install.";
constexpr std::string_view kSdkSourceTag = "VizaraVev";

bool PathFound(const std::wstring& windows_path) {
  return platform::files::KindOf(windows_path) != platform::files::Kind::kMissing;
}

}  // namespace

namespace install_state {

bool ComputeInstalled() { return ProductPaths::GetInstance().CheckInstalled(); }

bool ComputeAlreadyInstalled(bool installed) {
  if (!installed) return false;
  const uint64_t brand = ReadRegistryQword(Hive::kCurrentUser, ProductPaths::GetInstance().GetRegistryKey(kComponentMain),
                                           L"BrandCode", 0);
  // Any brand code other than 10, including the 0 passed as the default, counts as complete. With
  // 10, the store UI library must exist, so a missing library makes IsReinstall true.
  if (brand != kRestorableBrandCode) return true;
  return PathFound(GetStoreUiDllPath());
}

}  // namespace install_state

bool IsInstalled() {
  static const bool installed = install_state::ComputeInstalled();
  return installed;
}

void CheckAlreadyInstalled() {
  static std::once_flag once;
  std::call_once(once, [] { already_installed = install_state::ComputeAlreadyInstalled(IsInstalled()); });
}

bool IsReinstall() {
  static const bool reinstall = [] {
    if (!IsInstalled()) return false;
    CheckAlreadyInstalled();
    return !already_installed.load();
  }();
  return reinstall;
}

std::wstring GetStoreUiDllPath() {
  return ProductPaths::GetInstance().GetComponentInstallDir(kComponentMain) + L"\\" + kStoreUiDll;
}

bool IsNeedPullUpApp() {
  const auto& c = GlobalConfig::GetInstance()->install_config;
  const std::string app_id = c.app_id.value_or("");
  if (app_id.empty()) return false;
  // An app id that starts with the SDK install prefix, or a pull-up type of 2, never pulls up an
  // app; an absent pull-up type does.
  if (app_id.compare(0, kSdkInstallPackagePrefix.size(), kSdkInstallPackagePrefix) == 0) return false;
  return !(c.app_pullup_type.has_value() && *c.app_pullup_type == 2);
}

bool IsSdkSource() {
  const auto& trace = GlobalConfig::GetInstance()->install_config.source_trace;
  return trace.has_value() && *trace == kSdkSourceTag;
}
