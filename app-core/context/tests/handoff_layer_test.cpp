/*
 * Checks that handoff sets render as an introduction followed by compact JSON, and that fitting
 * them to a token budget gives up detail step by step. The helpers build sets with numbered ids,
 * oldest first, and parse the rendered text back. render_handoff_layer is given its limits
 * directly, characters per text and tool entries per set, while fit_handoff_layer has to find them
 * from a budget. The fitting tests therefore render again with the limits they expect, compare the
 * whole text, and in places render one step larger to show that it no longer fits.
 */
#include "app-core/context/handoff_layer.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

namespace cj = common::json;
using common::testing::parse;

// Each tool's input and outcome get detail_chars one-byte characters, so sizes in the tests can be
// worked out by hand. tool_call_count equals the number of entries; a test that wants omitted
// calls raises it afterwards.
HandoffSet sample_set(std::string id, std::string thinking, std::size_t tools, std::size_t detail_chars) {
  HandoffSet set;
  set.message_id = std::move(id);
  set.model = "m";
  set.provider = "p";
  set.response_status = "done";
  set.recorded_thinking = std::move(thinking);
  set.ordering = std::string(kRecordedOrdering);
  for (std::size_t i = 0; i < tools; ++i) {
    set.tools.push_back(bj::object{{"name", "Read"},
                                   {"status", "ok"},
                                   {"activityIndex", i},
                                   {"input", std::string(detail_chars, 'i')},
                                   {"outcome", std::string(detail_chars, 'o')},
                                   {"inputRef", nullptr},
                                   {"outcomeRef", nullptr},
                                   {"resultId", "r" + std::to_string(i)}});
  }
  set.tool_call_count = tools;
  return set;
}

std::vector<HandoffSet> sample_sets(std::size_t count, std::size_t thinking_chars, std::size_t tools,
                                    std::size_t detail_chars) {
  std::vector<HandoffSet> sets;
  for (std::size_t i = 0; i < count; ++i) {
    sets.push_back(sample_set("m" + std::to_string(i), std::string(thinking_chars, 't'), tools, detail_chars));
  }
  return sets;
}

// Bytes divided by 3, rounded up, the same rule as tokens_of_bytes: 644 bytes give 646 / 3 = 215.
std::uint64_t tokens(const std::string& text) { return (text.size() + 2) / 3; }

// The sets' JSON document after the introduction.
bj::value document(const std::string& text) {
  // An ASSERT macro cannot be used in a function that returns a value, so a wrong prefix is only
  // recorded here and parsing goes on. A text shorter than the introduction makes substr throw,
  // which also fails the test.
  EXPECT_TRUE(text.starts_with(kHandoffIntroduction));
  return parse(std::string_view(text).substr(kHandoffIntroduction.size()));
}

std::vector<std::string> rendered_ids(const std::string& text) {
  std::vector<std::string> ids;
  // The parsed value needs a name of its own: the loop below walks a reference into it, and a
  // temporary could be gone before the first step.
  const bj::value rendered = document(text);
  for (const bj::value& set : rendered.at("sets").as_array()) ids.emplace_back(set.at("messageId").as_string());
  return ids;
}

