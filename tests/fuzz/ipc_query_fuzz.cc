// Query packets and answers another process sends: the request record and the stop
// request's channel.
#include <cstdint>
#include <string_view>

#include "common/json_input.h"
#include "ipc/ipc_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json j;
  try {
    j = ParseJsonInput(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  try {
    ipc::QueryRequest request;
    from_json(j, request);
  } catch (const nlohmann::json::exception&) {
  }
  try {
    QueryStopDownload stop;
    from_json(j, stop);
    (void)nlohmann::json(stop).dump();
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
