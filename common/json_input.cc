#include "common/json_input.h"

size_t JsonNestingDepth(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

nlohmann::json ParseJsonInput(std::string_view text, size_t max_depth) {
  if (const size_t depth = JsonNestingDepth(text); depth > max_depth) {
    throw nlohmann::json::parse_error::create(
        101, 0, "nesting depth " + std::to_string(depth) + " exceeds " + std::to_string(max_depth), nullptr);
  }
  return nlohmann::json::parse(text);
}
