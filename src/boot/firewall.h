// The Windows Firewall rule that lets the installer's own executable through while it runs.
// Both calls run on the main thread, each inside a COM initialisation of its own (a thread
// already in the single-threaded apartment is used as it is and left in it). Every
// failure is silent.
#pragma once
#include <string>

// Makes sure the rule `name` exists, points at `application` and is enabled: an existing
// rule is repointed and enabled in place; one that cannot be is replaced by a new one.
void EnsureFirewallRule(const std::wstring& name, const std::wstring& application);
// Removes the rule `name`, but only one this process ensured: an installer that never got
// as far as ensuring leaves the rule of the one that did alone.
void RemoveFirewallRule(const std::wstring& name);
