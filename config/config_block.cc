#include "config/config_block.h"

#include <cstring>

#include "common/md5.h"
#include "platform/files.h"

namespace config_block {
namespace {

uint32_t LoadLe32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Exactly 32 hex digits and the NUL after them; case does not matter.
bool Md5TextMatches(const unsigned char* text, const std::string& expected_upper) {
  if (text[32] != 0) return false;
  for (int i = 0; i < 32; ++i) {
    const char c = static_cast<char>(text[i]);
    if (!IsHex(c) || Upper(c) != expected_upper[i]) return false;
  }
  return true;
}

// The checks, over a file of `size` bytes that `read_at(offset, buffer, length)` reads
// (true only when it filled the buffer whole).
template <typename ReadAt>
ReadResult Check(uint64_t size, ReadAt read_at) {
  ReadResult result;
  result.status = ReadStatus::kNoTrailer;
  unsigned char trailer[kTrailerSize];
  if (size < kTrailerSize || !read_at(size - kTrailerSize, trailer, kTrailerSize)) return result;

  result.status = ReadStatus::kBadTrailer;
  const uint16_t magic = static_cast<uint16_t>(trailer[0] | (trailer[1] << 8));
  const uint32_t length = LoadLe32(trailer + 2);
  const uint64_t room = size - kTrailerSize;
  if (magic != kMagic || length == 0 || length > room || length > kMaxAreaSize) return result;

  result.status = ReadStatus::kNoArea;
  std::string area(length, '\0');
  if (!read_at(room - length, area.data(), length)) return result;

  result.status = ReadStatus::kMd5Mismatch;
  if (!Md5TextMatches(trailer + 6, Md5Hex(area))) return result;

  result.status = ReadStatus::kOk;
  result.json = area.substr(0, area.find('\0'));
  result.block_size = static_cast<uint64_t>(length) + kTrailerSize;
  return result;
}

}  // namespace

ReadResult Read(std::wstring_view path) {
  platform::files::File file;
  uint64_t size = 0;
  if (file.Open(path, platform::files::File::Mode::kRead) != 0 || file.Size(&size) != 0) return {};
  return Check(size, [&](uint64_t offset, void* buffer, size_t length) {
    size_t done = 0;
    return file.ReadAt(offset, buffer, length, &done) == 0 && done == length;
  });
}

ReadResult ReadBytes(std::string_view image) {
  return Check(image.size(), [&](uint64_t offset, void* buffer, size_t length) {
    if (offset > image.size() || length > image.size() - offset) return false;
    std::memcpy(buffer, image.data() + offset, length);
    return true;
  });
}

std::string Build(std::string_view json, size_t area_size) {
  std::string area(json);
  if (area.size() < area_size) area.resize(area_size, '\0');
  const std::string md5 = Md5Hex(area);
  std::string block = area;
  const auto length = static_cast<uint32_t>(area.size());
  block.push_back(static_cast<char>(kMagic & 0xFF));
  block.push_back(static_cast<char>(kMagic >> 8));
  for (int i = 0; i < 4; ++i) block.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  block += md5;
  block.push_back('\0');
  block.push_back('\0');  // unused last byte
  return block;
}

}  // namespace config_block
