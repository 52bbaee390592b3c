#include "platform/cmdline.h"

#include <limits>

namespace platform {

std::optional<uint64_t> ParseDecimalUint64(std::wstring_view t) {
  if (!t.empty() && t[0] == L'+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (wchar_t c : t) {
    if (c < L'0' || c > L'9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - L'0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<int32_t> ParseDecimalInt32(std::wstring_view t) {
  bool neg = false;
  if (!t.empty() && (t[0] == L'-' || t[0] == L'+')) {
    neg = t[0] == L'-';
    t.remove_prefix(1);
  }
  if (t.empty() || t[0] == L'+') return std::nullopt;
  auto mag = ParseDecimalUint64(t);
  if (!mag) return std::nullopt;
  const uint64_t limit = neg ? 2147483648ull : 2147483647ull;
  if (*mag > limit) return std::nullopt;
  return neg ? static_cast<int32_t>(-static_cast<int64_t>(*mag)) : static_cast<int32_t>(*mag);
}

void OptionParser::Add(const std::wstring& name, Type type) {
  if (options_.count(name)) return;
  options_.emplace(name, Option{type, std::nullopt});
  order_.push_back(name);
}

bool OptionParser::Parse(const std::vector<std::wstring>& argv) {
  errors_.clear();
  rest_.clear();
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::wstring& arg = argv[i];
    if (arg.size() < 3 || arg.compare(0, 2, L"--") != 0) {
      rest_.push_back(arg);
      continue;
    }
    std::wstring name;
    std::optional<std::wstring> value;
    const size_t eq = arg.find(L'=');
    if (eq == std::wstring::npos) {
      name = arg.substr(2);
    } else {
      name = arg.substr(2, eq - 2);
      value = arg.substr(eq + 1);
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      errors_.push_back(L"undefined option: --" + name);
      continue;
    }
    if (!value) {
      if (i + 1 >= argv.size()) {
        errors_.push_back(L"option needs value: --" + name);
        continue;
      }
      value = argv[++i];
    }
    Option& opt = it->second;
    switch (opt.type) {
      case Type::kInt32:
        if (auto v = ParseDecimalInt32(*value)) opt.value = *v;
        else errors_.push_back(L"option value is invalid: --" + name + L"=" + *value);
        break;
      case Type::kUint64:
        if (auto v = ParseDecimalUint64(*value)) opt.value = *v;
        else errors_.push_back(L"option value is invalid: --" + name + L"=" + *value);
        break;
      case Type::kText:
        opt.value = *value;
        break;
    }
  }
  return errors_.empty();
}

bool OptionParser::Exists(const std::wstring& name) const {
  auto it = options_.find(name);
  return it != options_.end() && it->second.value.has_value();
}

std::optional<int32_t> OptionParser::GetInt32(const std::wstring& name) const {
  auto it = options_.find(name);
  if (it == options_.end() || !it->second.value) return std::nullopt;
  if (auto* v = std::get_if<int32_t>(&*it->second.value)) return *v;
  return std::nullopt;
}

std::optional<uint64_t> OptionParser::GetUint64(const std::wstring& name) const {
  auto it = options_.find(name);
  if (it == options_.end() || !it->second.value) return std::nullopt;
  if (auto* v = std::get_if<uint64_t>(&*it->second.value)) return *v;
  return std::nullopt;
}

std::optional<std::wstring> OptionParser::GetText(const std::wstring& name) const {
  auto it = options_.find(name);
  if (it == options_.end() || !it->second.value) return std::nullopt;
  if (auto* v = std::get_if<std::wstring>(&*it->second.value)) return *v;
  return std::nullopt;
}

}  // namespace platform
