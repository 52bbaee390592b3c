// Linked into every test binary: settings that hold for all tests and for the processes
// they start.
#include <cstdlib>

namespace {

const bool kTestEnvironment = [] {
  // Event reports never leave the machine: a closed loopback port unless a test named
  // its own collector (a child started by a test keeps the collector it was given).
  setenv("VELMORO_REPORT_HOST", "127.0.0.1:9", 0);
  // Tests read back what the installer reported.
  setenv("VELMORO_REPORT_RECORD", "1", 0);
  return true;
}();

}  // namespace
