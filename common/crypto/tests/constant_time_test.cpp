/*
 * Checks both constant_time_eq overloads for equal, differing, shorter, longer and empty input.
 * The tests cover the answers, not the timing.
 */
#include "common/crypto/crypto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brackmoor::common::crypto {
namespace {

TEST(ConstantTimeEq, NeedsEqualLengthAndBytes) {
  const std::vector<std::uint8_t> a = {1, 2, 3, 4};
  // A difference in the first and in the last byte shows that both ends are compared.
  const std::vector<std::uint8_t> first_differs = {9, 2, 3, 4};
  const std::vector<std::uint8_t> last_differs = {1, 2, 3, 9};
  const std::vector<std::uint8_t> shorter = {1, 2, 3};
  const std::vector<std::uint8_t> none;
  EXPECT_TRUE(constant_time_eq(a, a));
  EXPECT_FALSE(constant_time_eq(a, first_differs));
  EXPECT_FALSE(constant_time_eq(a, last_differs));
  EXPECT_FALSE(constant_time_eq(a, shorter));
  EXPECT_TRUE(constant_time_eq(none, none));
}

TEST(ConstantTimeEq, ComparesTextsByteForByte) {
  const std::string token = "Bearer " + std::string(64, 'a');
  struct Case {
    std::string other;
    bool equal;
  };
  // The token has 7 + 64 = 71 characters. The last case also has 7 + 31 + 1 + 32 = 71, so its zero
  // byte must be compared as data and not end the text.
  const Case cases[] = {
      {token, true},
      {"bearer " + std::string(64, 'a'), false},
      {token + " ", false},
      {token.substr(0, token.size() - 1), false},
      {std::string("Bearer ") + std::string(63, 'a') + "b", false},
      {std::string("Bearer ") + std::string(31, 'a') + '\0' + std::string(32, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(constant_time_eq(token, c.other), c.equal) << c.other;
  // Default views hold a null pointer and length 0.
  EXPECT_TRUE(constant_time_eq(std::string_view(), std::string_view()));
  EXPECT_FALSE(constant_time_eq(std::string_view(), std::string_view("a")));
}

}  // namespace
}  // namespace brackmoor::common::crypto
