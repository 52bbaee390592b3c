/*
 * Reads the machine's hardware facts through the platform sources handed in and keeps no state
 * between calls. The disk probes turn raw device replies into a serial, model and firmware triple.
 * SMART and miniport replies carry ATA identify data, decoded word by word with
 * IdentifyWordsToString. Storage descriptors carry offsets to texts, decoded by
 * DecodeDescriptorText. Each probe walks drive numbers 0 to 15 and stops at the first reply that
 * passes its checks; adapter addresses are ranked by AdapterRank, and the processor brand comes
 * from three CPUID leaves.
 */
#include "marlet_sdk/src/report/machine_id/hardware_probes.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace SentrixMacID {
namespace {

// Drive and port numbers each probe tries: 0 through 15.
constexpr uint32_t kProbeDrives = 16;
// Cap on decoded descriptor text; both decoding passes stop once the text holds this many
// characters.
constexpr size_t kDescriptorTextMax = 255;
// Identify data of SMART_RCV_DRIVE_DATA count only above this many bytes.
constexpr uint32_t kMinIdentifyBytes = 46;
// Identify data is 256 words; no more than this many bytes reach the decoders, even from a longer
// reply.
constexpr size_t kIdentifyBytes = 512;

bool Printable(uint8_t c) { return c >= 0x20 && c <= 0x7E; }
// Accepts the blank and the bytes 9 through 13 (tab to carriage return), the same set isspace
// gives in the C locale.
bool Space(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool AlNum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Lower case only: DecodeDescriptorText folds 'A'-'F' down before calling; any other byte gives
// -1.
int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Little-endian: bytes 00 02 00 00 read as 512. Callers must make sure at + 3 lies inside the
// vector.
uint32_t ReadU32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[at + i];
  return v;
}

struct Identity {
  std::string serial, model, firmware;
};

// Serial from words 10-19 (20 characters), firmware from 23-26 (8), model from 27-46 (40): the ATA
// identify layout.
Identity FromIdentify(const uint8_t* data, size_t size) {
  return {IdentifyWordsToString(data, size, 10, 19), IdentifyWordsToString(data, size, 27, 46),
          IdentifyWordsToString(data, size, 23, 26)};
}

// SENDCMDOUTPARAMS: a buffer size above 46 and the data after the 16-byte head.
std::optional<Identity> FromSmartOutput(const std::optional<std::vector<uint8_t>>& out) {
  if (!out || out->size() <= platform::kSmartIdentifyOffset) return std::nullopt;
  if (ReadU32(*out, 0) <= kMinIdentifyBytes) return std::nullopt;
  // What follows the head is passed on, cut to 512 bytes: a 600-byte reply passes min(600 -
  // offset, 512) bytes.
  const size_t size = std::min(out->size() - platform::kSmartIdentifyOffset, kIdentifyBytes);
  return FromIdentify(out->data() + platform::kSmartIdentifyOffset, size);
}

// `second_form` goes to SmartIdentify unchanged; the first drive whose reply yields an identity
// wins.
std::optional<Identity> SmartProbe(const platform::DiskIoSource& disks, bool second_form) {
  for (uint32_t n = 0; n < kProbeDrives; ++n)
    if (auto id = FromSmartOutput(disks.SmartIdentify(n, second_form))) return id;
  return std::nullopt;
}

std::optional<Identity> MiniportProbe(const platform::DiskIoSource& disks) {
  // Byte 54 is the first byte of word 27, where the model text starts, so a drive whose identify
  // data has no model is skipped.
  constexpr size_t kCheckedByte = 54;
  for (uint32_t port = 0; port < kProbeDrives; ++port) {
    std::optional<Identity> found;
    // Both drives on a port are asked and `found` is overwritten, so when both qualify the second
    // drive's identity is returned.
    for (uint32_t drive = 0; drive < 2; ++drive) {
      const auto out = disks.MiniportIdentify(port, drive);
      if (!out || out->size() <= platform::kMiniportIdentifyOffset + kCheckedByte) continue;
      const uint8_t* data = out->data() + platform::kMiniportIdentifyOffset;
      if (data[kCheckedByte] == 0) continue;
      found = FromIdentify(data, std::min(out->size() - platform::kMiniportIdentifyOffset, kIdentifyBytes));
    }
    // Ports are tried in order; the first port with any qualifying drive ends the probe.
    if (found) return found;
  }
  return std::nullopt;
}

std::optional<Identity> StorageProbe(const platform::DiskIoSource& disks) {
  for (uint32_t n = 0; n < kProbeDrives; ++n) {
    const auto out = disks.StorageDescriptor(n);
    if (!out || out->size() < platform::kDescriptorSerialOffset + 4) continue;
    // Decoding is limited to kStorageDescriptorMax bytes even when the reply is longer, so text
    // offsets beyond that decode to empty.
    const size_t size = std::min(out->size(), platform::kStorageDescriptorMax);
    Identity id;
    id.model = DecodeDescriptorText(out->data(), size, ReadU32(*out, platform::kDescriptorProductIdOffset), false);
    id.firmware = DecodeDescriptorText(out->data(), size, ReadU32(*out, platform::kDescriptorRevisionOffset), false);
    // Only the serial is decoded with byte pairs swapped.
    id.serial = DecodeDescriptorText(out->data(), size, ReadU32(*out, platform::kDescriptorSerialOffset), true);
    // The serial is already trimmed, so an empty serial fails here; a serial starting with '-'
    // passes only if it has at least 20 characters and a letter or digit at index 19.
    const bool first_ok = !id.serial.empty() && AlNum(id.serial[0]);
    const bool twentieth_ok = id.serial.size() >= 20 && AlNum(id.serial[19]);
    if (first_ok || twentieth_ok) return id;
  }
  return std::nullopt;
}

}  // namespace

