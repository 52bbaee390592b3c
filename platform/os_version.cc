#include "platform/os_version.h"

#include <string>

#include "platform/machine.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr wchar_t kCurrentVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

std::optional<uint32_t> ReadDword(reg::Registry& r, const wchar_t* name) {
  reg::Value v;
  if (r.QueryValue(reg::Hive::kLocalMachine, kCurrentVersionKey, name, &v) != reg::kSuccess) return std::nullopt;
  if (v.type != reg::kRegDword || v.data.size() != 4) return std::nullopt;
  return v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
}

std::optional<uint32_t> ReadDecimalText(reg::Registry& r, const wchar_t* name) {
  reg::Value v;
  if (r.QueryValue(reg::Hive::kLocalMachine, kCurrentVersionKey, name, &v) != reg::kSuccess) return std::nullopt;
  if (v.type != reg::kRegSz) return std::nullopt;
  const std::wstring text = Utf16LeToWide(v.data.data(), v.data.size());
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint32_t n = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - L'0');
  }
  return n;
}

}  // namespace

std::optional<NtVersionNumbers> RtlGetNtVersionNumbers() {
  auto& r = Machine::Current().registry();
  const auto major = ReadDword(r, L"CurrentMajorVersionNumber");
  const auto minor = ReadDword(r, L"CurrentMinorVersionNumber");
  const auto build = ReadDecimalText(r, L"CurrentBuildNumber");
  if (!major || !minor || !build) return std::nullopt;
  return NtVersionNumbers{*major, *minor, 0xF0000000u | (*build & 0xFFFF)};
}

}  // namespace platform
