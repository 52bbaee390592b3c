#include "platform/wmi.h"
#include "platform/wmi_host.h"

#include <fstream>
#include <mutex>
#include <cwctype>
#include <regex>

#include "platform/text.h"
#include "platform/win.h"

namespace platform::wmi {

namespace {

// Host files larger than this are not what the kernel writes there; read no further.
constexpr size_t kMaxFileBytes = 1 << 20;

std::mutex g_mutex;
std::optional<HostFiles> g_files;

HostFiles Files() {
  std::lock_guard lock(g_mutex);
  return g_files.value_or(HostFiles{});
}

std::optional<std::string> ReadSmall(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxFileBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string Trim(std::string s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

std::vector<Object> Processors() {
  const auto text = ReadSmall(Files().cpuinfo);
  if (!text) return {};
  Object cpu;
  int64_t logical = 0;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    start = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, colon));
    if (key == "processor") ++logical;
    if (key == "model name" && !cpu.count(L"Name")) cpu[L"Name"] = Utf8ToWide(Trim(line.substr(colon + 1)));
  }
  cpu[L"NumberOfLogicalProcessors"] = logical;
  return {cpu};
}

std::vector<Object> BaseBoards() {
  const auto text = ReadSmall(Files().board_name);
  if (!text) return {};
  return {Object{{L"Product", Utf8ToWide(Trim(*text))}}};
}

}  // namespace

void SetHostFilesForTesting(std::optional<HostFiles> files) {
  std::lock_guard lock(g_mutex);
  g_files = std::move(files);
}

long ExecQuery(const std::wstring& wql, std::vector<Object>* out) {
  out->clear();
  if (CurrentComApartment() == ComApartment::kNone) return kErrorNotInitialized;
  static const std::wregex form(LR"(\s*SELECT\s+\*\s+FROM\s+(\w+)\s*)", std::regex::icase);
  std::wsmatch m;
  if (wql.size() > 1024 || !std::regex_match(wql, m, form)) return kErrorInvalidQuery;
  std::wstring cls = m[1].str();
  for (wchar_t& c : cls) c = static_cast<wchar_t>(std::towlower(c));
  if (cls == L"win32_processor") *out = Processors();
  if (cls == L"win32_baseboard") *out = BaseBoards();
  return 0;
}

}  // namespace platform::wmi
