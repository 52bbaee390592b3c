// tessera-md5 FILE: prints the MD5 of FILE as the download engine computes it (for the benchmark).
// Exit code: 0, 1 when the engine fails, 64 for a usage error, and 106, as the installer's,
// with one line on standard error when the machine root cannot hold the machine.
#include <cstdio>
#include <string>

#include "config/install_error.h"
#include "platform/machine.h"
#include "tessera/hash.h"
#include "platform/host_path.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf("usage: %s FILE\nPrints the MD5 of FILE as the download engine computes it.\n", argv[0]);
    return 0;
  }
  // An option it does not know is no file to hash (a file named so is still ./-x): refused
  // before the machine root is opened, so nothing is made for it.
  if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
    if (argc == 2 && argv[1][0] == '-') std::fprintf(stderr, "tessera-md5: unknown option %s\n", argv[1]);
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 64;
  }
  // The installer's own check of its machine root, so that a root that cannot hold a machine
  // ends the tool in one line instead of an uncaught exception.
  if (const std::string problem = platform::Machine::CheckCurrent(); !problem.empty()) {
    std::fprintf(stderr, "tessera-md5: %s\n", problem.c_str());
    return kMachineRootUnusable;
  }
  std::string hex;
  // Any host file has a Windows name on the machine (Z: when outside its drives).
  tessera::Result r = tessera::file_md5(platform::ToWindowsPath(platform::Machine::Current(), argv[1]), nullptr, hex);
  if (r != tessera::SUCCESSED) {
    std::fprintf(stderr, "%s\n", tessera::result_name(r));
    return 1;
  }
  std::printf("%s  %s\n", hex.c_str(), argv[1]);
  return 0;
}
