// The configuration block at the end of an executable, from hostile bytes: the trailer
// and its length, the MD5 text, then the install JSON the block carries.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_input.h"
#include "config/config_block.h"
#include "config/install_config.h"

// The bytes in memory: Read runs the same checks over a file's ReadAt.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const config_block::ReadResult block =
      config_block::ReadBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (block.status == config_block::ReadStatus::kOk) {
    // The block lies inside the file and is at least a trailer plus one byte of area.
    if (block.block_size > size || block.block_size <= config_block::kTrailerSize) std::abort();
    if (block.json.find('\0') != std::string::npos) std::abort();
    if (block.json.size() > block.block_size - config_block::kTrailerSize) std::abort();
    try {
      InstallConfig config;
      from_json(ParseJsonInput(block.json), config);
    } catch (const nlohmann::json::exception&) {
    }
  } else if (block.block_size != 0 || !block.json.empty()) {
    std::abort();  // a refused block hands nothing on
  }
  return 0;
}
