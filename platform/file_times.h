// File times as GetFileTime gives them, for Windows paths of the machine.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// Creation time in seconds since 1970 (UTC). Where the file system keeps no birth time,
// the last change of the file's contents stands in. None when the file cannot be read.
std::optional<uint64_t> FileCreationTime(std::wstring_view windows_path);

}  // namespace platform
