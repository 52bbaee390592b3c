// The component list of a channel as the update service describes it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/component_type.h"

namespace data {

struct Component {
  uint64_t size = 0;
  ComponentType type = kComponentOther;
  std::string name;
  std::string url;
  std::string md5;
  std::string version;
};

struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;
  std::vector<Component> components;
};

}  // namespace data
