// Linked into an executable together with -Wl,--wrap=__cxa_throw: every throw compiled
// into that executable passes the crash trace first, as Windows shows every C++ throw to
// the vectored handlers. Throws inside shared libraries (libstdc++'s own
// std::__throw_* helpers among them) do not pass here.
#include <typeinfo>

#include "env/exception_handler.h"

extern "C" {

[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*));

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  ExceptionHandler(kExceptionCxxThrow, __builtin_return_address(0));
  __real___cxa_throw(object, type, destructor);
}

}  // extern "C"
