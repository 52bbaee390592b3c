// The component list of a channel as the update service describes it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Component kinds as the service numbers them; the same numbers index the product's
// folder and registry-key tables.
enum ComponentType : int32_t {
  kComponentOther = 0,
  kComponentMain = 1,      // the product's main package
  kComponentEngine = 2,    // the virtualisation engine
  kComponentImage = 3,     // the Android subsystem image
  kComponentTrova = 4,     // the chat mini-program runtime
  kComponentHalvo = 5,     // the cloud-gaming component
  kComponentKiwa = 6,      // the messenger applet runtime
};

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
