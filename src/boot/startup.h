// The installer process: entry, start-up and shutdown.
#pragma once
#include <string>

#include "platform/win.h"

int WinMain(void* instance, void* prev_instance, char* command_line, int show_command);
bool Initialize(void* instance);
// Stops and joins the run's workers, then closes the log. False when a diagnosis outlived
// its stop: the process must then end without running static destructors (std::_Exit).
bool Shutdown();
void ReportEnvStatus(const std::string& source);
// Marks this process as a user of the install-resources folder for the rest of its life
// and empties the folder only when no other running installer uses it (it may hold the
// 7-Zip library another installer is unpacking with).
void CleanInstallResources();
// The presence every installer holds while it may use the install-resources folder.
inline constexpr char kInstallResourcesInUse[] = "Global\\VelmoroInstaller.exe-install-resources";
// The exit code of a window run on a host where nobody can see or answer the window: no
// reachable X display and no UI script.
inline constexpr int kNoDisplayExitCode = 111;
void ForceForegroundWindow(platform::WindowHandle window);
void WriteSvid(const std::string& device_id);
