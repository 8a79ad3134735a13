/*
 * Covers the way from a raw query string to a page offset in its separate steps. The query readers
 * split, decode and type the fields and refuse with a message; the page rules then apply the
 * default and the bounds and refuse with an API error; the cursor text is turned into a number
 * last. Since the steps are separate, a value can pass one and be refused by the next: an empty
 * cursor is read and passes the page rules, yet it is no offset.
 */
#include "remote/wire/page_query.h"

#include <gtest/gtest.h>

namespace brackmoor::remote::wire {
namespace {

// Starts each refusal expected in both query tables, whichever field is at fault.
constexpr std::string_view kPrefix = "Failed to deserialize query string: ";

// "cursor=<c> limit=<n>" with "-" for an absent field, or the refusal.
std::string query_outcome(const std::expected<PageQuery, std::string>& read) {
  if (!read) return read.error();
  std::string out = "cursor=";
  // The angle brackets tell a present but empty cursor, written <>, from an absent one, written as
  // a dash. They also make a stray space inside the value visible.
  out += read->cursor ? "<" + *read->cursor + ">" : "-";
  out += " limit=";
  out += read->limit ? std::to_string(*read->limit) : "-";
  return out;
}

struct QueryCase {
  std::string_view query;
  std::string expected;
};

TEST(PageQuery, ReadsOnlyItsOwnFieldsOnce) {
  const std::string p(kPrefix);
  // Fields are judged from left to right and the first fault is reported, as the two rows that
  // pair limit=abc with page=2 in either order show. Decoding comes before the number is read:
  // %2B7 becomes +7 and gives 7, while a raw +7 becomes a space and a 7 and is refused. Empty
  // pieces between ampersands are skipped, and only the first equals sign splits, so cursor=a=b
  // holds a=b.
  const QueryCase cases[] = {
      {"", "cursor=- limit=-"},
      {"limit=50", "cursor=- limit=50"},
      {"cursor=100&limit=50", "cursor=<100> limit=50"},
      {"limit=0", "cursor=- limit=0"},
      {"limit=%2B7", "cursor=- limit=7"},
      {"limit=007", "cursor=- limit=7"},
      {"cursor=", "cursor=<> limit=-"},
      {"cursor", "cursor=<> limit=-"},
      {"cursor=-1", "cursor=<-1> limit=-"},
      {"&&limit=3&", "cursor=- limit=3"},
      {"cursor=a%2Bb+c%20d", "cursor=<a+b c d> limit=-"},
      {"cur%73or=5", "cursor=<5> limit=-"},
      {"cursor=%C3%A9", "cursor=<\xc3\xa9> limit=-"},
      {"cursor=a=b", "cursor=<a=b> limit=-"},
      {"page=2", p + "unknown field `page`, expected `cursor` or `limit`"},
      {"limit=5&Limit=6", p + "unknown field `Limit`, expected `cursor` or `limit`"},
      {"limit=5&limit=6", p + "duplicate field `limit`"},
      {"cursor=1&cursor=1", p + "duplicate field `cursor`"},
      {"limit=abc", p + "invalid value for `limit`: invalid digit found in string"},
      {"limit=", p + "invalid value for `limit`: cannot parse integer from empty string"},
      {"limit", p + "invalid value for `limit`: cannot parse integer from empty string"},
      {"limit=-1", p + "invalid value for `limit`: invalid digit found in string"},
      {"limit=1.0", p + "invalid value for `limit`: invalid digit found in string"},
      {"limit=+", p + "invalid value for `limit`: invalid digit found in string"},
      {"limit=%205", p + "invalid value for `limit`: invalid digit found in string"},
      {"limit=+7", p + "invalid value for `limit`: invalid digit found in string"},  // "+" is a space
      {"limit=18446744073709551616", p + "invalid value for `limit`: number too large to fit in target type"},
      {"limit=abc&page=2", p + "invalid value for `limit`: invalid digit found in string"},
      {"page=2&limit=abc", p + "unknown field `page`, expected `cursor` or `limit`"},
      {"cursor=%zz", p + "invalid percent-encoding in the value of `cursor`"},
      {"cursor=%4", p + "invalid percent-encoding in the value of `cursor`"},
      {"cursor=%FF", p + "invalid percent-encoding in the value of `cursor`"},
      {"%zz=1", p + "invalid percent-encoding in a field name"},
  };
  for (const QueryCase& c : cases) EXPECT_EQ(query_outcome(read_page_query(c.query)), c.expected) << c.query;
}

TEST(ProjectQuery, ReadsOnlyTheProjectOnce) {
  const std::string p(kPrefix);
  const QueryCase cases[] = {
      {"", "-"},
      {"project_id=P", "<P>"},
      {"project_id=a%2Fb", "<a/b>"},
      {"project_id=P&project_id=P", p + "duplicate field `project_id`"},
      {"project=P", p + "unknown field `project`, expected `project_id`"},
      {"limit=5", p + "unknown field `limit`, expected `project_id`"},
  };
  for (const QueryCase& c : cases) {
    const auto read = read_project_query(c.query);
    // The refusal is tested first, because the result may be dereferenced only when it holds a
    // value.
    const std::string got = !read ? read.error() : read->project_id ? "<" + *read->project_id + ">" : "-";
    EXPECT_EQ(got, c.expected) << c.query;
  }
}

struct PageCase {
  const char* label;
  PageQuery query;
  std::optional<ApiError> refusal;
  // Compared only in rows without a refusal; the refused rows leave it at 0.
  std::uint64_t limit = 0;
};

TEST(PageRules, LimitIsJudgedBeforeTheCursor) {
  // The two lengths lie on either side of the cursor limit: 512 bytes pass and 513 are refused.
  const std::string longest(512, '0');
  const std::string too_long(513, '0');
  const PageCase cases[] = {
      {"no limit", {std::nullopt, std::nullopt}, std::nullopt, 50},
      {"limit 1", {std::nullopt, 1}, std::nullopt, 1},
      {"limit 100", {"7", 100}, std::nullopt, 100},
      {"limit 0", {std::nullopt, 0}, errors::invalid_page_size},
      {"limit 101", {std::nullopt, 101}, errors::invalid_page_size},
      {"huge limit", {std::nullopt, 18446744073709551615ULL}, errors::invalid_page_size},
      {"cursor of 512 bytes", {longest, std::nullopt}, std::nullopt, 50},
      {"empty cursor", {"", 5}, std::nullopt, 5},
      {"cursor of 513 bytes", {too_long, std::nullopt}, errors::invalid_cursor},
      {"both wrong", {too_long, 0}, errors::invalid_page_size},
  };
  for (const PageCase& c : cases) {
    const auto page = check_page_query(c.query);
    if (c.refusal) {
      // Fatal, since reading the error of a successful result is not allowed.
      ASSERT_FALSE(page.has_value()) << c.label;
      EXPECT_EQ(page.error(), *c.refusal) << c.label;
      EXPECT_EQ(page.error().status, 400) << c.label;
      continue;
    }
    ASSERT_TRUE(page.has_value()) << c.label;
    EXPECT_EQ(page->limit, c.limit) << c.label;
    // The cursor must come through unchanged, absent or empty as given, because its number is not
    // judged at this step.
    EXPECT_EQ(page->cursor, c.query.cursor) << c.label;
  }
}

struct CursorCase {
  std::string cursor;
  std::optional<std::uint64_t> offset;
};

TEST(PageRules, CursorsAreUnsignedDecimalOffsets) {
  // Size is judged by value and not by the count of digits: 512 zeros read as 0, while
  // 18446744073709551616, one past the largest 64-bit value, gives nothing. A single leading plus
  // is accepted, but any minus is refused, even in -0. White space is not trimmed on either side.
  const CursorCase cases[] = {
      {"0", 0},
      {"50", 50},
      {"005", 5},
      {"+5", 5},
      {std::string(512, '0'), 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"++5", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // a digit of another script
  };
  // Both sides are optionals, so a refused cursor matches only a row without an offset, and a
  // wrongly accepted 0 does not pass as a refusal.
  for (const CursorCase& c : cases) EXPECT_EQ(read_cursor(c.cursor), c.offset) << c.cursor;
}

}  // namespace
}  // namespace brackmoor::remote::wire