int AdapterRank(const platform::AdapterSource& adapters, const std::string& adapter) {
  const auto media = adapters.MediaSubType(adapter);
  const auto pnp = adapters.PnpInstanceId(adapter);
  if (!media || !pnp) return 3;
  // rfind with position 0 is a prefix test: an instance id beginning "PCI" matches, any other does
  // not.
  if (*media == 1 && pnp->rfind("PCI", 0) == 0) return 0;
  if (*media == 2) return 1;
  if (*media == 1) return 2;
  return 3;
}

bool GetRankedAdapterMac(MacAddress& mac, const platform::AdapterSource& adapters) {
  std::vector<platform::AdapterInfo> list;
  // An unreadable adapter list leaves `mac` untouched and gives false.
  if (!adapters.Adapters(&list)) return false;
  constexpr MacAddress kZero{};
  int best = 3;
  for (const auto& a : list) {
    const int rank = AdapterRank(adapters, a.name);
    const bool typed = a.type == platform::kAdapterTypeEthernet || a.type == platform::kAdapterTypePpp;
    // While `mac` is still all zero any adapter fills it, whatever its type or rank, so the first
    // listed adapter is always taken (and the next too if its address was zero). After that only
    // an Ethernet or PPP adapter with a strictly lower rank replaces it: adapters ranked 2 then 0,
    // the second of type Ethernet, end on the second.
    if (mac == kZero || (typed && rank < best)) {
      mac = a.address;
      best = rank;
    }
  }
  return mac != kZero;
}

bool GetPrimaryMac(MacAddress& mac, const platform::AdapterSource& adapters) {
  // `found` starts all zero, as GetRankedAdapterMac requires.
  MacAddress found{};
  mac = GetRankedAdapterMac(found, adapters) ? found : kFixedMac;
  return true;
}

bool ProbeDiskIdentity(std::string* serial, std::string* model, std::string* firmware,
                       const platform::DiskIoSource& disks) {
  std::optional<Identity> id = SmartProbe(disks, false);
  if (!id) id = MiniportProbe(disks);
  if (!id) id = StorageProbe(disks);
  if (!id) id = SmartProbe(disks, true);
  // On false the three outputs keep whatever the caller put in them.
  if (!id) return false;
  *serial = std::move(id->serial);
  *model = std::move(id->model);
  *firmware = std::move(id->firmware);
  return true;
}

