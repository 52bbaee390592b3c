// For tests that start the real installer executable: its web services on loopback.
#pragma once

namespace testing_support {

// Starts (once per test process) a service stand-in whose channel lists no component a
// default run needs, and points VELMORO_SERVICE_HOST at it, so installers started from
// here afterwards inherit it: their download stage asks the stand-in, finds nothing to
// fetch and goes on, and no request leaves the machine. Call before forking the installer.
void UseServiceStandIn();

}  // namespace testing_support
