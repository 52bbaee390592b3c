// The table of resources linked into a binary (generated at build time; see
// platform/CMakeLists.txt). Binaries without the table have no resources.
#pragma once
#include <cstdint>

namespace platform {

struct ResourceEntry {
  const char* type;  // "ZIPRES", "CUSTOM"
  int id;
  const uint8_t* begin;
  const uint8_t* end;
};

}  // namespace platform

// Terminated by an entry whose type is null.
extern "C" const platform::ResourceEntry velmoro_resource_table[] __attribute__((weak));
