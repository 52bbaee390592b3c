// Lines the platform has to tell the product's log about (a removal that left a mounted
// folder in place, the window kit's notes): they go to the one handler start-up sets, and to
// stderr while none is set. Any thread; the handler runs on the thread that logs, with no
// lock of the platform's held, so it may take its own.
#pragma once
#include <functional>
#include <string>

namespace platform {

// Empty restores stderr.
void SetLogHandler(std::function<void(const std::string&)> handler);
void Log(const std::string& line);

}  // namespace platform
