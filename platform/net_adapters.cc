/*
 * Lists network adapters from a sysfs-style directory (`dir_`) and answers per-adapter questions
 * about them. `Adapters` reads each entry's type, address and ifindex files, skips entries whose
 * type is loopback or unreadable, and orders the rest by interface index, then by name.
 * `MediaSubType` and `PnpInstanceId` look at a single entry: wireless markers, and the bus its
 * device link points to. The helpers read only the first line of a file, so a read failure gives
 * none or an empty string, never an error.
 */
#include "platform/net_adapters.h"
#include "platform/net_adapters_host.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace platform {
namespace fs = std::filesystem;

namespace {

// ARPHRD_* values of /sys/class/net/<if>/type.
constexpr long kArpEther = 1;
constexpr long kArpPpp = 512;
constexpr long kArpLoopback = 772;

// The first line of a small sysfs file, at most 256 bytes; none when unreadable.
std::optional<std::string> ReadLine(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The zeroed buffer holds 256 bytes plus one spare; gcount() keeps only what was read, so a file
  // with no newline still gives its text, and longer text is cut at 256 bytes.
  char buf[257] = {};
  in.read(buf, 256);
  std::string line(buf, static_cast<size_t>(in.gcount()));
  const size_t end = line.find_first_of("\r\n");
  if (end != std::string::npos) line.resize(end);
  return line;
}

std::optional<long> ReadNumber(const fs::path& file) {
  const auto line = ReadLine(file);
  if (!line || line->empty()) return std::nullopt;
  char* end = nullptr;
  // Base 0 also takes "0x" hex and leading-zero octal. Text after the digits is ignored; only a
  // line with no digits at all gives none.
  const long value = std::strtol(line->c_str(), &end, 0);
  if (end == line->c_str()) return std::nullopt;
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc:dd:ee:ff"; anything else gives none.
std::optional<std::array<uint8_t, 6>> ParseAddress(const std::string& text) {
  // Only the first 17 characters are checked, so trailing text is accepted. Each pair is hi*16+lo,
  // e.g. "1a" gives 1*16+10 = 26.
  if (text.size() < 17) return std::nullopt;
  std::array<uint8_t, 6> out{};
  for (size_t i = 0; i < 6; ++i) {
    const int hi = HexDigit(text[i * 3]);
    const int lo = HexDigit(text[i * 3 + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    if (i < 5 && text[i * 3 + 2] != ':') return std::nullopt;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

bool SafeName(const std::string& name) {
  // Keeps path joins below `dir_`: rejects names that would name `dir_` itself, its parent, or a
  // nested path.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// "0x8086" -> "8086"; empty when unreadable.
std::string IdText(const fs::path& file) {
  auto line = ReadLine(file).value_or("");
  if (line.rfind("0x", 0) == 0) line.erase(0, 2);
  return Upper(line);
}

}  // namespace

bool SysfsAdapterSource::Adapters(std::vector<AdapterInfo>* out) const {
  out->clear();
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return false;
  std::vector<std::pair<long, AdapterInfo>> found;
  // An iteration error ends the scan but keeps what was found, and the call still returns true.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!SafeName(name)) continue;
    const fs::path link = dir_ / name;
    const auto type = ReadNumber(link / "type");
    if (!type || *type == kArpLoopback) continue;
    AdapterInfo info;
    info.name = name;
    if (*type == kArpEther) info.type = kAdapterTypeEthernet;
    else if (*type == kArpPpp) info.type = kAdapterTypePpp;
    if (const auto addr = ParseAddress(ReadLine(link / "address").value_or(""))) info.address = *addr;
    // An adapter with no readable ifindex sorts last (0x7FFFFFFF). The name tie-break makes the
    // order independent of directory order.
    found.emplace_back(ReadNumber(link / "ifindex").value_or(0x7FFFFFFF), std::move(info));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.name < b.second.name;
  });
  for (auto& f : found) out->push_back(std::move(f.second));
  return true;
}

std::optional<uint32_t> SysfsAdapterSource::MediaSubType(const std::string& adapter) const {
  if (!SafeName(adapter)) return std::nullopt;
  std::error_code ec;
  const fs::path link = dir_ / adapter;
  if (!fs::is_directory(link, ec)) return std::nullopt;
  // Gives 2 when a wireless or phy80211 entry exists and 1 otherwise. Both checks ignore errors,
  // so an unreadable entry also counts as 1.
  if (fs::exists(link / "wireless", ec) || fs::exists(link / "phy80211", ec)) return 2;
  return 1;
}

std::optional<std::string> SysfsAdapterSource::PnpInstanceId(const std::string& adapter) const {
  if (!SafeName(adapter)) return std::nullopt;
  std::error_code ec;
  const fs::path link = dir_ / adapter;
  if (!fs::is_directory(link, ec)) return std::nullopt;
  const fs::path device = link / "device";
  if (!fs::exists(device, ec)) return std::string();  // a virtual link has no device
  // The bus is the last component of the subsystem link target, e.g. ".../bus/pci" gives "pci". An
  // unreadable link leaves it empty.
  const std::string bus = fs::read_symlink(device / "subsystem", ec).filename().string();
  // E.g. vendor "0xabcd" and device "0x12ef" give "PCI\VEN_ABCD&DEV_12EF".
  if (bus == "pci") return "PCI\\VEN_" + IdText(device / "vendor") + "&DEV_" + IdText(device / "device");
  if (bus == "usb") {
    // A USB network device is an interface; the ids sit on the device above it.
    return "USB\\VID_" + IdText(device / ".." / "idVendor") + "&PID_" + IdText(device / ".." / "idProduct");
  }
  // Any other bus gives just its upper-cased name and a backslash, e.g. "platform" gives
  // "PLATFORM\".
  return bus.empty() ? std::string() : Upper(bus) + "\\";
}

// Never destroyed: detached threads may still ask while the process exits.
const AdapterSource& HostAdapters() {
  static const auto* source = new SysfsAdapterSource;
  return *source;
}

}  // namespace platform
