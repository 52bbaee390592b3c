// For tests that start the real installer executable: its web services on loopback.
#pragma once

namespace testing_support {

// Starts (once per test process) a service stand-in whose channel holds one small main
// package that installs, and points VELMORO_SERVICE_HOST at it, so installers started
// from here afterwards inherit it: a default run downloads and installs that package and
// no request leaves the machine. Call before forking the installer.
void UseServiceStandIn();

}  // namespace testing_support
