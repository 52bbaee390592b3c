// What Debian's lnkinfo (liblnk-utils), a reader independent of ours, makes of a .lnk file.
#pragma once
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

inline std::string LnkInfo(const std::filesystem::path& file) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(("lnkinfo '" + file.string() + "' 2>&1").c_str(), "r"), ::pclose);
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// The value lnkinfo prints after "<label>:" (blanks trimmed); empty when absent.
inline std::string LnkField(const std::string& report, const std::string& label) {
  const auto at = report.find("\t" + label + "\t");
  if (at == std::string::npos) return {};
  const auto colon = report.find(':', at);
  const auto end = report.find('\n', colon);
  std::string v = report.substr(colon + 1, end - colon - 1);
  const auto first = v.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : v.substr(first);
}

}  // namespace testing_support
