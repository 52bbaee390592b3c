// The installer process: entry, start-up and shutdown.
#pragma once
#include <string>

#include "platform/win.h"

int WinMain(void* instance, void* prev_instance, char* command_line, int show_command);
bool Initialize(void* instance);
void Shutdown();
void ReportEnvStatus(const std::string& source);
void CleanInstallResources();
void ForceForegroundWindow(platform::WindowHandle window);
void WriteSvid(const std::string& device_id);
