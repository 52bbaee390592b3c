// The crash trace: logs every fatal signal before the default action runs.
#pragma once
#include <cstdint>

long ExceptionHandler(uint32_t code, const void* address);
void InstallExceptionHandler();
