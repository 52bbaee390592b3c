// The update service's answer (and the cached copy of it): the component list the
// installer downloads and unpacks.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_input.h"
#include "src/tool/client_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json j;
  try {
    j = ParseJsonInput(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  data::ClientUpdateInfo info;
  try {
    from_json(j, info);
  } catch (const nlohmann::json::exception&) {
    return 0;
  } catch (const data::InvalidComponent&) {
    return 0;
  }
  for (const auto& c : info.components) {
    // Names the installer joins to its folders: plain file names only.
    if (c.name.empty() || c.name == "." || c.name == ".." ||
        c.name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos)
      std::abort();
  }
  return 0;
}
