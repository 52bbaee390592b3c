// Counts every throw compiled into this test binary (linked with -Wl,--wrap=__cxa_throw), as
// the installer's crash trace sees them.
#include <atomic>
#include <cstdint>
#include <typeinfo>

std::atomic<uint64_t> g_ipc_test_throws{0};

extern "C" {

[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*));

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  g_ipc_test_throws.fetch_add(1);
  __real___cxa_throw(object, type, destructor);
}

}  // extern "C"
