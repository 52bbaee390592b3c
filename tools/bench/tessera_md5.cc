// tessera-md5 FILE: prints the MD5 of FILE as the download engine computes it (for the benchmark).
#include <cstdio>
#include <string>

#include "platform/machine.h"
#include "tessera/hash.h"
#include "platform/host_path.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf("usage: %s FILE\nPrints the MD5 of FILE as the download engine computes it.\n", argv[0]);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 64;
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
