// Product registry helpers: text values are REG_SZ, integers REG_QWORD; writes create
// missing keys with their parents.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry.h"

using platform::reg::Hive;

bool WriteRegistryString(Hive hive, std::wstring_view key, std::wstring_view name, std::wstring_view value);
bool WriteRegistryQword(Hive hive, std::wstring_view key, std::wstring_view name, uint64_t value);
