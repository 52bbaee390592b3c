// Response header lines a download server sends, as libcurl hands them over (no NUL,
// exactly their length): the file-information request's reader and a slice's reader,
// then a few body bytes the slice must take or refuse within its range.
#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "tessera/entry_handler.h"
#include "tessera/slice.h"
#include "tessera/slice_manager.h"
#include "tessera/tessera.h"

namespace {

struct Setup {
  Setup() {
    // On the C: drive of the run's machine (VELMORO_MACHINE_ROOT); the plan makes the folder.
    options.target_file_path = L"C:\\velmoro_fuzz\\header_" + std::to_wstring(getpid()) + L"\\f.bin";
    options.slice_policy = tessera::FIXED_NUM;
    options.slice_policy_value = 2;
    manager = std::make_unique<tessera::SliceManager>(&options, "");
    manager->file_size = 20;
    if (manager->make_slices(true) != tessera::SUCCESSED) std::abort();
    multi = curl_multi_init();
  }
  tessera::Options options;
  std::unique_ptr<tessera::SliceManager> manager;
  CURLM* multi = nullptr;
};

// A heap copy of exactly the line's bytes, so a read past it is caught.
size_t Feed(size_t (*callback)(char*, size_t, size_t, void*), std::string_view line, void* user) {
  std::unique_ptr<char[]> exact(new char[line.size() ? line.size() : 1]);
  std::memcpy(exact.get(), line.data(), line.size());
  return callback(exact.get(), 1, line.size(), user);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Header lines up to the first empty line; what follows is the body.
  std::vector<std::string_view> lines;
  std::string_view body;
  while (!input.empty()) {
    const size_t nl = input.find('\n');
    const std::string_view line = input.substr(0, nl == std::string_view::npos ? input.size() : nl + 1);
    input.remove_prefix(line.size());
    if (line == "\n" || line == "\r\n") {
      body = input;
      break;
    }
    lines.push_back(line);
  }

  tessera::FileInfo info;
  for (auto line : lines)
    if (Feed(tessera::__WriteHeaderCallback, line, &info) != line.size()) std::abort();
  if (info.file_size < -1) std::abort();

  // The second slice: bytes 10..19 of a 20-byte file, resumed after 2 bytes.
  tessera::Slice slice(2, 10, 19, 2, setup.manager.get());
  if (slice.start(setup.multi, 4, -1) != tessera::SUCCESSED) std::abort();
  for (auto line : lines)
    if (Feed(tessera::__SliceHeaderCallback, line, &slice) != line.size()) std::abort();
  if (!body.empty()) (void)Feed(tessera::__SliceWriteBodyCallback, body.substr(0, 64), &slice);
  const int64_t held = slice.capacity.load() + slice.cached.load();
  if (held < 0 || held > 10) std::abort();  // never more than its own range
  slice.stop(setup.multi);
  setup.manager->end_stream();
  return 0;
}
