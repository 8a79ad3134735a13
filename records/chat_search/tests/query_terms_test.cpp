/*
 * Follows a chat question as it becomes search terms, then checks the helpers that order and
 * reduce result objects. The question is split into lower-cased words; common words, short words
 * and repeats are dropped, and a limit applies to the rest. Each term can then be quoted as a
 * full-text phrase, so characters that are operators in a query are matched as text. The result
 * helpers take JSON objects whose fields may be missing or of the wrong type, and have to cope
 * without failing.
 */
#include "records/chat_search/query_terms.h"

#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using Terms = std::vector<std::string>;

struct TermCase {
  const char* query;
  Terms terms;
};

TEST(ChatQueryTerms, KeepsTheDistinctiveLowerCasedWords) {
  std::string thirty;
  Terms first_24;
  for (int i = 0; i < 30; ++i) {
    thirty += " word" + std::to_string(i);
    // Thirty different words go in and only the first 24 may come out, in the order of the query.
    if (i < 24) first_24.push_back("word" + std::to_string(i));
  }
  // A term needs at least two UTF-16 units: "Don't" splits into "don" and "t", and "t" is dropped.
  // "vs" is long enough and stays, so "OR" in a later case goes because it is a common word, not
  // because of its length. The last case points into `thirty`, which must not change while `cases`
  // is in use.
  const std::vector<TermCase> cases = {
      {"How do I fix the build-cache?", {"fix", "build-cache"}},
      {"Don't", {"don"}},
      {"C# vs F#", {"vs"}},
      {"Build BUILD build", {"build"}},
      {"Where is the parser config?", {"parser", "config"}},
      {"what is the", {}},
      {"", {}},
      {"snake_case and kebab-case", {"snake_case", "kebab-case"}},
      {"\xE6\x97\xA5\xE6\x9C\xAC", {"\xE6\x97\xA5\xE6\x9C\xAC"}},  // 日本: two units
      {"\xE6\x97\xA5", {}},                                        // one ideograph: too short
      {"\xF0\x90\x90\x80", {"\xF0\x90\x90\xA8"}},                  // Deseret capital: two units, lower-cased
      {"x\xC2\xB2 \xE2\x85\xA0\xE2\x85\xA1", {"x\xC2\xB2", "\xE2\x85\xB0\xE2\x85\xB1"}},  // No, Nl (Ⅰ→ⅰ)
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}},            // final sigma
      {"caf\xC3\xA9\xE2\x82\xAC" "5", {"caf\xC3\xA9"}},  // the euro sign ends a word; "5" is short
      {"config\" OR chat_id:*", {"config", "chat_id"}},
      {"NEAR(a b) ^x", {"near"}},
      {thirty.c_str(), first_24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(chat_query_terms(c.query), c.terms);
  }
  // The length is given because a plain literal would end at the NUL. The NUL acts as a word break
  // and does not cut the query short.
  EXPECT_EQ(chat_query_terms(std::string("ab\0cd", 5)), (Terms{"ab", "cd"}));
}

TEST(FtsPhraseTerms, QuotesEachTermAndDoublesInnerQuotes) {
  // Doubling is how a quote is escaped inside an FTS string: con"fig becomes "con""fig". An empty
  // term is kept as an empty phrase, so output and input line up one to one.
  EXPECT_EQ(fts_phrase_terms({"parser", "con\"fig", ""}), (Terms{"\"parser\"", "\"con\"\"fig\"", "\"\""}));
  EXPECT_TRUE(fts_phrase_terms({}).empty());
}

TEST(ResultHelpers, SortKeepsEqualScoresInOrderAndCountsOddScoresAsZero) {
  // The integer 1 counts as a score and puts f first, ahead of c at 0.9. Then a and d tie at 0.5
  // and keep their input order. b has no score and e has a string, so both count as zero and also
  // stay in order.
  std::vector<bj::object> results = {
      {{"id", "a"}, {"score", 0.5}}, {{"id", "b"}},           {{"id", "c"}, {"score", 0.9}},
      {{"id", "d"}, {"score", 0.5}}, {{"id", "e"}, {"score", "1"}}, {{"id", "f"}, {"score", 1}},
  };
  sort_by_score(results);
  std::string order;
  for (const auto& result : results) order += result.at("id").as_string();
  EXPECT_EQ(order, "fcadbe");
}

TEST(ResultHelpers, ReferencesAndOutcomes) {
  const std::vector<bj::object> matches = {{{"chatId", "c1"}, {"messageId", "m1"}, {"score", 1}},
                                           {{"messageId", "m2"}}};
  // Only the two ids are copied, so `score` disappears, and a missing `chatId` is written as null
  // instead of being left out.
  EXPECT_EQ(common::json::to_string(bj::value(match_references(matches))),
            R"([{"chatId":"c1","messageId":"m1"},{"chatId":null,"messageId":"m2"}])");
  const std::vector<bj::object> records = {
      {{"id", "r1"}, {"kind", "outcome"}}, {{"id", "r2"}, {"kind", "fact"}}, {{"id", "r3"}},
      {{"id", "r4"}, {"kind", "outcome"}}, {{"id", "r5"}, {"kind", 1}}};
  // r3 has no kind and r5 has a number for one; both are passed over without an error, and the
  // order of the rest is kept.
  const auto outcomes = outcome_records(records);
  ASSERT_EQ(outcomes.size(), 2U);
  EXPECT_EQ(outcomes[0].at("id").as_string(), "r1");
  EXPECT_EQ(outcomes[1].at("id").as_string(), "r4");
}

}  // namespace
}  // namespace brackmoor::records
