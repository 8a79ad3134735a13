/*
 * Draws 4,096 UUIDs and checks the form of each, then looks at the whole batch for repeats and for
 * the spread of the variant digit.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/text/ids.h"

namespace brackmoor::common::text {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(UuidV4, ShapeVersionVariantAndUniqueness) {
  constexpr int kCount = 4096;
  std::set<std::string> seen;
  std::set<char> variants;
  for (int n = 0; n < kCount; ++n) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        ASSERT_EQ(id[i], '-') << id;
      } else {
        ASSERT_TRUE(is_lower_hex(id[i])) << id;
      }
    }
    // Place 14 follows the second hyphen and holds the high half of byte 6.
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  // The two variant bits are fixed; the two after them stay random.
  EXPECT_EQ(variants.size(), 4u);
}

}  // namespace
}  // namespace brackmoor::common::text
