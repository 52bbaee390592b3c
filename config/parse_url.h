// Splits a product URL ("velmoro://app/x?rid=7&a=1") into the text before its last "?"
// and its key=value pairs. Takes any text; linear in its length, no recursion.
#pragma once
#include <string>
#include <string_view>
#include <unordered_map>

struct ParsedUrl {
  // Before the last "?" of the first line that has one after its first character;
  // empty when there is none.
  std::string base;
  // Every run of characters other than "?" and "&" that holds an "=" with text on both
  // sides, split at its last such "="; a later key replaces an earlier one.
  std::unordered_map<std::string, std::string> query;
};

ParsedUrl ParseUrl(std::string_view url);
