// The clipboard's files in a machine root, as another process sees them. Only platform/,
// tests and tools use it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// What another process would read: the text, or nothing when the clipboard is empty.
std::optional<std::string> ReadClipboardText(const std::filesystem::path& machine_root);
// The file whose lock is the open clipboard.
std::filesystem::path ClipboardLockFile(const std::filesystem::path& machine_root);

}  // namespace platform
