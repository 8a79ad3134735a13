#include <cstdint>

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

}  // namespace
}  // namespace brackmoor::common::text
