#include "src/boot/firewall.h"

#include <memory>
#include <mutex>
#include <set>

#include "platform/firewall.h"
#include "platform/win.h"

namespace {

using platform::fw::HRESULT;

std::mutex g_ensured_mutex;
std::set<std::wstring> g_ensured;

bool Failed(HRESULT hr) { return hr < 0; }

// Pairs CoInitializeEx with CoUninitialize; a thread that already lives in the other
// apartment goes on in it and is not uninitialised.
class ComScope {
 public:
  ComScope() : hr_(platform::CoInitializeEx(nullptr, platform::kCoinitMultithreaded)) {}
  ~ComScope() {
    if (!Failed(hr_)) platform::CoUninitialize();
  }
  bool usable() const { return !Failed(hr_) || hr_ == platform::kRPC_E_CHANGED_MODE; }

 private:
  HRESULT hr_;
};

std::shared_ptr<platform::fw::Rules> GetFirewallRules() {
  std::shared_ptr<platform::fw::Policy> policy;
  if (Failed(platform::fw::CreatePolicy(&policy))) return nullptr;
  std::shared_ptr<platform::fw::Rules> rules;
  if (Failed(policy->get_Rules(&rules))) return nullptr;
  return rules;
}

std::shared_ptr<platform::fw::Rule> FindFirewallRule(platform::fw::Rules& rules, const std::wstring& name) {
  std::shared_ptr<platform::fw::Rule> rule;
  if (Failed(rules.Item(name, &rule))) return nullptr;
  return rule;
}

bool CheckFirewallRuleApp(platform::fw::Rule& rule, const std::wstring& application) {
  std::optional<std::wstring> current;
  if (Failed(rule.get_ApplicationName(&current))) return false;
  // A rule without an application name allows every program: it is given ours.
  if (!current || *current != application) {
    if (Failed(rule.put_ApplicationName(application))) return false;
  }
  bool enabled = false;
  if (Failed(rule.get_Enabled(&enabled))) return false;
  if (!enabled && Failed(rule.put_Enabled(true))) return false;
  return true;
}

void AddFirewallRule(platform::fw::Rules& rules, const std::wstring& name, const std::wstring& application) {
  std::shared_ptr<platform::fw::Rule> rule;
  if (Failed(platform::fw::CreateRule(&rule))) return;
  rule->put_Name(name);
  rule->put_ApplicationName(application);
  rule->put_Action(platform::fw::kActionAllow);
  rule->put_Profiles(platform::fw::kProfilesAll);
  rule->put_Enabled(true);
  rules.Add(rule);
}

void DeleteFirewallRule(platform::fw::Rules& rules, const std::wstring& name) { rules.Remove(name); }

}  // namespace

void EnsureFirewallRule(const std::wstring& name, const std::wstring& application) {
  {
    std::lock_guard lock(g_ensured_mutex);
    g_ensured.insert(name);
  }
  ComScope com;
  if (!com.usable()) return;
  auto rules = GetFirewallRules();
  if (!rules) return;
  if (auto rule = FindFirewallRule(*rules, name)) {
    if (CheckFirewallRuleApp(*rule, application)) return;
    rule.reset();
    DeleteFirewallRule(*rules, name);
  }
  AddFirewallRule(*rules, name, application);
}

void RemoveFirewallRule(const std::wstring& name) {
  {
    std::lock_guard lock(g_ensured_mutex);
    if (g_ensured.erase(name) == 0) return;
  }
  ComScope com;
  if (!com.usable()) return;
  auto rules = GetFirewallRules();
  if (!rules) return;
  if (FindFirewallRule(*rules, name)) rules->Remove(name);
}
