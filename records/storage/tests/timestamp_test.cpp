/*
 * Checks the shape of the current-time text and that it names the right moment, by parsing it back
 * and comparing it with clock readings taken just before and after. A fixed whole second covers
 * the zero fraction, which the live clock would seldom show.
 */
#include "records/storage/timestamp.h"

#include "common/text/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

namespace brackmoor::records {
namespace {

TEST(NowTimestampText, AlwaysHasThreeFractionDigitsAndZ) {
  const std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  // Repeated because a formatter that dropped trailing zeros would fail only at some milliseconds,
  // such as .120.
  for (int i = 0; i < 50; ++i) {
    const std::int64_t before = common::text::now_unix_ms();
    const std::string text = now_timestamp_text();
    const std::int64_t after = common::text::now_unix_ms();
    ASSERT_TRUE(std::regex_match(text, shape)) << text;
    const auto parsed = common::text::parse_rfc3339_ms(text);
    ASSERT_TRUE(parsed) << text;
    // The bounds include equality, as all three readings may fall in the same millisecond.
    EXPECT_GE(*parsed, before);
    EXPECT_LE(*parsed, after);
  }
  // A whole second keeps its zeros.
  EXPECT_EQ(common::text::format_rfc3339_ms(1741064767000), "2025-03-04T05:06:07.000Z");
}

}  // namespace
}  // namespace brackmoor::records