TEST(HandoffLayer, RendersSetsAsHistoricalEvidence) {
  // The length is pinned because the smallest usable budget, 215 tokens in the last test, follows
  // from it.
  EXPECT_EQ(kHandoffIntroduction.size(), 644u);
  HandoffSet set = sample_set("m1", "thought", 0, 0);
  // The null outcomeRef and resultId leave no member in the expected text, while the empty outcome
  // is still written as an empty string.
  set.tools.push_back(bj::object{{"name", "Bash"},
                                 {"status", "running"},
                                 {"activityIndex", 2},
                                 {"input", "ls"},
                                 {"outcome", ""},
                                 {"inputRef", bj::object{{"p", 1}}},
                                 {"outcomeRef", nullptr},
                                 {"resultId", nullptr}});
  // Three calls were counted but one entry is kept, so omittedToolCalls must be 3 - 1 = 2.
  set.tool_call_count = 3;
  const std::vector<HandoffSet> sets{set};
  // The compact JSON text, written as the system's writer writes it.
  EXPECT_EQ(render_handoff_layer(sets, 24000, 128).substr(kHandoffIntroduction.size()),
            R"({"sets":[{"messageId":"m1","model":"m","provider":"p","responseStatus":"done","ordering":"recorded",)"
            R"("recordedThinking":"thought","toolCallCount":3,"omittedToolCalls":2,"tools":[{"name":"Bash",)"
            R"("status":"running","activityIndex":2,"input":"ls","outcome":"","inputRef":{"p":1}}]}]})");
  // Character limit 0: no input or outcome, thinking only the marker.
  EXPECT_EQ(render_handoff_layer(sets, 0, 128).substr(kHandoffIntroduction.size()),
            R"({"sets":[{"messageId":"m1","model":"m","provider":"p","responseStatus":"done","ordering":"recorded",)"
            R"("recordedThinking":"\n[Excerpt; original remains saved.]","toolCallCount":3,"omittedToolCalls":2,)"
            R"("tools":[{"name":"Bash","status":"running","activityIndex":2,"inputRef":{"p":1}}]}]})");
  EXPECT_EQ(render_handoff_layer(sets, 24000, 128).substr(0, kHandoffIntroduction.size()), kHandoffIntroduction);
  // A set of 130 calls shown with 100 entries.
  HandoffSet many = sample_set("m2", "", 128, 1);
  // Two calls have no entry at all. Of the 128 entries the last 100 are shown, so the first has
  // index 128 - 100 = 28, and the omitted count is taken from the total: 130 - 100 = 30.
  many.tool_call_count = 130;
  const bj::value shown = document(render_handoff_layer(std::vector<HandoffSet>{many}, 10, 100)).at("sets").at(0);
  EXPECT_EQ(shown.at("tools").as_array().size(), 100u);
  EXPECT_EQ(shown.at("tools").at(0).at("activityIndex"), 28);
  EXPECT_EQ(shown.at("omittedToolCalls"), 30);
  // A text that was empty to begin with gets no excerpt marker.
  EXPECT_EQ(shown.at("recordedThinking"), "");
}

