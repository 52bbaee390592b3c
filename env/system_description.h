// What machine this is and what is installed on it, as nine labelled texts for
// diagnosis.log, and the probes behind them.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// One display device as the display adapter setup class lists it.
struct DisplayDeviceInfo {
  std::wstring description;
  std::vector<std::wstring> hardware_ids;  // empty when the property cannot be read
  std::optional<std::wstring> driver_key;  // its key under ...\Control\Class, when known
};

struct GpuDevice {
  int vendor = 0;
  std::wstring description;
  std::wstring driver_date;
  std::wstring driver_version;
  std::wstring device_id;
};

// Sources that other parts of the installer provide; each has a default (noted) and
// can be replaced by start-up code or by tests.
struct SystemDescriptionSources {
  // The present devices of the display class; nullopt when the class cannot be opened.
  // Default: the display-device stand-in, its class keys seeded in the machine.
  std::function<std::optional<std::vector<DisplayDeviceInfo>>()> display_devices = {};
  // The graphics detector's current OpenGL version (UTF-8). Default: empty.
  std::function<std::string()> opengl_version = {};
  // PROCESSOR_ARCHITECTURE_* of the machine. Default: the host's.
  std::function<uint16_t()> native_architecture = {};
};
// Replaces the members that are set; returns the previous set.
SystemDescriptionSources SetSystemDescriptionSources(SystemDescriptionSources sources);

std::vector<std::pair<std::wstring, std::wstring>> GetSystemDescription();
std::wstring GetWindowsVersionText();
// The property of the first object the query yields, when it is a string. Initialises
// COM on the calling thread as a single-threaded apartment for the call.
std::optional<std::wstring> QueryWmiString(const std::wstring& query, const std::wstring& property);
std::vector<GpuDevice> EnumGpuDevices();
int GpuVendorFromHardwareId(const std::wstring& hardware_id);
std::wstring GpuDeviceIdFromHardwareId(const std::wstring& hardware_id);
std::wstring GetGpuListText();
std::wstring GetPerformanceModeText();
std::wstring GetMemoryText();
