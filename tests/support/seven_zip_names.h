// Renames the entries of a real 7z archive, for names the 7z tool will not store as
// given (devices, reserved characters, link chains placed at will). The archive must
// have been made with an uncompressed header (`7z a -mhc=off`): its names property is
// rebuilt and the start header's size and CRCs are fixed, so 7-Zip reads the result
// as a well-formed archive.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

inline uint32_t Crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

namespace seven_zip_detail {

inline uint64_t Le(const std::string& s, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}
inline void PutLe(std::string& s, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// 7z's variable-length number: the first byte's leading one bits count the bytes after it.
inline std::string Number(uint64_t v) {
  std::string out;
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
  } else if (v < 0x4000) {
    out.push_back(static_cast<char>(0x80 | (v >> 8)));
    out.push_back(static_cast<char>(v & 0xFF));
  } else {
    out.push_back(static_cast<char>(0xC0 | (v >> 16)));
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  return out;
}
inline std::string Units(const std::u16string& name) {
  std::string out;
  for (char16_t c : name) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// The names property of the header: where its id byte is, where its names start and end.
struct NamesAt {
  size_t id = 0;
  size_t names = 0;
  size_t end = 0;
};

// Reads 7z's number at `at`; its length in `len`.
inline std::optional<uint64_t> ReadNumber(const std::string& s, size_t at, size_t* len) {
  if (at >= s.size()) return std::nullopt;
  const uint8_t first = static_cast<uint8_t>(s[at]);
  uint8_t mask = 0x80;
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) {
    if ((first & mask) == 0) {
      value |= static_cast<uint64_t>(first & (mask - 1)) << (8 * i);
      *len = i + 1;
      return value;
    }
    if (at + 1 + i >= s.size()) return std::nullopt;
    value |= static_cast<uint64_t>(static_cast<uint8_t>(s[at + 1 + i])) << (8 * i);
    mask >>= 1;
  }
  *len = 9;
  return value;
}

// The names property (id 0x11, its size, the external flag 0, NUL-ended UTF-16LE
// names) that holds `some_name` as one whole name.
inline std::optional<NamesAt> FindNames(const std::string& header, const std::u16string& some_name) {
  const std::string whole = Units(some_name) + std::string(2, '\0');
  for (size_t id = 0; id < header.size(); ++id) {
    if (header[id] != 0x11) continue;
    size_t len = 0;
    const auto size = ReadNumber(header, id + 1, &len);
    if (!size || *size < 3 || *size > header.size()) continue;
    const size_t names = id + 1 + len + 1;
    const size_t end = id + 1 + len + static_cast<size_t>(*size);
    if (end > header.size() || header[names - 1] != 0 || (end - names) % 2 != 0) continue;
    if (header[end - 1] != 0 || header[end - 2] != 0) continue;
    for (size_t at = header.find(whole, names); at != std::string::npos && at + whole.size() <= end;
         at = header.find(whole, at + 1)) {
      if ((at - names) % 2 != 0) continue;
      if (at == names || (header[at - 1] == 0 && header[at - 2] == 0)) return NamesAt{id, names, end};
    }
  }
  return std::nullopt;
}

inline std::vector<std::u16string> SplitNames(const std::string& header, const NamesAt& n) {
  std::vector<std::u16string> out(1);
  for (size_t i = n.names; i + 1 < n.end; i += 2) {
    const char16_t c = static_cast<char16_t>(static_cast<uint8_t>(header[i]) | (static_cast<uint8_t>(header[i + 1]) << 8));
    if (c == 0) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  out.pop_back();
  return out;
}

}  // namespace seven_zip_detail

// The archive's entry names in header order, given one of them; empty when the header is
// compressed or the name is not found.
inline std::vector<std::u16string> SevenZipNames(const std::string& archive, const std::u16string& some_name) {
  using namespace seven_zip_detail;
  if (archive.size() < 32) return {};
  const uint64_t offset = Le(archive, 12, 8), size = Le(archive, 20, 8);
  if (offset > archive.size() - 32 || size > archive.size() - 32 - offset) return {};
  const std::string header = archive.substr(32 + offset, size);
  if (header.empty() || header[0] != 0x01) return {};
  const auto at = FindNames(header, some_name);
  if (!at) return {};
  return SplitNames(header, *at);
}

// `archive` with each entry named by a key of `renames` renamed to its value (any text,
// even one the tool would refuse); none when the names cannot be found.
inline std::optional<std::string> RenameSevenZipEntries(const std::string& archive,
                                                        const std::map<std::u16string, std::u16string>& renames) {
  using namespace seven_zip_detail;
  if (archive.size() < 32 || renames.empty()) return std::nullopt;
  const uint64_t offset = Le(archive, 12, 8), size = Le(archive, 20, 8);
  if (offset > archive.size() - 32 || size > archive.size() - 32 - offset) return std::nullopt;
  const std::string header = archive.substr(32 + offset, size);
  if (header.empty() || header[0] != 0x01) return std::nullopt;
  const auto at = FindNames(header, renames.begin()->first);
  if (!at) return std::nullopt;
  std::string names;
  for (const std::u16string& name : SplitNames(header, *at)) {
    const auto it = renames.find(name);
    names += Units(it == renames.end() ? name : it->second) + std::string(2, '\0');
  }
  const std::string property = std::string(1, 0x11) + Number(names.size() + 1) + std::string(1, '\0') + names;
  const std::string new_header = header.substr(0, at->id) + property + header.substr(at->end);
  std::string out = archive.substr(0, 32 + offset) + new_header + archive.substr(32 + offset + size);
  PutLe(out, 20, new_header.size(), 8);
  PutLe(out, 28, Crc32(reinterpret_cast<const uint8_t*>(new_header.data()), new_header.size()), 4);
  PutLe(out, 8, Crc32(reinterpret_cast<const uint8_t*>(out.data()) + 12, 20), 4);
  return out;
}

}  // namespace testing_support
