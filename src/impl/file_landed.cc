#include "src/impl/file_landed.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/logger.h"
#include "common/text_encoding.h"
#include "platform/machine.h"
#include "src/global_config.h"
#include "src/impl/install_error.h"

namespace {

bool Exists(const std::wstring& path) {
  const auto host = platform::Machine::Current().ToHostPath(path);
  std::error_code ec;
  return !host.empty() && std::filesystem::exists(host, ec);
}

// The first path that does not exist, or nullptr.
const std::wstring* FirstMissing(const std::vector<std::wstring>& paths) {
  for (const auto& p : paths)
    if (!Exists(p)) return &p;
  return nullptr;
}

}  // namespace

bool WaitForFileLanded(const std::vector<std::wstring>& paths, const std::function<void(int)>& sleep) {
  for (int i = 0; i < 5; ++i) {
    if (!FirstMissing(paths)) return true;
    if (sleep) {
      sleep(1000);
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  const std::wstring* missing = FirstMissing(paths);
  if (!missing) return true;
  const size_t cut = missing->find_last_of(L"\\/");
  const std::wstring name = cut == std::wstring::npos ? *missing : missing->substr(cut + 1);
  {
    std::lock_guard lock(ErrorFieldsMutex());
    auto* g = GlobalConfig::GetInstance();
    g->error_code = kFileNotLanded;
    g->error_message = WideToUtf8(name);
  }
  LOG_WRITE("file not found, {}", WideToUtf8(*missing));
  return false;
}
