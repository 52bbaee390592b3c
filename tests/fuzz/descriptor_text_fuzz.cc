// Device answers from hostile bytes: the descriptor text decoder at an offset taken from the
// input, and the disk probes fed the input as every control's output.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "marlet_sdk/src/report/machine_id/hardware_probes.h"

namespace {

class InputDisks : public platform::DiskIoSource {
 public:
  explicit InputDisks(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::optional<std::vector<uint8_t>> SmartIdentify(uint32_t drive, bool) const override { return Give(drive); }
  std::optional<std::vector<uint8_t>> MiniportIdentify(uint32_t port, uint32_t) const override { return Give(port); }
  std::optional<std::vector<uint8_t>> StorageDescriptor(uint32_t drive) const override { return Give(drive); }

 private:
  // Only the first drive answers, so every probe sees the input once.
  std::optional<std::vector<uint8_t>> Give(uint32_t n) const {
    if (n != 0) return std::nullopt;
    return bytes_;
  }
  std::vector<uint8_t> bytes_;
};

bool Printable(char c) { return c >= 0x20 && c <= 0x7E; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t offset = data[0] | (data[1] << 8);
  const bool swap = data[2] & 1;
  const std::vector<uint8_t> rest(data + 3, data + size);
  const std::string text = SentrixMacID::DecodeDescriptorText(rest.data(), rest.size(), offset, swap);
  if (text.size() > 255) std::abort();
  for (char c : text)
    if (!Printable(c)) std::abort();

  InputDisks disks(rest);
  std::string serial, model, firmware;
  SentrixMacID::ProbeDiskIdentity(&serial, &model, &firmware, disks);
  (void)SentrixMacID::IdentifyWordsToString(rest.data(), rest.size(), 10, 19);
  return 0;
}
