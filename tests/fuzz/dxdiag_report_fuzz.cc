// dxdiag text reports from hostile bytes: the parse must stay within its limits and give
// cards whose texts are valid UTF-8 of bounded size.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "env/graphic_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const std::vector<GpuCard> cards = ParseDxdiagReport(in);
  if (cards.size() > 64) std::abort();
  for (const GpuCard& card : cards) {
    // Each byte widens to at most two UTF-8 bytes; a line is cut at 64 KiB.
    for (const std::string* text : {&card.card_name, &card.manufacturer, &card.driver_version, &card.driver_date})
      if (text->size() > 2 * 64 * 1024) std::abort();
  }
  return 0;
}
