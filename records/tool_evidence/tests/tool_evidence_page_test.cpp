/*
 * Checks how a stored result is cut into pages, through the store and on utf16_window directly.
 * Offsets, limits and totals count UTF-16 units of the stored JSON text, quotation marks included.
 * Digit texts make each unit's position visible; emoji test the edges, since they take two units
 * and are left out when only one falls inside.
 */
#include "common/json/json.h"
#include "records/tool_evidence/tests/evidence_fixture.h"
#include "records/tool_evidence/utf16_window.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using testing::EvidenceTest;

constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max();

// A text of `n` UTF-16 units whose every unit tells its position mod 10.
std::string numbered(std::size_t n) {
  // Digits are one byte and one unit each, so byte positions in the expected text equal page
  // offsets.
  std::string text;
  text.reserve(n);
  for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('0' + i % 10));
  return text;
}

// One request and the page it must give; next is empty when the page reaches the end.
struct PageCase {
  const char* name;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> limit;
  std::int64_t first;  // effective offset, and the first unit of the content
  std::size_t length;  // units of content
  std::optional<std::int64_t> next;
};

TEST_F(EvidenceTest, PagesTakeTheirOffsetAndClampedLimitAndSayWhereTheNextOneStarts) {
  // A string result of 49,998 characters is stored as 50,000 with its quotation marks.
  const std::string text = "\"" + numbered(49'998) + "\"";
  const ToolEvidenceSummary summary = store_result(bj::value(numbered(49'998)));
  // Offset 40,000 with the default limit of 20,000 would end at 60,000, so only 10,000 units
  // remain and no next page follows.
  const std::vector<PageCase> cases = {
      {"default page", std::nullopt, std::nullopt, 0, 20'000, 20'000},
      {"last page", 40'000, std::nullopt, 40'000, 10'000, std::nullopt},
      {"page ending exactly at the end", 30'000, 20'000, 30'000, 20'000, std::nullopt},
      {"negative offset reads from the start", -7, 10, 0, 10, 10},
      {"limit 0 reads one character", 5, 0, 5, 1, 6},
      {"negative limit reads one character", 5, -100, 5, 1, 6},
      {"limit 100,000 is held to 64,000, here the rest", 1, 100'000, 1, 49'999, std::nullopt},
      {"offset at the end", 50'000, std::nullopt, 50'000, 0, std::nullopt},
      {"offset past the end", 70'000, 3, 70'000, 0, std::nullopt},
      {"offset and limit at the largest integer", kFar, kFar, kFar, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = read_tool_evidence(store_, summary.id, "chat-1", c.offset, c.limit);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->offset, c.first);
    EXPECT_EQ(page->next_offset, c.next);
    EXPECT_EQ(page->total_characters, 50'000u);
    // substr throws when its start lies past the end, so the start is held to the text size; the
    // page itself still reports the requested 70,000.
    const std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(c.first), text.size());
    EXPECT_EQ(page->content, text.substr(from, c.length));
  }
}

TEST_F(EvidenceTest, ALimitAbove64000ReadsExactly64000) {
  const ToolEvidenceSummary summary = store_result(bj::value(numbered(199'998)));
  auto page = read_tool_evidence(store_, summary.id, "chat-1", 100, 100'000);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->content.size(), 64'000u);
  // 199,998 digits and two marks are 200,000 units; from 100, 64,000 units end at 64,100.
  EXPECT_EQ(page->next_offset, 64'100);
}

TEST_F(EvidenceTest, APageCarriesTheRecordsFieldsInItsOrder) {
  // With its marks the text has 1,000,007 units and is stored as the first 1,000,000. The closing
  // mark is lost, so the page from 999,998 holds two z.
  const std::string long_text(1'000'005, 'z');
  const ToolEvidenceSummary summary = store_result(bj::value(long_text));
  auto page = read_tool_evidence(store_, summary.id, "chat-1", 999'998, 10);
  ASSERT_TRUE(page) << page.error().text();
  const std::string expected = R"({"id":")" + summary.id + R"(","tool":"run_command","at":")" + summary.at +
                               R"(","offset":999998,"nextOffset":null,"totalCharacters":1000000,)"
                               R"("truncatedAtStorage":true,"content":"zz"})";
  EXPECT_EQ(common::json::to_string(page->to_json()), expected);
}

struct WindowCase {
  const char* name;
  std::uint64_t start;
  std::uint64_t count;
  std::string expected;
};

TEST(Utf16Window, LeavesOutCharactersThatStraddleEitherEdge) {
  // Units: a=0, U+1F600=1..2, b=3, U+00E9=4, U+20AC=5, U+1F601=6..7.
  const std::string text =
      "a\xF0\x9F\x98\x80"
      "b\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x81";
  // A start of 2 with a count of 3 covers units 2 to 4: the second half of the emoji is dropped,
  // leaving b and é. In the last case start plus count exceeds 64 bits and must stop at the end
  // instead of wrapping.
  const std::vector<WindowCase> cases = {
      {"whole", 0, 8, text},
      {"astral cut at the end", 0, 2, "a"},
      {"astral cut at the start", 2, 3, "b\xC3\xA9"},
      {"astral whole", 1, 2, "\xF0\x9F\x98\x80"},
      {"two- and three-byte characters", 4, 2, "\xC3\xA9\xE2\x82\xAC"},
      {"last astral cut at the end", 5, 2, "\xE2\x82\xAC"},
      {"empty count", 3, 0, ""},
      {"past the end", 9, 5, ""},
      {"end saturates", 3, std::numeric_limits<std::uint64_t>::max(), "b\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16_window(text, c.start, c.count), c.expected);
  }
}

TEST_F(EvidenceTest, APageLeavesOutAnAstralCharacterAcrossItsEdges) {
  // Stored text: "a😀b" with quotation marks: "=0 a=1 😀=2..3 b=4 "=5.
  const ToolEvidenceSummary summary =
      store_result(bj::value("a\xF0\x9F\x98\x80"
                             "b"));
  auto head = read_tool_evidence(store_, summary.id, "chat-1", 0, 3);
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->content, "\"a");
  // The next offset moves by the full limit although only two units were returned, so the
  // following page starts inside the emoji and leaves it out too.
  EXPECT_EQ(head->next_offset, 3);
  auto tail = read_tool_evidence(store_, summary.id, "chat-1", 3, 3);
  ASSERT_TRUE(tail) << tail.error().text();
  EXPECT_EQ(tail->content, "b\"");
  EXPECT_EQ(tail->next_offset, std::nullopt);
}

}  // namespace
}  // namespace brackmoor::records
