#include "src/impl/shortcuts.h"

#include <map>

#include "common/process_util.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/shell_link.h"
#include "src/impl/url_protocol.h"

namespace {

constexpr wchar_t kProductLinkName[] = L"ObriskLumo-zoradira";
constexpr wchar_t kDesktopLinkMark[] = L"zozode.sdk.desktop_link.mark";
constexpr wchar_t kLinksDueMark[] = L"zozode.install.links_due";

}  // namespace

std::wstring GetSdkDesktopLinkName() {
  static const std::map<int32_t, std::wstring> kNames = {{4, L"Lumo：duriz"}};
  const auto it = kNames.find(ProductPaths::GetInstance().GetClientType());
  return it == kNames.end() ? kProductLinkName : it->second;
}

void SaveLastLnk(const std::wstring& name) {
  WriteRegistryString(Hive::kCurrentUser, ProductPaths::GetInstance().GetEnvKey() + L"\\Values", L"LastLnk", name);
}

// Whatever had the link's name goes first, so no old argument survives.
bool WriteLinkInto(const std::optional<std::wstring>& folder, ShortcutInfo& info) {
  if (!folder || folder->empty()) return false;
  info.link_path = *folder + L"\\" + info.link_path;
  // A folder of that name stays (and fails the write); a link goes itself, never what it
  // names. Z: is refused here and by the write alike.
  platform::files::DeleteFile(info.link_path);
  return WriteShellLink(info);
}

bool CreateStoreLink(LinkWriter writer, int source) {
  ShortcutInfo info;
  info.target_path = GetLauncherPath();
  info.arguments = BuildCommandLine({{"from", std::to_string(source)}, {"launch-proc-name", "VelmoroStore.exe"}});
  info.link_path = std::wstring(kProductLinkName) + L".lnk";
  if (source == kLinkSourceDesktop) {
    const std::wstring name = GetSdkDesktopLinkName();
    info.link_path = name + L".lnk";
    SaveLastLnk(name);
  }
  return writer(info);
}

void CreateSdkDesktopLink() {
  if (CreateStoreLink(CreateDesktopLink, kLinkSourceDesktop)) RegistryMark(kDesktopLinkMark).SetMark();
}

bool CreateDesktopLink(ShortcutInfo& info) {
  auto folder = GetShellFolderPath(kCsidlDesktopDirectory);
  if (folder && !CreateDirectoryIfMissing(*folder)) return false;
  return WriteLinkInto(folder, info);
}

bool CreateStartMenuLink(ShortcutInfo& info) { return WriteLinkInto(GetShellFolderPath(kCsidlCommonPrograms), info); }

bool WriteShellLink(const ShortcutInfo& info) {
  platform::ShellLink link;
  link.target_path = info.target_path;
  link.description = info.description;
  link.arguments = info.arguments;
  link.icon_path = info.icon_path;
  link.icon_index = 0;
  return platform::SaveShellLink(link, info.link_path);
}

void MarkInstallLinksDue() { RegistryMark(kLinksDueMark).SetMark(); }

bool InstallLinksDue() { return RegistryMark(kLinksDueMark).IsMarked(); }

void ClearInstallLinksDue() {
  const RegistryMark mark(kLinksDueMark);
  if (!mark.IsMarked()) return;
  platform::Machine::Current().registry().DeleteValue(Hive::kCurrentUser, mark.key_path, mark.value_name);
}
