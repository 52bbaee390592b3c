// The product's shortcuts: the desktop link, named after the client type and guarded by a
// once-only mark, and the all-users Start-menu link. Both start the launcher and ask it
// to open the store. Any thread; link files are written through platform/shell_link.
#pragma once
#include <optional>
#include <string>

struct ShortcutInfo {
  std::wstring target_path;
  std::wstring link_path;  // the file name on input; the writer stores the full path
  std::wstring arguments;
  std::wstring description;
  std::wstring icon_path;
};

using LinkWriter = bool (*)(ShortcutInfo& info);

// Source numbers of the links.
inline constexpr int kLinkSourceDesktop = 2;
inline constexpr int kLinkSourceStartMenu = 4;

bool CreateStoreLink(LinkWriter writer, int source);
// The desktop link; sets the mark "zozode.sdk.desktop_link.mark" once it was written.
void CreateSdkDesktopLink();
bool CreateDesktopLink(ShortcutInfo& info);
bool CreateStartMenuLink(ShortcutInfo& info);
// Puts the link named by `info.link_path` into `folder` (the writers above pass their
// shell folder): whatever file or link had its name goes first; a folder of that name
// stays and the write fails. Nothing is removed or written on Z:.
bool WriteLinkInto(const std::optional<std::wstring>& folder, ShortcutInfo& info);
bool WriteShellLink(const ShortcutInfo& info);
std::wstring GetSdkDesktopLinkName();
void SaveLastLnk(const std::wstring& name);

// An install's links are due from the start of its install stage until a front-end has made
// them (HKCU product key \ Mark, "zozode.install.links_due"). The uninstall entry that makes
// the product count as installed is written before the links, so a run killed in between
// leaves an installation without links; the next run that finds one makes them.
void MarkInstallLinksDue();
bool InstallLinksDue();
void ClearInstallLinksDue();
