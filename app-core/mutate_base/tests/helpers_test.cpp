/*
 * Pins down the edges of the mutation helpers: lengths counted in characters, timestamps before
 * 1970, exact access names, and the sentence given for each refused selection. Most cases call the
 * helpers directly on parsed values. Only the quota pause test opens a core, because
 * clear_quota_pauses changes a live workspace.
 */
#include "app-core/mutate_base/helpers.h"

#include "app-core/core/tests/support/core_test.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

namespace brackmoor::core {
namespace {

bj::value parsed(std::string_view text) { return common::json::parse(text).value(); }

TEST(MutationHelpers, RequiredTextTrimsAndCountsCharacters) {
  const bj::value ada = "  Ada  ";
  // The trimmed text has exactly the maximum of 3 characters, so the limit itself is allowed and
  // the blanks around it do not count.
  EXPECT_EQ(required_text(&ada, "Name", 3), "Ada");
  const std::string hundred_wide(100 * 2, '\0');
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";  // 100 two-byte characters
  const bj::value wide_value = bj::string(wide);
  // The text is 200 bytes long and passes a maximum of 100, which a count of bytes would refuse.
  EXPECT_EQ(required_text(&wide_value, "Name", 100), wide);

  const std::string refusal = "Project folder is required (maximum 4096 characters).";
  const bj::value blanks = "   ";
  const bj::value number = 7;
  const bj::value too_long = bj::string(std::string(4097, 'a'));
  // A missing member, blanks, a number and a text one character over the limit all get the same
  // sentence.
  for (const bj::value* member : {static_cast<const bj::value*>(nullptr), &blanks, &number, &too_long}) {
    auto result = required_text(member, "Project folder", 4096);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::invalid(refusal));
  }
}

TEST(MutationHelpers, TimestampsAreFlooredUtc) {
  EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00.000Z");
  // 2000 is a leap year although it ends a century, as it can be divided by 400.
  EXPECT_EQ(format_timestamp(951782400000), "2000-02-29T00:00:00.000Z");
  // One millisecond before 1970 must land in the last second of 1969. Rounding towards zero would
  // give a second of 1970 instead.
  EXPECT_EQ(format_timestamp(-1), "1969-12-31T23:59:59.999Z");
}

TEST(MutationHelpers, AccessLevelsAndThousands) {
  for (const char* level : {"read", "ask", "workspace", "full"}) EXPECT_EQ(parse_access_level(level), level);
  // The match is exact in case. "inherit" is no level here: "chat-settings" accepts it by itself
  // before it calls parse_access_level.
  for (const bj::value& bad : {bj::value("Full"), bj::value("inherit"), bj::value(3), bj::value()}) {
    EXPECT_EQ(parse_access_level(bad).error(), CoreError::invalid("Invalid access level."));
  }
  EXPECT_EQ(format_thousands(999), "999");
  EXPECT_EQ(format_thousands(1000), "1,000");
  // The largest 64-bit value, with a first group of two digits and six full groups after it.
  EXPECT_EQ(format_thousands(18446744073709551615ull), "18,446,744,073,709,551,615");
}

TEST(MutationHelpers, SelectionsNameAConfiguredModelAndOneOfItsEfforts) {
  // Provider a has a model with two efforts, and b has one with none, so that an effort can fail
  // in both ways.
  auto workspace = workspace_from_value(parsed(R"({"providers":[
      {"id":"a","kind":"api","name":"A","models":[{"id":"m1","name":"M1","efforts":["low","high"]}]},
      {"id":"b","kind":"api","name":"B","models":[{"id":"m2","name":"M2"}]}]})"));
  ASSERT_TRUE(workspace) << workspace.error().message;
  EXPECT_EQ(resolve_selection(*workspace, bj::value()).value(), std::nullopt);
  EXPECT_EQ(resolve_selection(*workspace, parsed(R"({"providerId":"a","modelId":"m1"})")).value(),
            (Selection{"a", "m1", ""}));
  EXPECT_EQ(resolve_selection(*workspace, parsed(R"({"providerId":"a","modelId":"m1","effort":"high"})")).value(),
            (Selection{"a", "m1", "high"}));
  // An effort is refused when it is not in the list and when the model has no list. Model m2
  // exists, but under b, so asking for it under a fails, and a numeric provider id is never
  // matched.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"providerId":"a","modelId":"m1","effort":"max"})", "This effort is not supported by the selected model."},
      {R"({"providerId":"b","modelId":"m2","effort":"low"})", "This effort is not supported by the selected model."},
      {R"({"providerId":"a","modelId":"m2"})", "Choose a configured provider and model."},
      {R"({"providerId":"x","modelId":"m1"})", "Choose a configured provider and model."},
      {R"({"providerId":1,"modelId":"m1"})", "Choose a configured provider and model."},
  };
  for (const auto& [value, text] : refusals) {
    EXPECT_EQ(resolve_selection(*workspace, parsed(value)).error(), CoreError::invalid(text)) << value;
  }
}

class QuotaPauseTest : public testing::CoreTest {};

TEST_F(QuotaPauseTest, ListedChatsLoseTheirPauseAndUnknownIdsAreSkipped) {
  write_workspace(parsed(R"({"chats":[
      {"id":"c1","projectId":"p","quotaPause":{"contextKey":"k","pausedAt":1}},
      {"id":"c2","projectId":"p","quotaPause":{"contextKey":"k","pausedAt":1}}]})"));
  auto core = open();
  ASSERT_TRUE(chat_of(*core, "c1").quota_pause.has_value());
  // "nobody" names no chat and must not stop the call or disturb c1. c2 is left out of the list,
  // so its pause has to stay.
  clear_quota_pauses(*core, {"c1", "nobody"});
  EXPECT_FALSE(chat_of(*core, "c1").quota_pause.has_value());
  EXPECT_TRUE(chat_of(*core, "c2").quota_pause.has_value());
}

}  // namespace
}  // namespace brackmoor::core
