// A fresh machine root for one test, made the process's current machine while it lives,
// so code that asks Machine::Current() sees an empty registry and empty drives.
#pragma once
#include "platform/machine.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

class IsolatedMachine {
 public:
  IsolatedMachine() : machine_(dir_.path()) { platform::Machine::SetCurrentForTesting(&machine_); }
  ~IsolatedMachine() { platform::Machine::SetCurrentForTesting(nullptr); }
  IsolatedMachine(const IsolatedMachine&) = delete;
  IsolatedMachine& operator=(const IsolatedMachine&) = delete;

  platform::Machine& machine() { return machine_; }
  platform::reg::Registry& registry() { return machine_.registry(); }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  platform::Machine machine_;
};

}  // namespace testing_support
