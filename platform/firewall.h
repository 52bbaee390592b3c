// Windows Firewall rules, reached the way the COM interfaces INetFwPolicy2, INetFwRules and
// INetFwRule reach them: every call returns an HRESULT, strings may be null (an empty
// optional), objects are shared pointers released when the caller drops them.
//
// The rules live in "firewall.db" (SQLite) of the machine root, so every process of the
// machine sees the same set. A rule got from Rules::Item is live: its setters write through
// at once. A rule from CreateRule is detached until Rules::Add stores a copy. Rule names
// need not be unique; Item and Remove take the first rule of a name (lowest id).
//
// CreatePolicy and CreateRule fail with CO_E_NOTINITIALIZED on a thread without a COM
// apartment (see CoInitializeEx in platform/win.h). Any thread may call; the store waits
// for another process's lock. Tests make any operation fail with SetFaultForTesting.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::fw {

using HRESULT = long;
inline constexpr HRESULT kE_FAIL = static_cast<int32_t>(0x80004005u);
inline constexpr HRESULT kE_INVALIDARG = static_cast<int32_t>(0x80070057u);
inline constexpr HRESULT kFileNotFound = static_cast<int32_t>(0x80070002u);  // HRESULT_FROM_WIN32(2)
inline constexpr HRESULT kCO_E_NOTINITIALIZED = static_cast<int32_t>(0x800401F0u);

inline constexpr int32_t kActionBlock = 0;
inline constexpr int32_t kActionAllow = 1;
inline constexpr int32_t kProfilesAll = 0x7FFFFFFF;

enum class Op {
  kCreatePolicy,
  kGetRules,
  kItem,
  kAdd,
  kRemove,
  kCreateRule,
  kGetApplicationName,
  kPutApplicationName,
  kGetEnabled,
  kPutEnabled,
  kPutName,
  kPutAction,
  kPutProfiles,
  kCount,
};
// Makes the next `times` calls of `op` in this process (every call when negative) fail
// with `hr`; hr 0 makes it work again.
void SetFaultForTesting(Op op, HRESULT hr, int times = -1);
void ClearFaultsForTesting();

class Rule {
 public:
  HRESULT get_Name(std::optional<std::wstring>* out);
  HRESULT put_Name(const std::optional<std::wstring>& name);
  HRESULT get_ApplicationName(std::optional<std::wstring>* out);
  HRESULT put_ApplicationName(const std::optional<std::wstring>& path);
  HRESULT get_Action(int32_t* out);
  HRESULT put_Action(int32_t action);
  HRESULT get_Profiles(int32_t* out);
  HRESULT put_Profiles(int32_t profiles);
  HRESULT get_Enabled(bool* out);
  HRESULT put_Enabled(bool enabled);

 private:
  friend class Rules;
  friend HRESULT CreateRule(std::shared_ptr<Rule>* out);
  Rule() = default;
  HRESULT Load();
  HRESULT Store(const char* column, const std::optional<std::wstring>* text, const int64_t* number);

  int64_t id_ = 0;  // 0: detached
  // The defaults of a new rule object.
  std::optional<std::wstring> name_;
  std::optional<std::wstring> application_name_;
  int32_t action_ = kActionAllow;
  int32_t profiles_ = kProfilesAll;
  bool enabled_ = false;
};

class Rules {
 public:
  // kFileNotFound when no rule has the name.
  HRESULT Item(const std::wstring& name, std::shared_ptr<Rule>* out);
  // Stores a copy of a detached rule; E_INVALIDARG without a name.
  HRESULT Add(const std::shared_ptr<Rule>& rule);
  // S_OK also when no rule has the name.
  HRESULT Remove(const std::wstring& name);

 private:
  friend class Policy;
  Rules() = default;
};

class Policy {
 public:
  HRESULT get_Rules(std::shared_ptr<Rules>* out);

 private:
  friend HRESULT CreatePolicy(std::shared_ptr<Policy>* out);
  Policy() = default;
};

// CoCreateInstance of the policy ({E2B3C97F-6AE1-41AC-817A-F6F92166D7DD}) and of a rule
// ({2C5BC43E-3369-4C33-AB0C-BE9469677AF4}), in-process.
HRESULT CreatePolicy(std::shared_ptr<Policy>* out);
HRESULT CreateRule(std::shared_ptr<Rule>* out);

}  // namespace platform::fw
