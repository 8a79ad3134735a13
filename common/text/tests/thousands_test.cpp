/*
 * Checks the two conversions between a uint64_t and decimal text: grouping for display, and strict
 * parsing. They are not inverses, because the parser takes digits alone and so refuses the commas
 * that grouping puts in.
 */
#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "common/text/text.h"

namespace brackmoor::common::text {
namespace {

TEST(GroupThousands, CommaEveryThreeDigits) {
  const struct {
    std::uint64_t value;
    const char* expected;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1'000, "1,000"},
      {10'000, "10,000"},
      {100'000, "100,000"},
      {1'234'567, "1,234,567"},
      {18'446'744'073'709'551'615u, "18,446,744,073,709,551,615"},
  };
  for (const auto& c : cases) EXPECT_EQ(group_thousands(c.value), c.expected);
}

TEST(ParseU64, DecimalDigitsOnlyWithinRange) {
  const struct {
    std::string_view digits;
    // Leading zeros are accepted, so "007" reads as 7. Any other character voids the whole text
    // instead of ending the number early: "1e3" gives nullopt, not 1.
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"1234567", 1'234'567},
      {"18446744073709551615", 18'446'744'073'709'551'615u},
      {"18446744073709551616", std::nullopt},  // one past the largest
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.digits), c.value) << c.digits;
}

}  // namespace
}  // namespace brackmoor::common::text
