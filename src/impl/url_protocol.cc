#include "src/impl/url_protocol.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "common/process_util.h"
#include "common/product_paths.h"
#include "platform/shell_notify.h"

namespace {
constexpr wchar_t kApkExtensionKey[] = L"Software\\Classes\\.apk";
constexpr wchar_t kApkProgId[] = L"Velmoro.apk";
constexpr wchar_t kApkIconKey[] = L"Software\\Classes\\Velmoro.apk\\DefaultIcon";
constexpr wchar_t kApkOpenKey[] = L"Software\\Classes\\Velmoro.apk\\shell\\open\\command";
constexpr wchar_t kApkBrandOpenKey[] = L"Software\\Classes\\Velmoro.apk\\shell\\使用ObriskLumo打开\\command";
}  // namespace

std::wstring GetLauncherPath() {
  return ProductPaths::GetInstance().GetComponentRootDir(kComponentMain) + L"\\VelmoroLauncher.exe";
}

bool RegisterUrlProtocol(const std::wstring& class_name, const std::wstring& description,
                         const std::wstring& program_path) {
  const std::wstring& n = class_name;
  const struct {
    std::wstring key, name, data;
  } rows[] = {
      {n, L"", description},
      {n, L"URL Protocol", program_path},
      {n + L"\\DefaultIcon", L"", program_path + L",1"},
      {n + L"\\shell", L"", L""},
      {n + L"\\shell\\open", L"", L""},
      {n + L"\\shell\\open\\command", L"", fmt::format(L"\"{}\" \"%1\"", program_path)},
  };
  bool all = true;
  for (const auto& row : rows) all = WriteRegistryString(Hive::kClassesRoot, row.key, row.name, row.data) && all;
  return all;
}

bool SetApkExtensionProgId(Hive hive, const std::wstring& prog_id, bool* changed) {
  if (ReadRegistryString(hive, kApkExtensionKey, L"", L"DEFAULT_VALUE") == prog_id) return true;
  const bool written = WriteRegistryString(hive, kApkExtensionKey, L"", prog_id);
  *changed = true;
  return written;
}

std::wstring GetApkIconPath() {
  return ProductPaths::GetInstance().GetComponentRootDir(kComponentMain) + L"\\apk.ico";
}

std::wstring BuildApkOpenCommand() {
  // Quoted, unlike the shell's older habit: the default install folder holds a blank,
  // and an unquoted path with a blank can start "C:\Program.exe".
  return fmt::format(L"\"{}\" {}", GetLauncherPath(),
                     BuildCommandLine({{"from", "13"}, {"launch-proc-name", "VelmoroStore.exe"}, {"local-install", "%1"}}));
}

bool RegisterApkAssociation() {
  const int32_t client_type = ProductPaths::GetInstance().GetClientType();
  if (client_type != 0 && client_type != 2) return false;
  bool changed = false;
  bool all = SetApkExtensionProgId(Hive::kCurrentUser, kApkProgId, &changed);
  all = SetApkExtensionProgId(Hive::kLocalMachine, kApkProgId, &changed) && all;
  const std::wstring icon = GetApkIconPath();
  const std::wstring command = BuildApkOpenCommand();
  const std::pair<const wchar_t*, const std::wstring*> rows[] = {
      {kApkIconKey, &icon}, {kApkOpenKey, &command}, {kApkBrandOpenKey, &command}};
  for (const auto& [key, data] : rows) {
    all = WriteRegistryString(Hive::kCurrentUser, key, L"", *data) && all;
    all = WriteRegistryString(Hive::kLocalMachine, key, L"", *data) && all;
  }
  if (changed) platform::SHChangeNotify(platform::kShcneAssocChanged, platform::kShcnfDword | platform::kShcnfFlush);
  return all;
}
