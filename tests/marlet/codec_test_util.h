// Helpers shared by the report SDK tests.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "marlet_sdk/src/report/codec/tagged_codec.h"

namespace marlet_test {

using Bytes = std::vector<uint8_t>;

// "0A 1b ff" -> bytes; blanks are ignored.
inline Bytes Hex(const std::string& text) {
  // Spaces and newlines are dropped before the even-length check, so "0A 1b ff" becomes six digits
  // and then {0x0A, 0x1B, 0xFF}. Tabs are not dropped, and a pair that starts with a non-hex
  // character makes std::stoi throw.
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '\n') digits.push_back(c);
  if (digits.size() % 2) throw std::invalid_argument("odd hex: " + text);
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct StreamDeleter {
  // Gives StreamPtr a deleter that hands the stream to Marlet::DestroyCodecStream instead of
  // calling delete.
  void operator()(Marlet::CodecStream* s) const { Marlet::DestroyCodecStream(s); }
};
using StreamPtr = std::unique_ptr<Marlet::CodecStream, StreamDeleter>;

}  // namespace marlet_test
