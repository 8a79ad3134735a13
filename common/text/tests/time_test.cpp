/*
 * Checks the conversion between Unix milliseconds and RFC 3339 text in both directions. One table
 * of instants with four-digit years feeds the formatter and the parser alike, while separate
 * tables hold what concerns one direction: signed years for the formatter, offsets, short
 * fractions and refused shapes for the parser. A sweep then takes instants across the whole
 * four-digit range there and back, and the last test ties the current-time functions to the system
 * clock.
 */
#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "common/text/time.h"

namespace brackmoor::common::text {
namespace {

struct Instant {
  std::int64_t unix_ms;
  const char* text;
};

// Every row must hold in both directions, so a text here has to be exactly what the formatter
// writes: UTC, "Z" and three fraction digits. Instants before 1970 need division that rounds down:
// -1 belongs to day -1, at 23:59:59.999, whereas division toward zero would put it on day 0.
const Instant kInstants[] = {
    {0, "1970-01-01T00:00:00.000Z"},
    {-1, "1969-12-31T23:59:59.999Z"},
    {-2'208'988'799'995, "1900-01-01T00:00:00.005Z"},
    {1'709'164'800'000, "2024-02-29T00:00:00.000Z"},
    {1'709'251'199'999, "2024-02-29T23:59:59.999Z"},
    {1'797'451'000'123, "2026-12-16T19:56:40.123Z"},
    {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
    {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
};

TEST(Rfc3339, FormatsUtcWithMilliseconds) {
  for (const Instant& i : kInstants) EXPECT_EQ(format_rfc3339_ms(i.unix_ms), i.text) << i.unix_ms;
}

// One millisecond outside either end of the four-digit years, the year gains a sign. These rows
// stay out of `kInstants` because the parser refuses signed years. The two int64_t limits show
// that formatting covers the whole input range.
TEST(Rfc3339, FormatsYearsBeyondFourDigitsWithASign) {
  const Instant cases[] = {
      {253'402'300'800'000, "+10000-01-01T00:00:00.000Z"},
      {-62'167'219'200'001, "-0001-12-31T23:59:59.999Z"},
      {std::numeric_limits<std::int64_t>::max(), "+292278994-08-17T07:12:55.807Z"},
      {std::numeric_limits<std::int64_t>::min(), "-292275055-05-16T16:47:04.192Z"},
  };
  for (const Instant& i : cases) EXPECT_EQ(format_rfc3339_ms(i.unix_ms), i.text) << i.unix_ms;
}

TEST(Rfc3339, ParsesWhatItFormats) {
  for (const Instant& i : kInstants) EXPECT_EQ(parse_rfc3339_ms(i.text), i.unix_ms) << i.text;
}

TEST(Rfc3339, ParsesOffsetsFractionsAndLowerCase) {
  // The offset is subtracted to reach UTC: 01:00:00.5+01:00 is 00:00:00.5Z, hence
  // 1'709'164'800'000 + 500. Fraction digits after the third are dropped before the sum, so
  // 23:59:59.9999999 in 1969 is -1000 + 999 = -1; rounding would give 0.
  const Instant cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {0, "1970-01-01t00:00:00z"},
      {0, "1970-01-01T01:00:00+01:00"},
      {0, "1969-12-31T19:00:00-05:00"},
      {0, "1970-01-01T00:00:00-00:00"},
      {0, "1970-01-01T05:45:00+05:45"},
      {100, "1970-01-01T00:00:00.1Z"},
      {120, "1970-01-01T00:00:00.12Z"},
      {123, "1970-01-01T00:00:00.123456789Z"},
      {-1, "1969-12-31T23:59:59.9999999Z"},  // truncated, not rounded
      {-1000, "1969-12-31T23:59:59.000000000Z"},
      {1'709'164'800'500, "2024-02-29T01:00:00.5+01:00"},
      {1'483'228'800'000, "2016-12-31T23:59:60Z"},  // a leap second reads as the next second
  };
  for (const Instant& i : cases) EXPECT_EQ(parse_rfc3339_ms(i.text), i.unix_ms) << i.text;
}

TEST(Rfc3339, RefusesInvalidDatesAndOtherShapes) {
  // Several rows sit one step past something the parser accepts: ten fraction digits against nine,
  // second 61 against the leap second 60.
  const char* cases[] = {
      "",
      "2023-02-29T00:00:00Z",  // not a leap year
      "2100-02-29T00:00:00Z",  // century, not a leap year
      "2024-02-30T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-10T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T23:60:00Z",
      "2024-01-01T23:59:61Z",
      "2024-01-01 00:00:00Z",
      "2024-01-01T00:00:00",
      "2024-01-01T00:00Z",
      "2024-01-01",
      "2024-01-01T00:00:00.Z",
      "2024-01-01T00:00:00.1234567890Z",
      "2024-01-01T00:00:00,5Z",
      "2024-01-01T00:00:00+0100",
      "2024-01-01T00:00:00+01",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00+01:60",
      "2024-01-01T00:00:00Zjunk",
      " 2024-01-01T00:00:00Z",
      "2024-1-01T00:00:00Z",
      "24-01-01T00:00:00Z",
      "+2024-01-01T00:00:00Z",
      "+10000-01-01T00:00:00.000Z",
      "2024-01-01T00:00:00UTC",
  };
  for (const char* text : cases) EXPECT_EQ(parse_rfc3339_ms(text), std::nullopt) << text;
}

TEST(Rfc3339, RoundTripsAcrossTheFourDigitYears) {
  // Steps of a prime number of milliseconds land on every time of day and
  // on days around each month end.
  constexpr std::int64_t kFirst = -62'167'219'200'000;
  constexpr std::int64_t kLast = 253'402'300'799'999;
  constexpr std::int64_t kStep = 4'999'999'937;
  for (std::int64_t ms = kFirst; ms <= kLast; ms += kStep) {
    // About 63,000 instants are tried, one every 58 days or so. ASSERT ends the test at the first
    // mismatch, so a broken conversion does not print thousands of failures.
    ASSERT_EQ(parse_rfc3339_ms(format_rfc3339_ms(ms)), ms) << format_rfc3339_ms(ms);
  }
}

TEST(Now, AgreesWithTheSystemClock) {
  // The clock is read on both sides of the call with the same cast to milliseconds, so `now` must
  // lie between the two unless the clock is set back meanwhile.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::int64_t now = now_unix_ms();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  const auto parsed = parse_rfc3339_ms(now_rfc3339());
  ASSERT_TRUE(parsed.has_value());
  // The text comes from a later reading than `now`, and later than `after` too, so only a lower
  // bound can be checked.
  EXPECT_GE(*parsed, now);
}

}  // namespace
}  // namespace brackmoor::common::text
