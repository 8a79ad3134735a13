/*
 * Splits a query into search terms and quotes them for FTS5, then orders, filters and reduces the
 * JSON results of a search. The splitter collects characters in a buffer and hands it to
 * finish_query_term at each separator and once more at the end; a set finds repeats while a vector
 * keeps the order. Nothing is shared between calls.
 */
#include "records/chat_search/query_terms.h"

#include "common/text/text.h"
#include "common/text/unicode_classes.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace brackmoor::records {
namespace {

// Written in lower case because terms are lowered before the lookup. The space ending each line of
// the literal keeps "our" and "please" apart.
constexpr std::string_view kStopWords =
    "a an and are as at be but by can could did do for from had has have how i if in is it just me my of on or our "
    "please so that the their them there these they this to us was we were what when where which who will with "
    "would you your";

std::unordered_set<std::string_view> stop_word_set() {
  std::unordered_set<std::string_view> words;
  words.reserve(64);
  std::size_t pos = 0;
  while (pos < kStopWords.size()) {
    // After the last word find gives npos; without the min, space + 1 would wrap to 0 and the loop
    // would start over.
    const std::size_t space = std::min(kStopWords.find(' ', pos), kStopWords.size());
    words.insert(kStopWords.substr(pos, space - pos));
    pos = space + 1;
  }
  return words;
}

// Since "-" and "_" belong to terms, "chat-index" stays whole, while "don't" splits into "don" and
// a "t" that is too short to keep.
bool is_term_character(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  }
  return common::text::is_alphabetic(c) || common::text::is_numeric_category(c);
}

/// Ends the current term: lower-cased and kept unless short, a stop word,
/// a repeat or one too many; the buffer is emptied in every case.
void finish_query_term(std::string& buffer, const std::unordered_set<std::string_view>& stop_words,
                       std::unordered_set<std::string>& taken, std::vector<std::string>& terms) {
  if (buffer.empty()) return;
  std::string term = common::text::to_lower(buffer);
  // Cleared before the tests, so a rejected word cannot run into the next one.
  buffer.clear();
  if (common::text::count_utf16_units(term) < 2 || stop_words.contains(term) || taken.contains(term) ||
      terms.size() >= kMaxQueryTerms) {
    return;
  }
  // The set takes its copy first, as the move below empties the string.
  taken.insert(term);
  terms.push_back(std::move(term));
}

double score_of(const boost::json::object& result) {
  const boost::json::value* score = result.if_contains("score");
  if (score == nullptr) return 0.0;
  // NaN becomes 0 because it would break the strict weak ordering std::stable_sort requires.
  if (score->is_double()) return std::isnan(score->get_double()) ? 0.0 : score->get_double();
  if (score->is_int64()) return static_cast<double>(score->get_int64());
  if (score->is_uint64()) return static_cast<double>(score->get_uint64());
  return 0.0;
}

}  // namespace

// "How is the Parser-config parsed? parser-config" gives "parser-config" and "parsed".
std::vector<std::string> chat_query_terms(std::string_view query) {
  const auto stop_words = stop_word_set();
  std::unordered_set<std::string> taken;
  std::vector<std::string> terms;
  std::string buffer;
  for (std::size_t pos = 0; pos < query.size();) {
    std::size_t length = 0;
    const char32_t c = common::text::code_point_at(query, pos, length);
    if (is_term_character(c)) {
      buffer.append(query.substr(pos, length));
    } else {
      finish_query_term(buffer, stop_words, taken, terms);
    }
    pos += length;
  }
  // A query that ends in a word has no separator to finish it.
  finish_query_term(buffer, stop_words, taken, terms);
  return terms;
}

std::vector<std::string> fts_phrase_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> phrases;
  phrases.reserve(terms.size());
  for (const std::string& term : terms) {
    // Inside quotes FTS5 reads "-" as text, not as query syntax. A term a"b becomes "a""b".
    std::string phrase = "\"";
    for (const char c : term) {
      if (c == '"') phrase.push_back('"');
      phrase.push_back(c);
    }
    phrase.push_back('"');
    phrases.push_back(std::move(phrase));
  }
  return phrases;
}

void sort_by_score(std::vector<boost::json::object>& results) {
  std::stable_sort(results.begin(), results.end(), [](const boost::json::object& a, const boost::json::object& b) {
    return score_of(a) > score_of(b);
  });
}

boost::json::array match_references(const std::vector<boost::json::object>& matches) {
  boost::json::array references;
  references.reserve(matches.size());
  for (const boost::json::object& match : matches) {
    boost::json::object reference;
    reference.reserve(2);
    const boost::json::value* chat_id = match.if_contains("chatId");
    const boost::json::value* message_id = match.if_contains("messageId");
    reference.emplace("chatId", chat_id ? *chat_id : boost::json::value());
    reference.emplace("messageId", message_id ? *message_id : boost::json::value());
    references.emplace_back(std::move(reference));
  }
  return references;
}

std::vector<boost::json::object> outcome_records(const std::vector<boost::json::object>& records) {
  std::vector<boost::json::object> outcomes;
  for (const boost::json::object& record : records) {
    const boost::json::value* kind = record.if_contains("kind");
    // The type test has to precede get_string, which requires a string value.
    if (kind && kind->is_string() && kind->get_string() == "outcome") outcomes.push_back(record);
  }
  return outcomes;
}

}  // namespace brackmoor::records
