// A message's hit and its excerpt as the page's search across chats quotes
// them, and the occurrences find in a chat counts, in the page's code units.
#include "app-core/chat_reading/text_search.h"

#include "app-core/chat_reading/markdown_text.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

namespace brackmoor::core {
namespace {

// Calls the text search directly on messages built in memory, with no core or store. A query
// becomes a needle first, through search_needle for message_hit and find_needle for
// occurrences_in. Excerpts are compared as one printed line, while folding and cutting are also
// checked on their own.
Message message_of(std::string role, std::string content) {
  Message message;
  message.id = "m";
  message.role = std::move(role);
  message.content = std::move(content);
  return message;
}

// Prints an excerpt as [before|match|after], with an ellipsis outside the bracket on a side that
// was cut.
std::string shown(const std::optional<Excerpt>& excerpt) {
  if (!excerpt) return "<none>";
  return (excerpt->cut_start ? "…[" : "[") + utf8_of(excerpt->before) + "|" + utf8_of(excerpt->match) + "|" +
         utf8_of(excerpt->after) + (excerpt->cut_end ? "]…" : "]");
}

TEST(TextSearch, AMessageIsSearchedAsItReadsAndQuotedAroundItsFirstHit) {
  const std::string answer =
      "## Setup\n\nRun **`npm ci`** first, then read [the guide](https://x.example/guide) for *details*.";
  // The hit starts at unit 300, after 60 words of 5 units. Forty units back is 260, but the
  // expected quote opens after the next space, at 265, which leaves seven words.
  const std::string long_prompt = [] {
    std::string text;
    for (int i = 0; i < 60; ++i) text += "word ";
    return text + "the needle sits at the very end";
  }();
  struct Case {
    const char* name;
    Message message;
    const char* query;
    std::string expected;
  };
  // The role decides the reading: an assistant's Markdown loses its marks, a user's text keeps
  // them. In the Istanbul case the dotted capital folds to "i" and a combining dot, so the first
  // word does not match and the second is quoted, at its place in the original spelling.
  const Case cases[] = {
      {"an answer's Markdown reads as its text", message_of("assistant", answer), "the guide FOR details",
       "[Setup Run npm ci first, then read |the guide for details|.]"},
      {"a query across a mark", message_of("assistant", answer), "npm ci first",
       "[Setup Run |npm ci first|, then read the guide for details.]"},
      {"a link's address is not its text", message_of("assistant", answer), "x.example", "<none>"},
      {"a prompt reads as typed", message_of("user", "what does **this** do"), "**this**", "[what does |**this**| do]"},
      {"spaces around the query do not count", message_of("user", "Use serde types"), "  SERDE  ",
       "[Use |serde| types]"},
      {"a text whose lower case is longer keeps its spelling", message_of("assistant", "İstanbul and ISTANBUL both"),
       "istanbul", "[İstanbul and |ISTANBUL| both]"},
      {"a long text is cut near words on either side", message_of("user", long_prompt), "the needle sits",
       "…[word word word word word word word |the needle sits| at the very end]"},
      {"a blank query finds nothing", message_of("user", "anything"), "   ", "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(message_hit(c.message, search_needle(utf16_of(c.query)))), c.expected) << c.name;
  }
  // A NUL reads as a space in the query and in the text searched; the
  // excerpt quotes the text as it is.
  const std::string parted("x\0y", 3);
  EXPECT_EQ(shown(message_hit(message_of("user", parted), search_needle(utf16_of(parted)))), "[|" + parted + "|]");
  EXPECT_EQ(shown(message_hit(message_of("user", "x y"), search_needle(utf16_of(parted)))), "[|x y|]");
}

TEST(TextSearch, AnExcerptIsOneLineAndCutOnlyWhereTheTextGoesOn) {
  // Units 12 to 18 are "second". The two line ends before it become one space, and the tab after
  // it becomes another.
  EXPECT_EQ(
      excerpt_at(u"first line\n\nsecond\tline", 12, 18),
      (Excerpt{.before = u"first line ", .match = u"second", .after = u" line", .cut_start = false, .cut_end = false}));
  const std::u16string long_text = u"start " + std::u16string(200, u'x') + u" end";
  const Excerpt middle = excerpt_at(long_text, 100, 101);
  EXPECT_TRUE(middle.cut_start);
  EXPECT_TRUE(middle.cut_end);
  // There is no space among the 200 x's to cut at, so the full 40 units before the hit and 80
  // after it are kept.
  EXPECT_EQ(middle.before.size(), 40u);
  EXPECT_EQ(middle.after.size(), 80u);
}

TEST(TextSearch, FoldingThatChangesLengthsMapsBackToTheOriginal) {
  const FoldedText same = fold_text(u"ABC");
  EXPECT_EQ(same.folded, u"abc");
  // An empty map means that folding kept the length, so offsets are the same in both texts.
  EXPECT_TRUE(same.to_source.empty());
  const FoldedText longer = fold_text(u"\u0130x");
  EXPECT_EQ(longer.folded.size(), 3u);
  // U+0130 folds to two units, so the x at folded offset 2 is at 1 in the source. Offsets past the
  // end give the source's length, 2.
  EXPECT_EQ(longer.source_offset(2), 1u);
  EXPECT_EQ(longer.source_offset(3), 2u);
  EXPECT_EQ(longer.source_offset(99), 2u);
}

TEST(TextSearch, FindCountsEveryOccurrenceInWhatARowShows) {
  Message message = message_of("assistant", "Aa aaAA");
  message.error = std::string("the AA failed");
  message.activities.emplace(
      common::testing::parse(R"([{"title":"Read aa.txt","detail":"aa"},{"title":7,"detail":null},"not an activity"])")
          .get_array());
  struct Case {
    const char* query;
    std::size_t count;
  };
  // "aa" counts 3 in the content, then 1 each in the error, the title and the detail. Hits do not
  // overlap: "aaAA" holds two, not three. A title that is a number is not searched, so "7" finds
  // nothing.
  const Case cases[] = {{"aa", 6}, {" AA ", 6}, {"aaa", 1}, {"read", 1}, {"failed", 1}, {"7", 0}, {"", 0}, {"zz", 0}};
  for (const Case& c : cases) EXPECT_EQ(occurrences_in(message, find_needle(utf16_of(c.query))), c.count) << c.query;
}

}  // namespace
}  // namespace brackmoor::core
