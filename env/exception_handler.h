// The crash trace: every fatal signal, and every C++ throw of the executable's own code,
// leaves one line in the installer's log, in the logger's format.
//
// InstallExceptionHandler runs once, on the main thread, after the logger is open. It
// opens its own O_APPEND descriptor on the log file, takes the local UTC offset, gives the
// calling thread an alternate signal stack (so a stack overflow can still be reported) and
// hooks SEGV, BUS, FPE, ILL, TRAP and ABRT. After the line is written the handler that was
// installed before (a sanitizer's, whose report then survives) runs, else the default
// action: the process still dies by its signal.
//
// ExceptionHandler and everything it calls are async-signal-safe: a stack buffer, one
// write(2), no allocation, no lock, no stdio; it works while any other thread holds the
// logger's lock. Before install it writes nothing.
#pragma once
#include <cstddef>
#include <cstdint>

// The Windows exception codes the trace names.
inline constexpr uint32_t kExceptionAccessViolation = 0xC0000005;     // 3221225477
inline constexpr uint32_t kExceptionStackOverflow = 0xC00000FD;       // 3221225725
inline constexpr uint32_t kExceptionIntDivideByZero = 0xC0000094;     // 3221225620
inline constexpr uint32_t kExceptionIllegalInstruction = 0xC000001D;  // 3221225501
inline constexpr uint32_t kExceptionBreakpoint = 0x80000003;          // 2147483651
inline constexpr uint32_t kExceptionFailFast = 0xC0000409;            // 3221226505
inline constexpr uint32_t kExceptionCxxThrow = 0xE06D7363;            // 3765269347

// Writes "Crash!!!, exception code: {code}, exception address: 0x{address}" with the
// function name "ExceptionHandler"; returns 0 (the search goes on).
long ExceptionHandler(uint32_t code, const void* address);
void InstallExceptionHandler();

// The line ExceptionHandler writes, with its line feed, into `buffer`: the time prefix
// for `unix_100ns` (100-ns ticks since 1970 UTC) shifted by `utc_offset_s`, then
// "[tid.pid][ExceptionHandler]: ...". Returns the length (cut to `size`).
size_t FormatCrashLine(char* buffer, size_t size, int64_t unix_100ns, int64_t utc_offset_s, uint32_t tid,
                       uint32_t pid, uint32_t code, uintptr_t address);
