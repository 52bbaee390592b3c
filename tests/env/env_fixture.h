// Shared set-up of the environment-detection tests: a fresh machine with the product's
// paths, registry shortcuts and small executables written as shell scripts.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/product_paths.h"
#include "common/registry_util.h"
#include "tests/support/isolated_machine.h"

namespace env_testing {

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override { ProductPaths::GetInstance().Init(L"Velmoro"); }

  std::wstring EnvKey() const { return ProductPaths::GetInstance().GetEnvKey(); }
  std::wstring GraphicKey(const std::wstring& sub) const { return EnvKey() + L"\\GraphicInfo\\" + sub; }
  std::wstring DurationKey() const { return ProductPaths::GetInstance().GetRegistryKey(0) + L"\\Duration"; }

  // An executable shell script at a host path.
  static void WriteScript(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  testing_support::IsolatedMachine machine_;
};

}  // namespace env_testing
