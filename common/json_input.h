// JSON that comes from outside the process (a peer's packet, a server's answer, a file,
// the configuration block): parsing with a nesting bound and one checked reader for its
// integers. Stateless; any thread. Failures throw the JSON library's own exceptions, so
// callers that already refuse malformed JSON refuse these inputs the same way.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

// Deeper than any document the installer reads, far shallower than what the library's
// recursive copy and dump can survive.
inline constexpr size_t kMaxJsonDepth = 128;

// The nesting depth of arrays and objects in `text` (0 for a scalar), scanned without
// recursion; strings are skipped, escapes included. Malformed text gets a best-effort
// figure: the parser refuses it anyway.
size_t JsonNestingDepth(std::string_view text);

// json::parse, except that text nested deeper than `max_depth` throws json::parse_error
// before any value is built.
nlohmann::json ParseJsonInput(std::string_view text, size_t max_depth = kMaxJsonDepth);

// The integer held by `value` as T. Integers must fit T; floating values are truncated
// toward zero and must fit too (a conversion out of range would be undefined). Anything
// else, or a value out of range, throws json::type_error 302 naming `key`.
template <typename T>
T JsonInteger(const nlohmann::json& value, std::string_view key) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  auto fail = [&](const char* what) {
    throw nlohmann::json::type_error::create(302, "\"" + std::string(key) + "\" " + what, &value);
  };
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (!std::in_range<T>(u)) fail("is out of range");
    return static_cast<T>(u);
  }
  if (value.is_number_integer()) {
    const int64_t s = value.get<int64_t>();
    if (!std::in_range<T>(s)) fail("is out of range");
    return static_cast<T>(s);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Both bounds are powers of two (or 0), so they are exact as doubles; NaN fails both.
    const double low = static_cast<double>(std::numeric_limits<T>::min());
    const double high = std::ldexp(1.0, std::numeric_limits<T>::digits);  // exclusive
    if (!(d >= low && d < high)) fail("is out of range");
    return static_cast<T>(d);
  }
  fail("must be a number");
  return T{};  // not reached
}