TEST(HandoffLayer, ShrinksStepByStepUntilItFits) {
  // Reports are compared as written text, so the order of members and the absence of optional ones
  // such as clipped are checked too.
  const auto report = [](const HandoffLayer& layer) { return cj::to_string(layer.report); };

  // Nothing handed in.
  HandoffLayer none = fit_handoff_layer({}, 77);
  // Without sets not even the introduction is written, and the report has no clipped member.
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(report(none), R"({"sets":0,"availableSets":0,"budget":77,"used":0})");

  // Seven sets and room for all: the newest five at full detail.
  const std::vector<HandoffSet> seven = sample_sets(7, 100, 2, 50);
  HandoffLayer all = fit_handoff_layer(seven, 12000);
  // Sets beyond the newest five do not count as available, so the report says 5 rather than 7 and
  // clipped stays false.
  EXPECT_EQ(rendered_ids(all.text), (std::vector<std::string>{"m2", "m3", "m4", "m5", "m6"}));
  EXPECT_EQ(report(all), R"({"sets":5,"availableSets":5,"budget":12000,"used":)" + std::to_string(tokens(all.text)) +
                             R"(,"clipped":false})");

  // Room for exactly the newest three of five.
  const std::vector<HandoffSet> five = sample_sets(5, 600, 3, 200);
  const std::span<const HandoffSet> five_view(five);
  // The budget is the exact cost of three sets, which shows that a layer using up its whole budget
  // still fits. Here clipped is true, since two available sets were left out.
  const std::uint64_t three = tokens(render_handoff_layer(five_view.last(3), 24000, 128));
  HandoffLayer newest_three = fit_handoff_layer(five, three);
  EXPECT_EQ(newest_three.text, render_handoff_layer(five_view.last(3), 24000, 128));
  EXPECT_EQ(report(newest_three), R"({"sets":3,"availableSets":5,"budget":)" + std::to_string(three) + R"(,"used":)" +
                                      std::to_string(three) + R"(,"clipped":true})");

  // Too little for two sets whole: the largest character limit that fits.
  const std::vector<HandoffSet> long_thinking = sample_sets(4, 20000, 2, 3000);
  // The thinking of two sets alone is 40000 bytes, over 13000 tokens, so two whole sets cannot fit
  // in 9000. The count stays at two and the texts are shortened instead.
  const std::span<const HandoffSet> last_two = std::span<const HandoffSet>(long_thinking).last(2);
  HandoffLayer shorter = fit_handoff_layer(long_thinking, 9000);
  const bj::value shorter_doc = document(shorter.text);
  const std::string cut = std::string(shorter_doc.at("sets").at(0).at("recordedThinking").as_string());
  // Stops the test here if nothing was cut; otherwise the unsigned subtraction below could wrap
  // around to a huge limit.
  ASSERT_TRUE(cut.ends_with(kExcerptMarker));
  // The chosen limit is not reported, so it is read back from the cut text: one-byte characters
  // make the length before the marker equal to the limit.
  const std::size_t limit = cut.size() - kExcerptMarker.size();
  EXPECT_EQ(shorter.text, render_handoff_layer(last_two, limit, 128));
  EXPECT_LE(tokens(shorter.text), 9000u);
  // One more character per text must go over the budget, which proves that the limit found is the
  // largest.
  EXPECT_GT(tokens(render_handoff_layer(last_two, limit + 1, 128)), 9000u);
  EXPECT_EQ(report(shorter), R"({"sets":2,"availableSets":4,"budget":9000,"used":)" +
                                 std::to_string(tokens(shorter.text)) + R"(,"clipped":true})");

  // One set handed in is the one that shrinks.
  HandoffLayer single = fit_handoff_layer(std::span<const HandoffSet>(long_thinking).last(1), 3000);
  EXPECT_EQ(rendered_ids(single.text), (std::vector<std::string>{"m3"}));
  EXPECT_EQ(single.report.at("sets"), 1);
  EXPECT_EQ(single.report.at("availableSets"), 1);

  // Even without texts the entries are too many: fewer of them.
  const std::vector<HandoffSet> crowded = sample_sets(2, 10, 128, 10);
  HandoffLayer fewer = fit_handoff_layer(crowded, 1500);
  const bj::value fewer_doc = document(fewer.text);
  // Both sets have the same 128 entries, so the count shown in the first is the limit used for
  // both.
  const std::size_t shown = fewer_doc.at("sets").at(0).at("tools").as_array().size();
  EXPECT_LT(shown, 128u);
  // Entries are dropped only after the character limit has reached 0, and both sets are still
  // there.
  EXPECT_EQ(fewer.text, render_handoff_layer(crowded, 0, shown));
  EXPECT_GT(tokens(render_handoff_layer(crowded, 0, shown + 1)), 1500u);
  EXPECT_EQ(report(fewer), R"({"sets":2,"availableSets":2,"budget":1500,"used":)" + std::to_string(tokens(fewer.text)) +
                               R"(,"clipped":true,"toolDetailsLimited":true})");

  // Below the introduction's 215 tokens nothing fits.
  for (std::uint64_t budget : {0u, 214u}) {
    HandoffLayer nothing = fit_handoff_layer(crowded, budget);
    EXPECT_EQ(nothing.text, "");
    EXPECT_EQ(report(nothing), R"({"sets":0,"availableSets":2,"budget":)" + std::to_string(budget) +
                                   R"(,"used":0,"clipped":true,"reason":"insufficient-context"})");
  }
}

}  // namespace
}  // namespace brackmoor::core
