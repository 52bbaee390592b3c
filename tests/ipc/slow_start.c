/* Preloaded into a program, holds its start before main as a loaded machine or a slow
   loader would: SLOW_START_MS milliseconds (300 when unset). */
#include <stdlib.h>
#include <time.h>

__attribute__((constructor)) static void HoldTheStart(void) {
  const char* text = getenv("SLOW_START_MS");
  const long ms = text ? atol(text) : 300;
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0) {
  }
}
