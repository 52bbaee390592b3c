// The install JSON (configuration block or the from-source option) read into the record
// the installer acts on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_input.h"
#include "config/install_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json j;
  try {
    j = ParseJsonInput(text);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  if (JsonNestingDepth(text) > kMaxJsonDepth) std::abort();  // the bound held
  try {
    InstallConfig config;
    from_json(j, config);
    // What was taken must survive the trip to the store's command line and the log.
    if (config.report_info) (void)config.report_info->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
