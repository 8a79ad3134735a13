#include <cstddef>
#include <string_view>

#include <gtest/gtest.h>

#include "common/text/position.h"

namespace brackmoor::common::text {
namespace {

TEST(TextPosition, LineAndByteColumnOfAnOffset) {
  constexpr std::string_view kText = "ab\n\n\xC3\xA9z\r\nq";
  const struct {
    std::size_t offset;
    std::size_t line;
    std::size_t column;
  } cases[] = {
      {0, 1, 1},
      {2, 1, 3},   // the first line feed belongs to its line
      {3, 2, 1},   // an empty line
      {4, 3, 1},
      {6, 3, 3},   // columns count bytes, not characters
      {7, 3, 4},   // a carriage return is an ordinary byte
      {9, 4, 1},
      {10, 4, 2},  // the end of the text
      {99, 4, 2},  // past the end counts as the end
  };
  for (const auto& c : cases) {
    const TextPosition position = position_at(kText, c.offset);
    EXPECT_EQ(position.line, c.line) << "offset " << c.offset;
    EXPECT_EQ(position.column, c.column) << "offset " << c.offset;
  }
  EXPECT_EQ(position_at("", 0).line, 1u);
  EXPECT_EQ(position_at("", 0).column, 1u);
}

TEST(TextPosition, MessageNamesThePositionOnlyWhenOneWasReached) {
  EXPECT_EQ(with_position("expected value", 3, 14), "expected value at line 3 column 14");
  EXPECT_EQ(with_position("out of memory", 0, 0), "out of memory");
  EXPECT_EQ(with_position("", 1, 1), " at line 1 column 1");
}

}  // namespace
}  // namespace brackmoor::common::text
