#include "common/product_paths.h"

#include <filesystem>
#include <system_error>

#include "platform/machine.h"

ProductPaths& ProductPaths::GetInstance() {
  static ProductPaths paths;
  return paths;
}

void ProductPaths::Init(const std::wstring& name) {
  auto& m = platform::Machine::Current();
  product_name = name;
  product_key = L"SOFTWARE\\Obrisk\\" + name;
  engine_key = L"SOFTWARE\\VelmoroBox";
  program_files_dir = m.KnownFolderPath(platform::KnownFolder::kProgramFiles) + L"\\Obrisk\\" + name;
  app_data_dir = m.KnownFolderPath(platform::KnownFolder::kRoamingAppData) + L"\\Obrisk\\" + name;
}

std::wstring ProductPaths::GetRegistryKey(int component_type) const {
  if (component_type == 0) return product_key;
  return product_key;  // other component keys arrive with the full product-path table
}

std::wstring ProductPaths::GetEnvKey() const { return product_key + L"\\Env"; }

std::wstring GetProductTempDir(int kind) {
  static const wchar_t* kNames[] = {L"", L"resources\\tips", L"install-resources", L"mode-maps",
                                    L"cache", L"boot-animation", L"caton"};
  auto& m = platform::Machine::Current();
  std::wstring dir = m.TempPath() + L"Obrisk\\Velmoro\\";
  if (kind > 0 && kind < 7) dir += kNames[kind];
  std::error_code ec;
  std::filesystem::create_directories(m.ToHostPath(dir), ec);
  return dir;
}
