// The network adapters read from a net folder of the host's shape (tests build one). Only
// platform/, tests and tools use it; the product asks HostAdapters().
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net_adapters.h"

namespace platform {

class SysfsAdapterSource : public AdapterSource {
 public:
  explicit SysfsAdapterSource(std::filesystem::path net_dir = "/sys/class/net") : dir_(std::move(net_dir)) {}
  bool Adapters(std::vector<AdapterInfo>* out) const override;
  std::optional<uint32_t> MediaSubType(const std::string& adapter) const override;
  std::optional<std::string> PnpInstanceId(const std::string& adapter) const override;

 private:
  std::filesystem::path dir_;
};

}  // namespace platform
