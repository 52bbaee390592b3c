// The installer's command line: the Windows splitting rules, the option parser and the
// options' trip into the install record (the store command's URL included).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text_encoding.h"
#include "platform/process.h"
#include "config/global_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring line = Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
  const std::vector<std::wstring> args = platform::SplitCommandLine(line);
  if (!args.empty()) {
    // Quoting gives back every argument after the program path unchanged.
    std::vector<std::wstring> tail(args);
    tail[0] = L"setup.exe";
    if (platform::SplitCommandLine(platform::JoinCommandLine(tail)) != tail) std::abort();
  }
  GlobalConfig config(args);
  config.ParseCmd();
  config.ParseRid();
  return 0;
}
