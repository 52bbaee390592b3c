#include "env/exception_handler.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "common/logger.h"
#include "platform/files.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// Written once by InstallExceptionHandler before any handler is hooked, read by handlers.
std::atomic<int> g_log_fd{-1};
int64_t g_utc_offset_s = 0;
uintptr_t g_main_stack_low = 0;   // lowest address the main stack may grow to
uintptr_t g_main_stack_high = 0;  // its top
struct sigaction g_previous[kSignalCount];

// The kernel leaves this gap below a growable stack; a fault in it, or in the part of the
// reserved range not yet grown, is the main stack overflowing (Windows' guard page).
constexpr uintptr_t kStackGuardGap = 1u << 20;

// Appends without allocating; stops at the end of the buffer.
struct LineWriter {
  char* out;
  size_t size;
  size_t used = 0;

  void Char(char c) {
    if (used < size) out[used++] = c;
  }
  void Text(const char* s) {
    while (*s) Char(*s++);
  }
  void Decimal(uint64_t v, int min_digits = 1) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < min_digits; ++i) Char('0');
    while (n > 0) Char(digits[--n]);
  }
  void Hex(uintptr_t v) {
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n > 0) Char(digits[--n]);
  }
};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 -> month and day of the proleptic Gregorian calendar.
void MonthDayFromDays(int64_t days, unsigned* month, unsigned* day) {
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
}

uintptr_t InstructionAddress(const siginfo_t* info, const void* context) {
  if (context != nullptr) {
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#endif
  }
  return reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
}

uint32_t CodeForSignal(int sig, const siginfo_t* info) {
  switch (sig) {
    case SIGSEGV: {
      const auto fault = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
      if (info && info->si_code > 0 && g_main_stack_high != 0 && fault < g_main_stack_high &&
          fault + kStackGuardGap >= g_main_stack_low)
        return kExceptionStackOverflow;
      return kExceptionAccessViolation;
    }
    case SIGBUS: return kExceptionAccessViolation;
    case SIGFPE: return kExceptionIntDivideByZero;
    case SIGILL: return kExceptionIllegalInstruction;
    case SIGTRAP: return kExceptionBreakpoint;
    default: return kExceptionFailFast;  // SIGABRT: abort(), the C runtime's fail-fast
  }
}

// Hands the signal on as if this handler had never been there.
void PassOn(int sig, siginfo_t* info, void* context, const struct sigaction& previous) {
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(sig);
    return;
  }
  struct sigaction restore {};
  restore.sa_handler = previous.sa_handler == SIG_IGN ? SIG_IGN : SIG_DFL;
  sigemptyset(&restore.sa_mask);
  sigaction(sig, &restore, nullptr);
  if (restore.sa_handler == SIG_IGN) return;
  // A fault re-runs its instruction and meets the default action. A signal that was sent
  // (by another process, raise or abort) or a trap that has stepped past its instruction
  // would not come again: send it again, to arrive once this handler returns.
  if (info == nullptr || info->si_code <= 0 || sig == SIGTRAP) raise(sig);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  ExceptionHandler(CodeForSignal(sig, info), reinterpret_cast<const void*>(InstructionAddress(info, context)));
  for (size_t i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) PassOn(sig, info, context, g_previous[i]);
  errno = saved_errno;
}

void FindMainStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr) {
    g_main_stack_low = reinterpret_cast<uintptr_t>(low);
    g_main_stack_high = g_main_stack_low + size;
  }
  pthread_attr_destroy(&attr);
}

void GiveThreadAlternateStack() {
  const long wanted = sysconf(_SC_SIGSTKSZ);
  const size_t size = (wanted > 0 ? static_cast<size_t>(wanted) : 0) + (64u << 10);
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) munmap(memory, size);  // else kept for the process's life
}

}  // namespace

size_t FormatCrashLine(char* buffer, size_t size, int64_t unix_100ns, int64_t utc_offset_s, uint32_t tid,
                       uint32_t pid, uint32_t code, uintptr_t address) {
  const int64_t local = unix_100ns + utc_offset_s * 10'000'000;
  const int64_t secs = FloorDiv(local, 10'000'000);
  const int64_t ms = (local - secs * 10'000'000) / 10'000;
  const int64_t days = FloorDiv(secs, 86400);
  const int64_t second_of_day = secs - days * 86400;
  unsigned month = 0, day = 0;
  MonthDayFromDays(days, &month, &day);

  LineWriter w{buffer, size};
  w.Char('[');
  w.Decimal(month, 2);
  w.Char('-');
  w.Decimal(day, 2);
  w.Char(' ');
  w.Decimal(static_cast<uint64_t>(second_of_day / 3600), 2);
  w.Char(':');
  w.Decimal(static_cast<uint64_t>(second_of_day / 60 % 60), 2);
  w.Char(':');
  w.Decimal(static_cast<uint64_t>(second_of_day % 60), 2);
  w.Char('.');
  w.Decimal(static_cast<uint64_t>(ms), 3);
  w.Text("] [");
  w.Decimal(tid);
  w.Char('.');
  w.Decimal(pid);
  w.Text("][ExceptionHandler]: Crash!!!, exception code: ");
  w.Decimal(code);
  w.Text(", exception address: 0x");
  w.Hex(address);
  w.Char('\n');
  return w.used;
}

long ExceptionHandler(uint32_t code, const void* address) {
  const int fd = g_log_fd.load(std::memory_order_acquire);
  if (fd < 0) return 0;
  // On the caller's stack (the alternate one for a fault): two threads failing at once
  // must not share a buffer.
  char line[256];
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t ticks = static_cast<int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
  const size_t n = FormatCrashLine(line, sizeof line, ticks, g_utc_offset_s, static_cast<uint32_t>(syscall(SYS_gettid)),
                                   static_cast<uint32_t>(getpid()), code, reinterpret_cast<uintptr_t>(address));
  // One write on the O_APPEND descriptor: the line lands whole between the logger's lines.
  while (write(fd, line, n) < 0 && errno == EINTR) {
  }
  return 0;  // continue the search: never handles anything itself
}

void InstallExceptionHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) != nullptr) g_utc_offset_s = tm.tm_gmtoff;
    FindMainStack();
    GiveThreadAlternateStack();
    Logger& logger = Logger::GetInstance();
    // A descriptor of its own: a signal handler can only write(), never through a File.
    const std::string log = logger.running() ? platform::files::LibraryPath(logger.path(), true) : std::string();
    if (!log.empty()) {
      const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd >= 0) g_log_fd.store(fd, std::memory_order_release);
    }
    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
  });
}
