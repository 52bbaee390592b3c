// The configuration block at the end of the installer executable: a JSON area of L
// bytes (UTF-8, NUL-filled), then a 40-byte trailer:
//   +0  magic 0x0EF4 (little-endian)   +2  L (uint32 little-endian)
//   +6  MD5 of the JSON area as 32 hexadecimal characters, then NUL   +39 unused
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace config_block {

inline constexpr uint16_t kMagic = 0x0EF4;
inline constexpr size_t kTrailerSize = 40;
// Far above any real configuration; keeps a damaged trailer from asking for gigabytes.
inline constexpr uint32_t kMaxAreaSize = 16u << 20;

enum class ReadStatus {
  kOk,
  kNoSize,       // the file could not be opened or measured
  kNoTrailer,    // the last 40 bytes could not be read
  kBadTrailer,   // wrong magic, or a length that is 0 or does not fit the file
  kNoArea,       // the JSON area could not be read
  kMd5Mismatch,  // the MD5 text is not 32 hex digits or does not match the area
};

struct ReadResult {
  ReadStatus status = ReadStatus::kNoSize;
  std::string json;    // the area up to its first NUL (kOk only)
  uint64_t block_size = 0;  // area and trailer together (kOk only)
};

// Reads and checks the block at the end of a file (a Windows path; the running
// executable's own image is on Z:, which the file facility reads).
ReadResult Read(std::wstring_view path);
// The same checks on a whole file already in memory (tools holding the image).
ReadResult ReadBytes(std::string_view image);

// The area (JSON then NUL fill up to `area_size`; the JSON's own size when smaller)
// followed by its trailer, ready to append to an executable.
std::string Build(std::string_view json, size_t area_size);

}  // namespace config_block
