// Says on stdout that it is about to look for the display, then exits 0 when the window
// kit reached one.
#include <cstdio>

#include "platform/ui/window.h"

int main() {
  std::fputs("1", stdout);
  std::fflush(stdout);
  return ui::HasDisplay() ? 0 : 1;
}
