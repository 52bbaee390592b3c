#include "platform/disk_identity.h"
#include "platform/disk_identity_host.h"

#include <fcntl.h>
#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>
#include <tuple>

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr size_t kIdentifySize = 512;

int DiskKind(const std::string& name) {
  if (name.rfind("hd", 0) == 0) return 0;
  if (name.rfind("sd", 0) == 0) return 1;
  if (name.rfind("vd", 0) == 0) return 2;
  if (name.rfind("nvme", 0) == 0) return 3;
  return -1;
}

// Small sysfs file, trailing line end and blanks removed; cut at 256 bytes.
std::optional<std::string> ReadSmall(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  char buf[256];
  in.read(buf, sizeof buf);
  std::string text(buf, static_cast<size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The unit serial number page (VPD 0x80) as sysfs keeps it: a 4-byte header, then the text.
std::optional<std::string> SerialFromVpd(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  unsigned char page[260];
  in.read(reinterpret_cast<char*>(page), sizeof page);
  const size_t got = static_cast<size_t>(in.gcount());
  if (got < 4 || page[1] != 0x80) return std::nullopt;
  const size_t len = std::min<size_t>((size_t{page[2]} << 8) | page[3], got - 4);
  std::string text(reinterpret_cast<const char*>(page + 4), len);
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

void PutU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

class Fd {
 public:
  explicit Fd(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::vector<std::string> SysfsDiskIoSource::Disks() const {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(block_dir_, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (DiskKind(name) >= 0 && name.find('/') == std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::make_tuple(DiskKind(a), a.size(), a) < std::make_tuple(DiskKind(b), b.size(), b);
  });
  return names;
}

std::optional<std::string> SysfsDiskIoSource::DiskName(uint32_t drive) const {
  const auto disks = Disks();
  if (drive >= disks.size()) return std::nullopt;
  return disks[drive];
}

std::optional<std::vector<uint8_t>> SysfsDiskIoSource::SmartIdentify(uint32_t drive, bool /*second_form*/) const {
  const auto name = DiskName(drive);
  if (!name) return std::nullopt;
  Fd fd(dev_dir_ / *name);
  if (fd.get() < 0) return std::nullopt;
  uint8_t identify[kIdentifySize] = {};
  if (::ioctl(fd.get(), HDIO_GET_IDENTITY, identify) != 0) return std::nullopt;
  std::vector<uint8_t> out(kSmartOutputSize, 0);
  PutU32(out, 0, kIdentifySize);
  std::memcpy(out.data() + kSmartIdentifyOffset, identify, kIdentifySize);
  return out;
}

std::optional<std::vector<uint8_t>> SysfsDiskIoSource::MiniportIdentify(uint32_t port, uint32_t drive) const {
  if (drive > 1) return std::nullopt;
  const auto name = DiskName(port * 2 + drive);
  if (!name) return std::nullopt;
  Fd fd(dev_dir_ / *name);
  if (fd.get() < 0) return std::nullopt;
  // ATA PASS-THROUGH (16): PIO data-in, length in the sector count, IDENTIFY DEVICE.
  uint8_t cdb[16] = {0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};
  uint8_t identify[kIdentifySize] = {};
  uint8_t sense[32] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = sizeof cdb;
  io.mx_sb_len = sizeof sense;
  io.dxfer_len = sizeof identify;
  io.dxferp = identify;
  io.cmdp = cdb;
  io.sbp = sense;
  io.timeout = 10000;
  if (::ioctl(fd.get(), SG_IO, &io) != 0 || io.status != 0 || io.host_status != 0 || io.driver_status != 0)
    return std::nullopt;
  std::vector<uint8_t> out(kMiniportBlockSize, 0);
  std::memcpy(out.data() + 4, "SCSIDISK", 8);
  PutU32(out, 0, 28);
  PutU32(out, 24, static_cast<uint32_t>(kMiniportBlockSize - 28));
  PutU32(out, 28, kIdentifySize);
  std::memcpy(out.data() + kMiniportIdentifyOffset, identify, kIdentifySize);
  return out;
}

std::optional<std::vector<uint8_t>> SysfsDiskIoSource::StorageDescriptor(uint32_t drive) const {
  const auto name = DiskName(drive);
  if (!name) return std::nullopt;
  const fs::path device = block_dir_ / *name / "device";
  std::error_code ec;
  if (!fs::is_directory(device, ec)) return std::nullopt;
  const std::string vendor = ReadSmall(device / "vendor").value_or("");
  const std::string model = ReadSmall(device / "model").value_or("");
  std::string revision = ReadSmall(device / "rev").value_or("");
  if (revision.empty()) revision = ReadSmall(device / "firmware_rev").value_or("");
  std::string serial = ReadSmall(device / "serial").value_or("");
  if (serial.empty()) serial = SerialFromVpd(device / "vpd_pg80").value_or("");

  // STORAGE_DEVICE_DESCRIPTOR: fixed part of 36 bytes plus one raw byte, then the texts.
  std::vector<uint8_t> out(40, 0);
  auto append = [&out](const std::string& text, size_t field) {
    if (text.empty()) return;
    PutU32(out, field, static_cast<uint32_t>(out.size()));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
  };
  append(vendor, kDescriptorVendorIdOffset);
  append(model, kDescriptorProductIdOffset);
  append(revision, kDescriptorRevisionOffset);
  append(serial, kDescriptorSerialOffset);
  if (out.size() > kStorageDescriptorMax) out.resize(kStorageDescriptorMax);
  PutU32(out, 0, 40);  // Version: the size of the structure
  PutU32(out, 4, static_cast<uint32_t>(out.size()));
  return out;
}

// Never destroyed: detached threads may still ask while the process exits.
const DiskIoSource& HostDiskIo() {
  static const auto* source = new SysfsDiskIoSource;
  return *source;
}

}  // namespace platform
