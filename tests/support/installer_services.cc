#include "tests/support/installer_services.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Md5Hex(const fs::path& file) {
  std::string cmd = "md5sum '" + file.string() + "'";
  std::string out(32, '\0');
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  // md5sum prints the 32 hex digits first. Fewer bytes read gives an empty string.
  const size_t n = ::fread(out.data(), 1, out.size(), p);
  ::pclose(p);
  return n == out.size() ? out : std::string();
}

// The smallest main package an install accepts: the files the stage waits for and a
// setup program that succeeds. Made with the 7z tool, independent of our archive layer.
fs::path MakeMainPackage(const fs::path& dir) {
  const fs::path src = dir / "src";
  WriteFile(src / "VelmoroLauncher.exe", "launcher\n");
  WriteFile(src / "Uninstall.exe", "uninstaller\n");
  WriteFile(src / "resources" / "icon" / "apk.ico", std::string(766, '\x01'));
  WriteFile(src / "Setup.exe", "#!/bin/sh\nexit 0\n");
  // Setup.exe is a shell script, so it needs the owner's execute bit to run.
  fs::permissions(src / "Setup.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const fs::path archive = dir / "files" / "Velmoro.7z";
  fs::create_directories(archive.parent_path());
  const std::string cmd = "cd '" + src.string() + "' && 7z a -bd -y '" + archive.string() + "' . >/dev/null";
  if (::system(cmd.c_str()) != 0) ADD_FAILURE() << "7z could not make the fixture package";
  return archive;
}

}  // namespace

void UseServiceStandIn() {
  // Live until the test process exits (the stand-in also ends when its parent does).
  static TempDir dir;
  static const fs::path archive = MakeMainPackage(dir.path());
  static ServiceProcess service(ServiceOptions{.files = dir.path() / "files"});
  // The lambda runs once, after service exists. configured records whether setenv succeeded.
  static const bool configured = [] {
    const std::string component = R"({"size":)" + std::to_string(fs::file_size(archive)) +
                                  R"(,"type":1,"name":"Velmoro","url":")" + service.BaseUrl() +
                                  R"(/files/Velmoro.7z","md5":")" + Md5Hex(archive) + R"(","version":"1.0.0.1"})";
    // The route answers with code 0 and a data object holding the package version and the single
    // component built above.
    service.SetRoute("/v3/zozode_client_update", 200,
                     R"({"code":0,"data":{"version":"5.2.0.1","components":[)" + component + "]}}");
    return ::setenv("VELMORO_SERVICE_HOST", service.BaseUrl().c_str(), 1) == 0;
  }();
  (void)configured;
}

}  // namespace testing_support
