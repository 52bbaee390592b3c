// dxdiag.exe for a machine root: "dxdiag /t PATH" writes the text report of the display
// adapters (the PCI display controllers, platform::EnumDisplayDevices) to the Windows
// path PATH, in dxdiag's layout and with its CRLF line ends. Exit code 0 when written,
// 64 (a usage error) for other arguments, 3 when the path cannot be written.
// The machine is the one whose drive folder holds this executable (tests install it as
// C:\Windows\System32\dxdiag.exe), else the process's current machine.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_devices.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/host_path.h"

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> OwnMachineRoot() {
  for (fs::path p = platform::ExecutableHostPath().parent_path(); p.has_relative_path(); p = p.parent_path()) {
    const std::string name = p.filename().string();
    if (name.size() == 7 && name.starts_with("drive_") && name[6] >= 'a' && name[6] <= 'y' &&
        fs::exists(p.parent_path() / "machine.json"))
      return p.parent_path();
  }
  return std::nullopt;
}

// dxdiag right-aligns its labels in a column.
std::string Field(const std::string& label, const std::string& value) {
  std::string line = label + ": " + value;
  const size_t column = 22;
  if (label.size() < column) line.insert(0, column - label.size(), ' ');
  return line + "\r\n";
}

std::string Section(const std::string& title) {
  const std::string rule(title.size(), '-');
  return rule + "\r\n" + title + "\r\n" + rule + "\r\n";
}

std::string Report(const std::vector<platform::DisplayDevice>& devices) {
  std::string out = Section("System Information");
  out += Field("Operating System", "Windows 10 Pro 64-bit (10.0, Build 19045)");
  out += Field("DirectX Version", "DirectX 12");
  out += "\r\n";
  out += Section("Display Devices");
  for (const auto& d : devices) {
    out += Field("Card name", d.name);
    out += Field("Manufacturer", d.manufacturer);
    out += Field("Chip type", d.name);
    out += Field("Device Key", "Enum\\" + d.device_id);
    out += Field("Driver Name", d.driver.empty() ? "" : d.driver + ".sys");
    out += Field("Driver File Version", "31.0.101.4502 (English)");
    out += Field("Driver Version", "31.0.101.4502");
    out += Field("Driver Date/Size", "6/8/2023 8:00:00 AM, 781336 bytes");
    out += "\r\n";
  }
  out += Section("Sound Devices");
  out += Field("Description", "Speakers (High Definition Audio Device)");
  out += "\r\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool help =
      argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h" || std::string(argv[1]) == "/?");
  // An option where PATH belongs is a usage error, found before any machine is opened.
  if (help || argc != 3 || (std::string(argv[1]) != "/t" && std::string(argv[1]) != "/T") || argv[2][0] == '-' ||
      argv[2][0] == '\0') {
    std::fprintf(help ? stdout : stderr,
                 "usage: velmoro-dxdiag /t PATH\n"
                 "Writes dxdiag's text report of the host's PCI display adapters to the Windows path\n"
                 "PATH of the machine whose drive holds this executable (else VELMORO_MACHINE_ROOT's).\n"
                 "Exit code 0 when written, 3 when PATH cannot be written, 64 for other arguments.\n");
    return help ? 0 : 64;
  }
  std::unique_ptr<platform::Machine> own;
  if (auto root = OwnMachineRoot()) own = std::make_unique<platform::Machine>(*root);
  platform::Machine& machine = own ? *own : platform::Machine::Current();
  const fs::path target = platform::ToHostPathForWrite(machine, platform::Utf8ToWide(argv[2]));
  if (target.empty()) return 3;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  const std::string text = Report(platform::EnumDisplayDevices());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return out ? 0 : 3;
}
