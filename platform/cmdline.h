// A typed long-option parser over a wide argument vector: "--name=value" or
// "--name value". Names match exactly (never by prefix); a later occurrence that
// converts replaces an earlier one; integers convert only when the whole text is a
// decimal number in range. Problems are recorded in errors() and never thrown.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

class OptionParser {
 public:
  enum class Type { kInt32, kUint64, kText };
  using Value = std::variant<int32_t, uint64_t, std::wstring>;

  // Registers an option; a name already registered is not added again.
  void Add(const std::wstring& name, Type type);
  // argv[0] is the program path and is skipped. Returns true when no problem was seen.
  bool Parse(const std::vector<std::wstring>& argv);

  // True when the option was given with a value that converted.
  bool Exists(const std::wstring& name) const;
  std::optional<int32_t> GetInt32(const std::wstring& name) const;
  std::optional<uint64_t> GetUint64(const std::wstring& name) const;
  std::optional<std::wstring> GetText(const std::wstring& name) const;

  const std::vector<std::wstring>& errors() const { return errors_; }
  const std::vector<std::wstring>& rest() const { return rest_; }

 private:
  struct Option {
    Type type;
    std::optional<Value> value;
  };
  std::map<std::wstring, Option> options_;
  std::vector<std::wstring> order_;
  std::vector<std::wstring> errors_;
  std::vector<std::wstring> rest_;
};

// Whole-text decimal conversions shared with other strict readers.
std::optional<int32_t> ParseDecimalInt32(std::wstring_view text);
std::optional<uint64_t> ParseDecimalUint64(std::wstring_view text);

}  // namespace platform
