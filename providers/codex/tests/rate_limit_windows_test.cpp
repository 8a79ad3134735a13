// The windows of the Codex and Claude Code allowance replies, their labels
// and the reset times they carry.
#include "providers/codex/rate_limit_windows.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

using common::testing::parse;

// Turns a reply into windows and back into JSON text, so each case compares the whole array at
// once: which windows exist, their order, and every field down to number formatting such as 60.0.
std::string windows_of(std::string_view protocol, const std::string& reply) {
  return common::json::to_string(limit_windows_json(parse_rate_limit_windows(protocol, parse(reply))));
}

// Windows come out in a fixed order, not the reply's: seven_day precedes seven_day_opus though the
// reply names them the other way round. A null utilization falls back to used_percentage, so 40
// used leaves 60, but a text such as "50" does not fall back and drops the window. Remaining stays
// within 0 to 100: 120 used gives 0 and -5 gives 100.
TEST(RateLimitWindows, ClaudeCodeWindowsByTheirFixedKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"rate_limits":{"five_hour":{"utilization":null,"used_percentage":40,"resets_at":"2026-01-02T03:04:05Z"}}})",
       R"([{"id":"five_hour","remaining":60.0,"minutes":300.0,"label":"Five-hour","resetsAt":1767323045000,"scope":""}])"},
      {R"({"rate_limits_available":false,"rate_limits":{"five_hour":{"utilization":1}}})", "[]"},
      {R"({"rate_limits":{"seven_day_opus":{"utilization":120},"seven_day":{"utilization":-5}}})",
       R"([{"id":"seven_day","remaining":100.0,"minutes":10080.0,"label":"Weekly","resetsAt":null,"scope":""},)"
       R"({"id":"seven_day_opus","remaining":0.0,"minutes":10080.0,"label":"Weekly","resetsAt":null,"scope":"opus"}])"},
      {R"({"rate_limits":{"five_hour":{"utilization":0},"seven_day":0,"seven_day_sonnet":""}})",
       R"([{"id":"five_hour","remaining":100.0,"minutes":300.0,"label":"Five-hour","resetsAt":null,"scope":""}])"},
      {R"({"rate_limits":{"five_hour":{"utilization":"50","used_percentage":40}}})", "[]"},
      {R"({"rate_limits":[]})", "[]"},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(windows_of("claude-native", reply), expected) << reply;
}

// Ids join the limit id and the window name, and here the order follows the reply. The single
// rateLimits object counts as "codex" and is read only when rateLimitsByLimitId is absent or
// empty, which is why the one-minute window in the second case never appears. Scope is
// normalModelSlug when given, otherwise the limit id, and empty for "codex". A missing, textual or
// zero duration drops the window.
TEST(RateLimitWindows, CodexWindowsByLimitIdAndWindowName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"rateLimits":{"primary":{"usedPercent":25,"windowDurationMins":300,"resetsAt":1767323045}}})",
       R"([{"id":"codex:primary","remaining":75.0,"minutes":300.0,"label":"Five-hour","resetsAt":1767323045000,)"
       R"("scope":""}])"},
      {R"({"rateLimitsByLimitId":{"gpt-x":{"secondary":{"usedPercent":10,"windowDurationMins":90}},)"
       R"("codex":{"primary":{"usedPercent":1,"windowDurationMins":4320}},)"
       R"("o":{"normalModelSlug":"o-slug","primary":{"usedPercent":1,"windowDurationMins":1441}}},)"
       R"("rateLimits":{"primary":{"usedPercent":0,"windowDurationMins":1}}})",
       R"([{"id":"gpt-x:secondary","remaining":90.0,"minutes":90.0,"label":"1.5-hour","resetsAt":null,"scope":"gpt-x"},)"
       R"({"id":"codex:primary","remaining":99.0,"minutes":4320.0,"label":"3-day","resetsAt":null,"scope":""},)"
       R"({"id":"o:primary","remaining":99.0,"minutes":1441.0,"label":"24.016666666666666-hour","resetsAt":null,)"
       R"("scope":"o-slug"}])"},
      {R"({"rateLimits":{"primary":{"usedPercent":25}}})", "[]"},
      {R"({"rateLimits":{"primary":{"usedPercent":25,"windowDurationMins":"300"}}})", "[]"},
      {R"({"rateLimits":{"primary":{"usedPercent":25,"windowDurationMins":0}}})", "[]"},
      {R"({"rateLimitsByLimitId":{},"rateLimits":{"primary":{"usedPercent":5,"windowDurationMins":60}}})",
       R"([{"id":"codex:primary","remaining":95.0,"minutes":60.0,"label":"1-hour","resetsAt":null,"scope":""}])"},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(windows_of("codex", reply), expected) << reply;
}

TEST(ParseResetTime, NumbersAndRfc3339Texts) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1767323045000", 1'767'323'045'000},
      {"999999999999", 999'999'999'999'000},
      {"1767323045.9", 1'767'323'045'900},
      {R"("2026-01-02T03:04:05.5+01:00")", 1'767'319'445'500},
      {R"("2026-01-02T03:04:05.123456Z")", 1'767'323'045'123},
      {R"("2026-01-02T03:04Z")", 1'767'323'040'000},
      {R"("  2026-01-02t03:04:05z ")", 1'767'323'045'000},
      {R"("2026-01-02 03:04:05-00:30")", 1'767'324'845'000},
      {R"("2026-01-02")", 1'767'312'000'000},
      {R"("2026-02-30T00:00:00Z")", 1'772'409'600'000},
      {R"("1969-12-31T23:59:59Z")", -1'000},
      {R"("2026-01-02T03:04:05")", std::nullopt},
      {R"("2026-13-02T03:04:05Z")", std::nullopt},
      {R"("2026-01-02T24:00:00Z")", std::nullopt},
      {R"("2026-01-02T03:04:05+0100")", std::nullopt},
      {R"("2026-0é-02")", std::nullopt},
      {R"("２０２６-01-02")", std::nullopt},
      {R"("2026-01-02T03:0é:05Z")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    // Held in a named variable because parse_reset_time takes a pointer, which must stay valid
    // during the call.
    const boost::json::value parsed = parse(value);
    EXPECT_EQ(parse_reset_time(&parsed), expected) << value;
  }
  // A null pointer gives no time, just as a JSON null does above.
  EXPECT_EQ(parse_reset_time(nullptr), std::nullopt);
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // Thirty years of 365 days plus 7 leap days make 10957, and January and February 2000 add 31 +
  // 29, so this also checks that 2000 is a leap year.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
}

// Lengths without a name of their own become whole days when they divide evenly, as 2880 / 1440 =
// 2, and otherwise hours, as 45 / 60 = 0.75. One minute past a day therefore reads as a long
// fraction of hours.
TEST(WindowLabel, NamesTheKnownLengthsAndCountsTheOthers) {
  const std::vector<std::pair<double, std::string>> cases = {
      {10'080, "Weekly"}, {300, "Five-hour"}, {1'440, "Daily"}, {60, "1-hour"},
      {90, "1.5-hour"},   {2'880, "2-day"},   {45, "0.75-hour"}, {1'441, "24.016666666666666-hour"}};
  for (const auto& [minutes, label] : cases) EXPECT_EQ(window_label(minutes), label) << minutes;
  EXPECT_EQ(format_number(1.5), "1.5");
  EXPECT_EQ(format_number(-3), "-3");
  // Large whole numbers are written out in full, without an exponent.
  EXPECT_EQ(format_number(1e16), "10000000000000000");
}

}  // namespace
}  // namespace brackmoor::providers
