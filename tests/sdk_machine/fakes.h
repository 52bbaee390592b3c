// Stand-ins of the hardware sources for the machine-id tests, and builders of the byte
// blocks the device controls return, written from the Windows layouts.
#pragma once
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/disk_identity.h"
#include "platform/net_adapters.h"
#include "platform/system_info.h"

namespace sdk_machine_test {

// media and pnp left empty make the matching lookups return nullopt, the same answer an unknown
// name gets.
struct FakeAdapter {
  std::string name;
  std::array<uint8_t, 6> address{};
  uint32_t type = platform::kAdapterTypeEthernet;
  std::optional<uint32_t> media;
  std::optional<std::string> pnp;
};

class FakeAdapters : public platform::AdapterSource {
 public:
  // With fails set, Adapters clears the output and returns false, as an enumeration that fails
  // would.
  explicit FakeAdapters(std::vector<FakeAdapter> list, bool fails = false) : list_(std::move(list)), fails_(fails) {}
  bool Adapters(std::vector<platform::AdapterInfo>* out) const override {
    out->clear();
    if (fails_) return false;
    for (const auto& a : list_) out->push_back({a.name, a.address, a.type});
    return true;
  }
  // Lookups go by name and the first match wins, so a duplicated name answers from its first
  // entry.
  std::optional<uint32_t> MediaSubType(const std::string& name) const override {
    for (const auto& a : list_)
      if (a.name == name) return a.media;
    return std::nullopt;
  }
  std::optional<std::string> PnpInstanceId(const std::string& name) const override {
    for (const auto& a : list_)
      if (a.name == name) return a.pnp;
    return std::nullopt;
  }

 private:
  std::vector<FakeAdapter> list_;
  bool fails_;
};

// Answers by (control, drive or port, drive number); records every question.
class FakeDiskIo : public platform::DiskIoSource {
 public:
  // The first key element; SmartIdentify uses kSmart2 for its second form, and single-drive
  // controls put 0 in the third element.
  enum Control { kSmart = 0, kMiniport = 1, kStorage = 2, kSmart2 = 3 };
  using Bytes = std::vector<uint8_t>;
  // A question with no matching entry gets nullopt.
  std::map<std::tuple<int, uint32_t, uint32_t>, Bytes> answers;
  // Mutable so the const overrides can record each question in order; Answer holds mu_, so calls
  // from several threads append one at a time.
  mutable std::vector<std::tuple<int, uint32_t, uint32_t>> asked;

  std::optional<Bytes> SmartIdentify(uint32_t drive, bool second_form) const override {
    return Answer(second_form ? kSmart2 : kSmart, drive, 0);
  }
  std::optional<Bytes> MiniportIdentify(uint32_t port, uint32_t drive) const override {
    return Answer(kMiniport, port, drive);
  }
  std::optional<Bytes> StorageDescriptor(uint32_t drive) const override { return Answer(kStorage, drive, 0); }

 private:
  std::optional<Bytes> Answer(int control, uint32_t a, uint32_t b) const {
    std::lock_guard<std::mutex> lock(mu_);
    asked.emplace_back(control, a, b);
    const auto it = answers.find({control, a, b});
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }
  mutable std::mutex mu_;
};

class FakeCpuid : public platform::CpuidSource {
 public:
  // The brand text is padded or cut to exactly 48 bytes, one 16-byte slice each for leaves
  // 0x80000002 to 0x80000004.
  FakeCpuid(std::string brand_bytes, uint32_t max_extended = 0x80000008) : max_(max_extended) {
    brand_bytes.resize(48, '\0');
    std::memcpy(brand_, brand_bytes.data(), 48);
  }
  platform::CpuidRegisters Query(uint32_t leaf, uint32_t) const override {
    platform::CpuidRegisters r;
    // Leaf 0x80000000 reports max_extended; brand leaves above it are not filled in.
    if (leaf == 0x80000000) r.eax = max_;
    if (leaf >= 0x80000002 && leaf <= 0x80000004 && leaf <= max_) {
      const unsigned char* p = brand_ + (leaf - 0x80000002) * 16;
      uint32_t* regs[4] = {&r.eax, &r.ebx, &r.ecx, &r.edx};
      // Each register packs four brand bytes little-endian, so "abcd" gives 0x64636261.
      for (int i = 0; i < 4; ++i)
        *regs[i] = p[i * 4] | (p[i * 4 + 1] << 8) | (p[i * 4 + 2] << 16) | (uint32_t{p[i * 4 + 3]} << 24);
    }
    return r;
  }

 private:
  unsigned char brand_[48] = {};
  uint32_t max_;
};

// ATA identify data: `text` placed from word `first`, two characters a word, the first in
// the high byte; blank-padded to `chars`.
inline void PutIdentifyText(std::vector<uint8_t>& identify, int first, std::string text, size_t chars) {
  // Characters are swapped within each word: "AB" is stored as 'B' then 'A', so reading the high
  // byte first gives "AB"; the text is padded or cut to chars.
  text.resize(chars, ' ');
  for (size_t i = 0; i + 1 < chars; i += 2) {
    identify[(first * 2) + i] = static_cast<uint8_t>(text[i + 1]);
    identify[(first * 2) + i + 1] = static_cast<uint8_t>(text[i]);
  }
}

inline std::vector<uint8_t> Identify(const std::string& serial, const std::string& model, const std::string& fw) {
  // 512 bytes: the serial takes words 10 to 19 (20 characters), the firmware words 23 to 26 (8),
  // the model words 27 to 46 (40).
  std::vector<uint8_t> id(512, 0);
  PutIdentifyText(id, 10, serial, 20);
  PutIdentifyText(id, 23, fw, 8);
  PutIdentifyText(id, 27, model, 40);
  return id;
}

// SENDCMDOUTPARAMS: cBufferSize (little-endian), twelve bytes of driver status, the data.
inline std::vector<uint8_t> SmartOutput(const std::vector<uint8_t>& identify, uint32_t buffer_size = 512) {
  std::vector<uint8_t> out(16, 0);
  // A buffer_size of 512 is written as bytes 00 02 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(buffer_size >> (8 * i));
  out.insert(out.end(), identify.begin(), identify.end());
  return out;
}

// SRB_IO_CONTROL (28) + SENDCMDOUTPARAMS head (16) + identify; 557 bytes in all.
inline std::vector<uint8_t> MiniportOutput(const std::vector<uint8_t>& identify) {
  // 44 zero head bytes, then the identify data, then zeros up to 557, so 512 bytes of identify
  // data get one trailing zero byte.
  std::vector<uint8_t> out(44, 0);
  out.insert(out.end(), identify.begin(), identify.end());
  out.resize(557, 0);
  return out;
}

// STORAGE_DEVICE_DESCRIPTOR with product id, revision and serial texts after a 40-byte head
// (0 for an absent text: offset 0).
inline std::vector<uint8_t> Descriptor(const std::optional<std::string>& product, const std::optional<std::string>& rev,
                                       const std::optional<std::string>& serial) {
  std::vector<uint8_t> out(40, 0);
  // Each present text is appended with a NUL after it, and its start offset is stored
  // little-endian in its field; for example, product "P1" gets offset 40 in bytes 16 to 19, and a
  // revision after it starts at 43.
  auto put = [&out](size_t field, const std::optional<std::string>& text) {
    if (!text) return;
    const uint32_t at = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[field + i] = static_cast<uint8_t>(at >> (8 * i));
    out.insert(out.end(), text->begin(), text->end());
    out.push_back(0);
  };
  put(16, product);
  put(20, rev);
  put(24, serial);
  return out;
}

}  // namespace sdk_machine_test