std::string IdentifyWordsToString(const uint8_t* data, size_t size, int first, int last) {
  std::string out;
  // A negative `first` is clamped to word 0.
  for (int i = std::max(first, 0); i <= last; ++i) {
    const size_t at = static_cast<size_t>(i) * 2;
    // Word i occupies bytes 2i and 2i+1; the loop stops at the first word whose second byte is at
    // or past `size`, so 40 bytes yield words up to 19.
    if (at + 1 >= size) break;
    // Second byte first: stored bytes 'B','A' give "AB".
    out.push_back(static_cast<char>(data[at + 1]));
    out.push_back(static_cast<char>(data[at]));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // Only blanks are trimmed, and only from the end; leading blanks and NUL bytes stay.
  return out;
}

std::string DecodeDescriptorText(const uint8_t* descriptor, size_t size, size_t offset, bool swap) {
  if (offset == 0 || offset >= size) return {};
  std::string text;
  bool decoded = false;
  {
    // Holds the first digit of a pair until its second arrives; -1 means no digit is pending.
    int high = -1;
    for (size_t i = offset;; ++i) {
      const uint8_t c = i < size ? descriptor[i] : 0;  // the end of the bytes ends the text
      // The terminator or the cap marks the hex pass as finished; a lone digit still pending is
      // dropped, so "313" gives "1".
      if (c == 0 || text.size() >= kDescriptorTextMax) {
        decoded = true;
        break;
      }
      int digit;
      // Blanks count as the digit 0, so "3 " decodes to 0x30, the character '0'.
      if (Space(c)) {
        digit = 0;
      } else {
        // Upper-case letters are folded before HexValue. Any non-hex character abandons the hex
        // pass with `decoded` false, sending the text to the raw pass: "WD-12" fails at 'W'.
        digit = HexValue(static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        if (digit < 0) break;
      }
      if (high < 0) {
        high = digit;
        continue;
      }
      const uint8_t byte = static_cast<uint8_t>(high * 16 + digit);
      high = -1;
      // Decoded bytes must be printable or zero, else the hex pass is abandoned too; "3132"
      // decodes to "12".
      if (byte != 0 && !Printable(byte)) break;
      text.push_back(static_cast<char>(byte));
    }
    // A decoded NUL ends the text, as it would in a C string.
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
  }
  // Raw pass: bytes are copied as they are up to NUL, end or cap, and any unprintable byte makes
  // the whole result empty.
  if (!decoded) {
    text.clear();
    for (size_t i = offset;; ++i) {
      const uint8_t c = i < size ? descriptor[i] : 0;
      if (c == 0 || text.size() >= kDescriptorTextMax) break;
      if (!Printable(c)) return {};
      text.push_back(static_cast<char>(c));
    }
  }
  // Character pairs are swapped and an odd last character is dropped: "BADC" gives "ABCD", "ABC"
  // gives "BA".
  if (swap) {
    std::string swapped;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
      swapped.push_back(text[i + 1]);
      swapped.push_back(text[i]);
    }
    text = std::move(swapped);
  }
  // Trimming comes after the swap, so a blank the swap moves to either end is removed as well.
  size_t b = 0, e = text.size();
  while (b < e && Space(static_cast<uint8_t>(text[b]))) ++b;
  while (e > b && Space(static_cast<uint8_t>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

std::string ReadProcessorBrand(const platform::CpuidSource& cpuid) {
  // Leaf 0x80000000 reports the highest extended leaf in eax; below 0x80000004 the three brand
  // leaves do not exist.
  if (cpuid.Query(0x80000000).eax < 0x80000004) return {};
  // 48 bytes from three leaves plus one that stays zero, so the text always ends.
  char brand[49] = {};
  for (uint32_t leaf = 0; leaf < 3; ++leaf) {
    const auto r = cpuid.Query(0x80000002 + leaf);
    const uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
    // Each leaf gives 16 bytes in eax, ebx, ecx, edx order, copied in host byte order; std::string
    // then stops at the first NUL.
    std::memcpy(brand + leaf * 16, regs, 16);
  }
  return std::string(brand);
}

}  // namespace SentrixMacID
