/*
 * Checks how account replies of two kinds become credit records, by comparing their JSON text with
 * tables of expected results. The helpers wrap a reply, parse it and write it back, so a case
 * covers both the reading and the writing side. The tables separate two sorts of bad input: a
 * broken required member gives no record, while a broken optional one becomes null inside a record
 * that is still returned.
 */
#include "providers/claude/account_credits.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

namespace brackmoor::providers {
namespace {

using common::testing::parse;

// The word "none" stands for a reply that gives no record. Comparing whole texts also fixes the
// member order and the number form, so reordering the written members fails these tests.
std::string credits_text(std::string_view kind, std::string_view reply) {
  const auto credits = parse_account_credits(kind, parse(reply));
  return credits ? common::json::to_string(account_credits_json(*credits)) : "none";
}

// The argument is pasted in as raw JSON, which lets a case pass an array or a wrongly typed member
// as well as an object.
std::string extra(std::string_view members) {
  return R"({"rate_limits":{"extra_usage":)" + std::string(members) + "}}";
}

TEST(ClaudeExtraUsageTest, EachMemberIsCheckedForTypeAndRangeAndMissingRequiredMembersGiveNothing) {
  struct Case {
    std::string reply;
    const char* expected;
  };
  // uncapped needs an enabled account and a monthly_limit that is present and null; a limit of -5
  // is also written as null but leaves uncapped false. A negative used_credits is dropped while a
  // negative utilization is kept. EURO and E1R are refused as currencies, and the case of usd is
  // kept. A false rate_limits_available discards even a well-formed extra_usage.
  const Case cases[] = {
      {extra(R"({"is_enabled":true,"monthly_limit":null,"used_credits":12.5,"utilization":0.25,"currency":"usd"})"),
       R"({"kind":"claude-extra-usage","enabled":true,"monthlyLimit":null,"uncapped":true,"used":12.5,)"
       R"("utilization":0.25,"currency":"usd","disabledReason":null})"},
      {extra(R"({"is_enabled":false,"monthly_limit":null})"),
       R"({"kind":"claude-extra-usage","enabled":false,"monthlyLimit":null,"uncapped":false,"used":null,)"
       R"("utilization":null,"currency":null,"disabledReason":null})"},
      {extra(R"({"is_enabled":true,"monthly_limit":-5,"currency":"EURO","disabled_reason":""})"),
       R"({"kind":"claude-extra-usage","enabled":true,"monthlyLimit":null,"uncapped":false,"used":null,)"
       R"("utilization":null,"currency":null,"disabledReason":null})"},
      {extra(R"({"is_enabled":true,"monthly_limit":50,"used_credits":-1,"utilization":-0.1,"currency":"E1R",)"
             R"("disabled_reason":"org policy"})"),
       R"({"kind":"claude-extra-usage","enabled":true,"monthlyLimit":50.0,"uncapped":false,"used":null,)"
       R"("utilization":-0.1,"currency":null,"disabledReason":"org policy"})"},
      {R"({"rate_limits_available":true,"rate_limits":{"extra_usage":{"is_enabled":false,"currency":"EUR"}}})",
       R"({"kind":"claude-extra-usage","enabled":false,"monthlyLimit":null,"uncapped":false,"used":null,)"
       R"("utilization":null,"currency":"EUR","disabledReason":null})"},
      {R"({"rate_limits_available":false,"rate_limits":{"extra_usage":{"is_enabled":true}}})", "none"},
      {extra(R"({"is_enabled":"yes"})"), "none"},
      {extra(R"([])"), "none"},
      {R"({"rate_limits":null})", "none"},
      {R"({})", "none"},
      {R"([1])", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(credits_text("claude-native", c.reply), c.expected) << c.reply;
  }
  // The same members under another kind give nothing, so the kind decides before the content does.
  EXPECT_EQ(credits_text("openrouter", extra(R"({"is_enabled":true})")), "none");
}

TEST(CodexCreditsTest, TheRateLimitObjectIsChosenInOrderAndTheBalanceMustBeADecimal) {
  struct Case {
    const char* reply;
    const char* expected;
  };
  // The second case lists "other" before "codex", yet the codex entry wins, so its key counts and
  // not its position. In the third, codex has null credits and the choice moves on to other. A
  // hasCredits of 1 is not taken as true, and a missing unlimited gives no record.
  const Case cases[] = {
      {R"({"rateLimits":{"credits":{"hasCredits":true,"unlimited":false,"balance":1000000},)"
       R"("rateLimitReachedType":"primary"}})",
       R"({"kind":"codex-credits","hasCredits":true,"unlimited":false,"balance":"1000000","limitReached":"primary"})"},
      {R"({"rateLimits":{"primary":{}},"rateLimitsByLimitId":{"other":{"credits":{"hasCredits":false,)"
       R"("unlimited":false,"balance":"1"}},"codex":{"credits":{"hasCredits":true,"unlimited":true,"balance":"2"}}}})",
       R"({"kind":"codex-credits","hasCredits":true,"unlimited":true,"balance":"2","limitReached":null})"},
      {R"({"rateLimitsByLimitId":{"codex":{"credits":null},"other":{"credits":{"hasCredits":false,)"
       R"("unlimited":false},"rateLimitReachedType":""}}})",
       R"({"kind":"codex-credits","hasCredits":false,"unlimited":false,"balance":null,"limitReached":null})"},
      {R"({"rateLimits":{"credits":{"hasCredits":1,"unlimited":false}}})", "none"},
      {R"({"rateLimits":{"credits":{"hasCredits":true}}})", "none"},
      {R"({"rateLimitsByLimitId":[]})", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(credits_text("codex", c.reply), c.expected) << c.reply;
  }
}

TEST(CodexCreditsTest, BalanceTexts) {
  struct Case {
    const char* balance;
    const char* expected;
  };
  // Each balance is raw JSON, so the inner quotes tell a string from a number. Surrounding spaces
  // are trimmed, " 7 " giving 7, but a bare point, a plus sign, an exponent or a thousands comma
  // makes the balance null.
  const Case cases[] = {
      {R"("12")", R"("12")"},       {R"("-3.50")", R"("-3.50")"}, {R"("0.5")", R"("0.5")"},
      {R"(" 7 ")", R"("7")"},       {R"(2.25)", R"("2.25")"},     {R"(-4)", R"("-4")"},
      {R"("12.")", "null"},         {R"(".5")", "null"},          {R"("1e3")", "null"},
      {R"("+2")", "null"},          {R"("1,000")", "null"},       {R"("")", "null"},
      {R"("-")", "null"},           {R"(true)", "null"},          {R"(1e300)", "null"},
  };
  for (const Case& c : cases) {
    const std::string reply = std::string(R"({"rateLimits":{"credits":{"hasCredits":true,"unlimited":false,"balance":)") +
                              c.balance + "}}}";
    const auto credits = parse_account_credits("codex", parse(reply));
    // A refused balance must not cost the whole record, so the record is required here before its
    // balance is compared.
    ASSERT_TRUE(credits) << c.balance;
    EXPECT_EQ(common::json::to_string(account_credits_json(*credits).at("balance")), c.expected) << c.balance;
  }
  // Tests both sides of the length limit: 129 digits are refused, and the 128 left after dropping
  // one are kept unchanged.
  const std::string long_digits(129, '1');
  const auto too_long = parse_account_credits(
      "codex", parse(R"({"rateLimits":{"credits":{"hasCredits":true,"unlimited":false,"balance":")" + long_digits +
                     "\"}}}"));
  ASSERT_TRUE(too_long);
  EXPECT_FALSE(std::get<CodexCredits>(*too_long).balance);
  const auto longest = parse_account_credits(
      "codex", parse(R"({"rateLimits":{"credits":{"hasCredits":true,"unlimited":false,"balance":")" +
                     long_digits.substr(1) + "\"}}}"));
  EXPECT_EQ(std::get<CodexCredits>(*longest).balance, long_digits.substr(1));
}

}  // namespace
}  // namespace brackmoor::providers
