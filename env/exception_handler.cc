#include "env/exception_handler.h"

#include "common/logger.h"

long ExceptionHandler(uint32_t code, const void* address) {
  LOG_WRITE("Crash!!!, exception code: {}, exception address: {}", code, address);
  return 0;  // continue the search: never handles anything itself
}

// No handler is hooked into the process yet.
void InstallExceptionHandler() {}
