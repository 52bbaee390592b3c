// Shell link (.lnk) files in the public MS-SHLLINK layout: the header, a LinkInfo with
// the target's local base path, and the string data (comment, arguments, icon). What the
// shell's IShellLinkW and IPersistFile make of a link, kept at its Windows path.
// Stateless and safe from any thread; the parser takes any bytes and never reads past
// them.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct ShellLink {
  std::wstring target_path;  // absolute Windows path of the program
  std::wstring arguments;    // stored only when not empty
  std::wstring description;  // stored only when not empty
  std::wstring icon_path;    // stored only when not empty
  int32_t icon_index = 0;
  uint32_t show_command = 1;  // SW_SHOWNORMAL
};

// The file's bytes; none when a text is too long for the format (65535 UTF-16 units) or
// the target is not an absolute drive path.
std::optional<std::vector<uint8_t>> SerializeShellLink(const ShellLink& link);
// None for anything that is not a well-formed link with a local base path.
std::optional<ShellLink> ParseShellLink(std::span<const uint8_t> bytes);

// IPersistFile::Save: writes the link at the Windows path `link_path`, replacing a file
// or link there, never a folder. False when the file cannot be written whole, and for a
// path on Z: (the host's own files). A text holding a NUL is stored up to the NUL.
bool SaveShellLink(const ShellLink& link, const std::wstring& link_path);
std::optional<ShellLink> LoadShellLink(const std::wstring& link_path);

}  // namespace platform
