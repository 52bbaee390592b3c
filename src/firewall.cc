#include "src/firewall.h"

// No firewall on this machine to configure yet; the calls succeed without effect.
bool EnsureFirewallRule(const std::map<std::wstring, std::wstring>&) { return true; }
bool RemoveFirewallRule(const std::wstring&) { return true; }
