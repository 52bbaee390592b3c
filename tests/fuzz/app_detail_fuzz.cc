// App-detail answers from hostile bytes: reading never throws, and a record that was read
// comes back unchanged through the text the cache table keeps.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "src/wrapper/app_detail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto detail = ParseAppDetailAnswer(body, "com.example.game");
  if (detail) {
    const std::string row = nlohmann::json(*detail).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (nlohmann::json::parse(row).get<AppDetail>() != *detail) std::abort();
  }
  return 0;
}
