// Entry names of a component archive, as a hostile server could set them: a real 7z
// archive made once by the 7z tool (three links with fixed targets, a file, a folder),
// its entries renamed from the input, extracted through 7-Zip's library. Whatever the
// names, no link left in the folder may lead out of it, and no name Windows refuses may
// be created. Input: one UTF-8 name per line, for the entries in the order below;
// missing lines keep the tool's names.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/archive.h"
#include "platform/machine.h"
#include "platform/nofollow_fs.h"
#include "platform/text.h"
#include "platform/win.h"
#include "tests/support/seven_zip_names.h"
#include "platform/host_path.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kLibrary[] = L"C:\\fuzz\\7za.dll";
constexpr wchar_t kArchive[] = L"C:\\fuzz\\names.7z";
constexpr wchar_t kOut[] = L"C:\\fuzz\\out\\target";
// The template's entries: name in the tool's archive, and a link's target.
struct Placeholder {
  const char* name;
  const char* link;  // null for the file and the folder
};
constexpr Placeholder kEntries[] = {
    {"l1_up", ".."}, {"l2_through", "a/b/.."}, {"l3_back", "../c/.."}, {"plain_file", nullptr},
    {"plain_dir", nullptr},
};

std::u16string Units(const std::string& utf8) {
  std::u16string out;
  for (wchar_t c : platform::Utf8ToWide(utf8)) {
    const uint32_t cp = static_cast<uint32_t>(c);
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

struct Setup {
  std::unique_ptr<platform::archive::SevenZipLibrary> library;
  std::string archive;
  fs::path out;
};

Setup& Prepare() {
  static Setup setup = [] {
    Setup s;
    auto& machine = platform::Machine::Current();
    const auto resource = platform::FindResourceData(L"CUSTOM", 103);
    if (resource.empty()) std::abort();
    const fs::path library = platform::ToHostPathForWrite(machine, kLibrary);
    fs::create_directories(library.parent_path());
    std::ofstream(library, std::ios::binary).write(reinterpret_cast<const char*>(resource.data()),
                                                   static_cast<std::streamsize>(resource.size()));
    const fs::path src = library.parent_path() / "template";
    fs::remove_all(src);
    fs::create_directories(src / "plain_dir");
    std::ofstream(src / "plain_file") << "data";
    for (const auto& e : kEntries) {
      if (e.link) fs::create_symlink(e.link, src / e.name);
    }
    const fs::path archive = platform::ToHostPathForWrite(machine, kArchive);
    fs::remove(archive);
    const std::string command = "cd '" + src.string() + "' && 7z a -mhc=off -snl '" + archive.string() +
                                "' plain_dir plain_file l1_up l2_through l3_back >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) std::abort();
    std::ifstream in(archive, std::ios::binary);
    s.archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    s.library = std::make_unique<platform::archive::SevenZipLibrary>(kLibrary, resource);
    s.out = platform::ToHostPathForWrite(machine, kOut);
    return s;
  }();
  return setup;
}

bool Under(const fs::path& path, const fs::path& folder) {
  const std::string p = path.string();
  const std::string f = folder.string();
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& s = Prepare();
  std::map<std::u16string, std::u16string> renames;
  std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
  std::string line;
  for (const auto& e : kEntries) {
    if (!std::getline(lines, line)) break;
    renames[Units(e.name)] = Units(line);
  }
  const auto archive = renames.empty() ? std::optional(s.archive) : testing_support::RenameSevenZipEntries(s.archive, renames);
  if (!archive) std::abort();  // the template's names are always found
  std::ofstream(platform::ToHostPathForWrite(platform::Machine::Current(), kArchive), std::ios::binary | std::ios::trunc)
      << *archive;

  std::error_code ec;
  fs::remove_all(s.out.parent_path(), ec);
  try {
    s.library->Extract(kArchive, kOut);
  } catch (const platform::archive::ArchiveError&) {
  }
  if (!fs::exists(s.out, ec)) return 0;
  const fs::path root = fs::canonical(s.out);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!platform::nofollow::IsValidWindowsFileName(it->path().filename().string())) std::abort();
    if (!it->is_symlink(ec)) continue;
    // Followed by the kernel: a loop or a missing end is no escape.
    std::error_code resolve_ec;
    const fs::path resolved = fs::canonical(it->path(), resolve_ec);
    if (!resolve_ec && !Under(resolved, root)) std::abort();
    const fs::path weak = fs::weakly_canonical(it->path(), resolve_ec);
    if (!resolve_ec && !Under(weak, root)) std::abort();
  }
  return 0;
}
