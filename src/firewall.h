// The Windows Firewall rule that lets the installer's own executable through.
#pragma once
#include <map>
#include <string>

bool EnsureFirewallRule(const std::map<std::wstring, std::wstring>& rules);
bool RemoveFirewallRule(const std::wstring& name);
