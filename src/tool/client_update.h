// The client-update request: which components make up the product for this channel.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/data/component.h"
#include "env/env_info.h"

namespace data {
// Readers of the service's answer (also of the cached copy the OEM table keeps). They throw
// the JSON library's errors for a missing key or a wrong type, and InvalidComponent for a
// value no component may have.
void from_json(const nlohmann::json& j, Component& component);
void from_json(const nlohmann::json& j, ClientUpdateInfo& info);

// A component value that would be unsafe to act on: a name that is not a plain file name.
class InvalidComponent : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
}  // namespace data

struct ClientUpdateRequest {
  std::string guid;
  int32_t scene = 2;
  uint32_t supply_channel = 0;
  int32_t oem_type = 0;
  EnvInfo env_info;
};
void to_json(nlohmann::json& j, const ClientUpdateRequest& request);

// Posts the request (up to 15 libcurl attempts 2 s apart, then one WinHTTP attempt) and
// checks the answer. Empty on failure, with GlobalConfig's error fields set: 104 the request
// could not be written, 1 no transport got an answer (detail codes: curl's http code and
// error, then WinHTTP's), 6 the answer was unusable. `sleep` waits between attempts (ms);
// a real sleep by default. `stopped` (checked between attempts, and about once a second
// within one) ends the request and its retries early: empty, error fields untouched.
// Runs on the install thread; the error fields are written under ErrorFieldsMutex.
std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const std::function<void(int)>& sleep = {},
                                                              const std::function<bool()>& stopped = {});
