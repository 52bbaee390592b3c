// A fresh machine root for one test, made the process's current machine while it lives,
// so code that asks Machine::Current() sees an empty registry and empty drives.
#pragma once
#include "platform/machine.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace testing_support {

class IsolatedMachine {
 public:
  IsolatedMachine() : machine_(dir_.path()) { platform::Machine::SetCurrentForTesting(&machine_); }
  ~IsolatedMachine() {
    // Background work still sees this machine as current until it has finished.
    machine_.workers()->JoinAll();
    platform::Machine::SetCurrentForTesting(nullptr);
  }
  IsolatedMachine(const IsolatedMachine&) = delete;
  IsolatedMachine& operator=(const IsolatedMachine&) = delete;

  platform::Machine& machine() { return machine_; }
  platform::reg::Registry& registry() { return machine_.registry(); }
  const std::filesystem::path& root() const { return dir_.path(); }
  // A folder on the machine's C: drive (created), for files the code under test writes:
  // the platform refuses writes through Z:, the host's own root.
  std::filesystem::path WritableFolder(const std::string& name = "scratch") {
    const std::filesystem::path folder = dir_.path() / "drive_c" / name;
    std::filesystem::create_directories(folder);
    return folder;
  }

 private:
  TempDir dir_;
  platform::Machine machine_;
};

// A folder on the current machine's C: drive (created), named both ways: its host path for
// the test to read, its Windows path for the code under test (Logger::OpenIn and the rest,
// which take no host path). It lives as long as that machine's root.
class MachineFolder {
 public:
  explicit MachineFolder(const std::string& name = "logs")
      : path_(platform::HostRoot(platform::Machine::Current()) / "drive_c" / name),
        windows_(platform::ToWindowsPath(platform::Machine::Current(), path_)) {
    std::filesystem::create_directories(path_);
  }
  const std::filesystem::path& path() const { return path_; }
  const std::wstring& windows() const { return windows_; }

 private:
  std::filesystem::path path_;
  std::wstring windows_;
};

}  // namespace testing_support
