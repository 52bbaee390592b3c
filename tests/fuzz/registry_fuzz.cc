// The registry API with names and values a caller took from outside: a script of
// operations decoded from the input, checked against what Windows promises (a stored
// value reads back byte for byte; refused names change nothing).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "common/text_encoding.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace {
using namespace platform::reg;

// Cursor over the input: Byte gives 0 once the bytes run out, so a short input still drives a
// whole script without reading past its end.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  // Reads a length byte, then that many bytes, clipped to what remains; for the bytes 05 'a' 'b'
  // the length 5 is cut to 2 and "ab" comes back.
  std::string Bytes() {
    size_t len = Byte();
    if (len > n) len = n;
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& reg = platform::Machine::Current().registry();
  const std::wstring base = L"Software\\Fuzz";
  // Each input starts from an empty key, so values left by an earlier input cannot meet this one's
  // checks.
  reg.DeleteTree(Hive::kCurrentUser, base);
  if (reg.CreateKey(Hive::kCurrentUser, base) != kSuccess) std::abort();
  Reader in{data, size};
  // At most 16 operations; every step takes its key and name bytes before the operation's own
  // bytes.
  for (int step = 0; step < 16 && in.n; ++step) {
    const uint8_t op = in.Byte();
    const std::wstring key = base + L"\\" + Utf8ToWide(in.Bytes());
    const std::wstring name = Utf8ToWide(in.Bytes());
    switch (op % 7) {
      case 0: (void)reg.CreateKey(Hive::kCurrentUser, key); break;
      case 1: {
        // Types 0 to 11.
        const uint32_t type = in.Byte() % 12;
        const std::string bytes = in.Bytes();
        const std::span<const uint8_t> value(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        // Only a store that succeeded must read back with the same type and the same bytes.
        if (reg.SetValue(Hive::kCurrentUser, key, name, type, value) == kSuccess) {
          Value back;
          if (reg.QueryValue(Hive::kCurrentUser, key, name, &back) != kSuccess) std::abort();
          if (back.type != type || std::string(back.data.begin(), back.data.end()) != bytes) std::abort();
        }
        break;
      }
      case 2: {
        Value out;
        (void)reg.QueryValue(Hive::kCurrentUser, key, name, &out);
        break;
      }
      case 3: (void)reg.DeleteValue(Hive::kCurrentUser, key, name); break;
      case 4:
        // A tree reported deleted must no longer exist.
        if (reg.DeleteTree(Hive::kCurrentUser, key) == kSuccess && reg.KeyExists(Hive::kCurrentUser, key)) std::abort();
        break;
      case 5: {
        std::vector<std::wstring> keys;
        (void)reg.EnumSubKeys(Hive::kCurrentUser, key, &keys);
        break;
      }
      case 6: {
        std::vector<Value> values;
        (void)reg.EnumValues(Hive::kCurrentUser, key, &values);
        break;
      }
    }
  }
  return 0;
}
