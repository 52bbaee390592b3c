// The download index left by an interrupted download (".tesindex"): a resumed download
// takes its slices over, so a damaged or foreign index must be refused, never trusted.
// "@TMP@" and "@URL@" in an input stand for this run's temporary file and URL, so kept
// inputs can reach the checks behind the path and URL comparisons.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/files.h"
#include "platform/text.h"
#include "tessera/slice.h"
#include "tessera/slice_manager.h"
#include "tessera/tessera.h"

namespace {

constexpr int64_t kFileSize = 10;

struct Setup {
  Setup() {
    // On the C: drive of the run's machine (VELMORO_MACHINE_ROOT); the plan makes the folder.
    options.target_file_path = L"C:\\velmoro_fuzz\\index_" + std::to_wstring(getpid()) + L"\\f.zip";
    options.url = "http://example.test/f.zip";
    options.tmp_file_expired_time = -1;
    options.check_redirect_url = true;
    tessera::SliceManager plan(&options, "");
    plan.file_size = kFileSize;
    if (plan.make_slices(true) != tessera::SUCCESSED) std::abort();
    // As the index spells the temporary file: JSON-escaped, without the quotes.
    const std::string quoted = nlohmann::json(platform::WideToUtf8(options.target_file_path + L".tessera")).dump();
    tmp_text = quoted.substr(1, quoted.size() - 2);
  }
  tessera::Options options;
  std::string tmp_text;
};

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  ReplaceAll(bytes, "@TMP@", setup.tmp_text);
  ReplaceAll(bytes, "@URL@", setup.options.url);
  if (platform::files::WriteFile(setup.options.target_file_path + L".tesindex", bytes) != 0) std::abort();
  tessera::SliceManager manager(&setup.options, "");
  if (manager.load_index(kFileSize, "") != tessera::SUCCESSED) return 0;
  // Taken over: the slices cover the file exactly, in order, none holding more than its length.
  int64_t expect = 0;
  for (const auto& slice : manager.slices) {
    if (slice->begin != expect || slice->end < slice->begin || slice->capacity.load() < 0 ||
        slice->capacity.load() > slice->end - slice->begin + 1)
      std::abort();
    expect = slice->end + 1;
  }
  if (expect != kFileSize) std::abort();
  (void)manager.total_downloaded();
  return 0;
}
