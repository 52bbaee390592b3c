// Where the product lives: its registry keys and folders.
#pragma once
#include <string>

class ProductPaths {
 public:
  static ProductPaths& GetInstance();
  void Init(const std::wstring& name);

  // Component type 0 is the product key itself.
  std::wstring GetRegistryKey(int component_type) const;
  std::wstring GetEnvKey() const;

  std::wstring product_key;
  std::wstring product_name;
  std::wstring engine_key;
  std::wstring program_files_dir;
  std::wstring app_data_dir;
};

enum TempDirKind { kTempDirProduct = 0, kTempDirTips = 1, kTempDirInstallResources = 2 };

// The product's temporary folder plus the kind's sub-folder, created when missing.
std::wstring GetProductTempDir(int kind);
