// velmoro-stamp: writes a copy of an installer executable with a configuration block
// (JSON, NUL fill, trailer) at its end. A block the input already carries is replaced,
// so an installer can be re-branded.
//
//   velmoro-stamp --in VelmoroInstaller.exe --out Branded.exe (--json TEXT | --json-file FILE)
//                 [--area-size N]
//
// The JSON must be an object. The area is NUL-filled to --area-size bytes, or by
// default to a multiple of 8 so that area and trailer keep the 8-byte alignment of a
// certificate table entry. In a signed Windows executable, whose certificate table
// ends the file, the block goes inside that table: the security directory's size grows
// to cover it, so the signature stays where Windows looks for it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "config/config_block.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsage[] =
    "usage: velmoro-stamp --in EXE --out EXE (--json TEXT | --json-file FILE) [--area-size N]\n"
    "Writes a copy of EXE with the JSON object as its configuration block (replacing one it\n"
    "carries); the block's area is NUL-filled to N bytes (default: a multiple of 8).\n"
    "Exit code 0 when written, 1 when it cannot be, 64 for a usage error.\n";

int Usage(const char* why) {
  std::cerr << "velmoro-stamp: " << why << "\n" << kUsage;
  return 64;
}

std::optional<std::string> ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // Whole buffers: an installer may be hundreds of MB.
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(data).str();
}

uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8) |
         (static_cast<uint8_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}

void PutLe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// File offset of the security directory entry (offset, size) of a PE image; nothing
// for other files or images without one.
std::optional<size_t> SecurityDirectoryEntry(const std::string& b) {
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return std::nullopt;
  const size_t pe = Le32(b, 0x3C);
  if (pe > b.size() || b.size() - pe < 24 + 2 || b.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return std::nullopt;
  const size_t opt = pe + 24;
  const uint16_t magic = static_cast<uint16_t>(static_cast<uint8_t>(b[opt]) | (static_cast<uint8_t>(b[opt + 1]) << 8));
  size_t count_at = 0, dirs_at = 0;
  if (magic == 0x10B) {
    count_at = opt + 92, dirs_at = opt + 96;  // PE32
  } else if (magic == 0x20B) {
    count_at = opt + 108, dirs_at = opt + 112;  // PE32+
  } else {
    return std::nullopt;
  }
  const size_t entry = dirs_at + 4 * 8;
  if (entry + 8 > b.size() || Le32(b, count_at) < 5) return std::nullopt;
  return entry;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> in_path, out_path, json, json_file;
  size_t area_size = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::optional<std::string>& target) {
      if (i + 1 >= argc) return false;
      target = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--in") ok = value(in_path);
    else if (arg == "--out") ok = value(out_path);
    else if (arg == "--json") ok = value(json);
    else if (arg == "--json-file") ok = value(json_file);
    else if (arg == "--area-size") {
      std::optional<std::string> n;
      ok = value(n);
      if (ok) {
        try {
          size_t used = 0;
          const unsigned long long v = std::stoull(*n, &used);
          ok = used == n->size() && v > 0 && v <= config_block::kMaxAreaSize;
          area_size = static_cast<size_t>(v);
        } catch (const std::exception&) {
          ok = false;
        }
        if (!ok) return Usage("--area-size must be a number from 1 to 16777216");
      }
    } else {
      return Usage(("unknown argument " + arg).c_str());
    }
    if (!ok) return Usage(("missing value for " + arg).c_str());
  }
  if (!in_path || !out_path) return Usage("--in and --out are required");
  if (json.has_value() == json_file.has_value()) return Usage("give exactly one of --json and --json-file");

  if (json_file) {
    json = ReadAll(*json_file);
    if (!json) {
      std::cerr << "velmoro-stamp: cannot read " << *json_file << "\n";
      return 1;
    }
  }
  try {
    if (!nlohmann::json::parse(*json).is_object()) {
      std::cerr << "velmoro-stamp: the configuration must be a JSON object\n";
      return 1;
    }
  } catch (const nlohmann::json::exception& e) {
    std::cerr << "velmoro-stamp: invalid JSON: " << e.what() << "\n";
    return 1;
  }
  if (json->find('\0') != std::string::npos) {
    std::cerr << "velmoro-stamp: the configuration holds a NUL byte\n";
    return 1;
  }
  if (area_size == 0) area_size = (json->size() + 7) / 8 * 8;
  if (area_size < json->size()) {
    std::cerr << "velmoro-stamp: the configuration (" << json->size() << " bytes) is larger than --area-size\n";
    return 1;
  }
  if (json->size() > config_block::kMaxAreaSize || area_size > config_block::kMaxAreaSize) {
    std::cerr << "velmoro-stamp: the configuration is too large\n";
    return 1;
  }

  auto exe = ReadAll(*in_path);
  if (!exe) {
    std::cerr << "velmoro-stamp: cannot read " << *in_path << "\n";
    return 1;
  }
  const auto existing = config_block::ReadBytes(*exe);
  const uint64_t old_block = existing.status == config_block::ReadStatus::kOk ? existing.block_size : 0;
  const std::string block = config_block::Build(*json, area_size);
  const auto security = SecurityDirectoryEntry(*exe);
  if (security) {
    const uint64_t table_at = Le32(*exe, *security), table_size = Le32(*exe, *security + 4);
    if (table_size > 0 && table_at + table_size == exe->size()) {
      const uint64_t grown = table_size - std::min(old_block, table_size) + block.size();
      if (grown > UINT32_MAX) {
        std::cerr << "velmoro-stamp: the certificate table would grow too large\n";
        return 1;
      }
      PutLe32(*exe, *security + 4, static_cast<uint32_t>(grown));
    }
  }
  exe->resize(exe->size() - old_block);
  *exe += block;

  // Written beside the target and renamed over it, so a failure leaves no half file.
  const fs::path out(*out_path);
  const fs::path tmp = out.string() + ".stamp-tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(exe->data(), static_cast<std::streamsize>(exe->size()));
    o.close();
    if (!o) {
      std::error_code ec;
      fs::remove(tmp, ec);
      std::cerr << "velmoro-stamp: cannot write " << tmp << "\n";
      return 1;
    }
  }
  std::error_code ec;
  const auto perms = fs::status(*in_path, ec).permissions();
  if (!ec) fs::permissions(tmp, perms, ec);
  fs::rename(tmp, out, ec);
  if (ec) {
    fs::remove(tmp, ec);
    std::cerr << "velmoro-stamp: cannot write " << *out_path << "\n";
    return 1;
  }
  std::cout << "stamped " << *out_path << ": " << json->size() << " bytes of configuration in a " << area_size
            << "-byte area\n";
  return 0;
}
