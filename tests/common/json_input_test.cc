// The outside-JSON reader: nesting depth counted without recursion, and every integer
// checked against its field's range whatever form the number takes.
#include "common/json_input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using nlohmann::json;

// Depth is the deepest count of open brackets, skipping string contents including escaped quotes.
// That is why "\"[[[" stays a single string and "\\[" counts 0. The 100000-level case needs a
// counter rather than recursion. "]]]]][" counting 1 shows stray closers never push the count
// below zero.
TEST(JsonInput, NestingDepthIgnoresBracketsInStrings) {
  const std::pair<std::string, size_t> cases[] = {
      {"5", 0},
      {"[]", 1},
      {R"({"a":[{"b":[]}]})", 4},
      {R"(["[[[[", "\"[[["])", 1},
      {R"("\\[")", 0},
      {std::string(100000, '[') + std::string(100000, ']'), 100000},
      {"]]]]][", 1},
  };
  for (const auto& [text, depth] : cases) EXPECT_EQ(JsonNestingDepth(text), depth) << text.substr(0, 40);
}

TEST(JsonInput, ParseRefusesTextDeeperThanTheBound) {
  // Exactly kMaxJsonDepth levels parse, and one more level throws parse_error.
  EXPECT_NO_THROW(ParseJsonInput(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')));
  EXPECT_THROW(ParseJsonInput(std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']')),
               json::parse_error);
  EXPECT_THROW(ParseJsonInput("{\"a\":1"), json::parse_error);
  // The second argument replaces the bound. The object plus array is depth 2 and passes, while the
  // nested array inside the object is depth 3 and throws.
  EXPECT_EQ(ParseJsonInput(R"({"a":[1,2]})", 2)["a"][1], 2);
  EXPECT_THROW(ParseJsonInput(R"({"a":[[1]]})", 2), json::parse_error);
}

// Fractions are cut toward zero before the range check. So 2147483647.9 fits int32, -0.5 becomes 0
// and fits uint64, and -1.5 does not. 2^63 as 9223372036854775808.0 fits uint64 but not int64.
// Strings, booleans and null fail for every type, and so does ±1e300.
TEST(JsonInput, IntegersMustFitTheirField) {
  struct Case {
    const char* text;
    bool fits_int32, fits_uint64, fits_int64;
  } cases[] = {
      {"0", true, true, true},
      {"2147483647", true, true, true},
      {"2147483648", false, true, true},
      {"-2147483648", true, false, true},
      {"-2147483649", false, false, true},
      {"4294967298", false, true, true},
      {"18446744073709551615", false, true, false},
      {"-9223372036854775808", false, false, true},
      {"9223372036854775807", false, true, true},
      {"1.9", true, true, true},
      {"-0.5", true, true, true},
      {"-1.5", true, false, true},
      {"2147483647.9", true, true, true},
      {"2147483648.0", false, true, true},
      {"1e300", false, false, false},
      {"-1e300", false, false, false},
      {"9223372036854775808.0", false, true, false},
      {"18446744073709551616.0", false, false, false},
      {"\"1\"", false, false, false},
      {"true", false, false, false},
      {"null", false, false, false},
  };
  for (const auto& c : cases) {
    const json v = json::parse(c.text);
    if (c.fits_int32) {
      EXPECT_NO_THROW(JsonInteger<int32_t>(v, "x")) << c.text;
    } else {
      EXPECT_THROW(JsonInteger<int32_t>(v, "x"), json::type_error) << c.text;
    }
    if (c.fits_uint64) {
      EXPECT_NO_THROW(JsonInteger<uint64_t>(v, "x")) << c.text;
    } else {
      EXPECT_THROW(JsonInteger<uint64_t>(v, "x"), json::type_error) << c.text;
    }
    if (c.fits_int64) {
      EXPECT_NO_THROW(JsonInteger<int64_t>(v, "x")) << c.text;
    } else {
      EXPECT_THROW(JsonInteger<int64_t>(v, "x"), json::type_error) << c.text;
    }
  }
  // -7.9 cuts toward zero to -7, not down to -8.
  EXPECT_EQ(JsonInteger<int32_t>(json::parse("-7.9"), "x"), -7);
  EXPECT_EQ(JsonInteger<uint64_t>(json::parse("18446744073709551615"), "x"), UINT64_MAX);
  EXPECT_EQ(JsonInteger<int64_t>(json::parse("-9223372036854775808"), "x"), INT64_MIN);
  EXPECT_EQ(JsonInteger<uint64_t>(json::parse("9223372036854775808.0"), "x"), uint64_t{1} << 63);
}

}  // namespace
