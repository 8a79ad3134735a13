#include <string>

#include <gtest/gtest.h>

#include "common/text/hex.h"

namespace brackmoor::common::text {
namespace {

TEST(HexValue, DigitsOfEitherCaseAndNothingElse) {
  const std::string lower = "0123456789abcdef";
  const std::string upper = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(hex_value(lower[i]), i) << lower[i];
    EXPECT_EQ(hex_value(upper[i]), i) << upper[i];
  }
  // The bytes just outside each range, and a few far from them.
  for (const char c : {'/', ':', '@', 'G', '`', 'g', ' ', 'x', '\0', '\x80', '\xFF'}) {
    EXPECT_EQ(hex_value(c), -1) << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace brackmoor::common::text
