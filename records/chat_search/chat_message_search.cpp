/*
 * Turns a query into a full-text expression of its terms, runs it inside the store's callback and
 * sorts the rows, best first, into messages returned whole and messages left out for their size.
 * The expression is built before the store is entered, so a query without terms never reaches it.
 * Both answers share one frame, to which only a finished search adds the characters used.
 */
#include "records/chat_search/chat_message_search.h"

#include "common/text/text.h"
#include "records/chat_search/chat_search_store.h"
#include "records/chat_search/query_terms.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <limits>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;

// bm25 gives better matches lower values, so ascending order puts the best first. The 40 rows
// include those the loop later skips as excluded, which therefore use up places.
constexpr std::string_view kSearchMessagesSql =
    "SELECT chat_id,message_id,role,at,content FROM messages WHERE messages MATCH ?1 AND chat_id=?2 "
    "ORDER BY bm25(messages) LIMIT 40";

// Compares b with the room left above a, because a + b itself could wrap round to a small number
// and pass for a short message.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max() : a + b;
}

// Joined by OR, so a message holding just one of the phrases is found and the ranking decides its
// place.
std::string match_expression(const std::vector<std::string>& terms) {
  std::string expression;
  for (const std::string& phrase : fts_phrase_terms(terms)) {
    if (!expression.empty()) expression += " OR ";
    expression += phrase;
  }
  return expression;
}

bj::object search_frame(bj::array matches, bj::array omitted, std::string_view query) {
  bj::object result;
  // Four members are set here; the fifth place is for "characters", which the caller adds after a
  // search.
  result.reserve(5);
  result.emplace("matches", std::move(matches));
  result.emplace("omitted", std::move(omitted));
  result.emplace("source", "current-chat");
  result.emplace("query", query);
  return result;
}

}  // namespace

common::Result<bj::object> search_chat_messages(ChatSearchStore& store, std::string_view chat_id,
                                                std::string_view query, std::size_t max_hits, std::size_t budget,
                                                const std::vector<std::string>& excluded_ids) {
  const std::vector<std::string> terms = chat_query_terms(query);
  if (terms.empty()) return search_frame({}, {}, query);
  const std::string expression = match_expression(terms);
  return store.run([&](common::sqlite::Connection& connection) -> common::Result<bj::object> {
    auto statement = connection.cached(kSearchMessagesSql);
    if (!statement) return common::sqlite::storage_error(std::move(statement.error()));
    if (auto bound = statement->bind_all(expression, chat_id); !bound) {
      return common::sqlite::storage_error(std::move(bound.error()));
    }
    bj::array matches;
    bj::array omitted;
    std::size_t used = 0;
    for (;;) {
      auto stepped = statement->step();
      if (!stepped) return common::sqlite::storage_error(std::move(stepped.error()));
      if (!*stepped) break;
      std::string texts[5];
      for (int i = 0; i < 5; ++i) {
        common::sqlite::Value value = statement->column_value(i);
        auto* text = std::get_if<std::string>(&value);
        if (text == nullptr)
          return std::unexpected(common::CoreError::storage("column " + std::to_string(i) + " is not text"));
        texts[i] = std::move(*text);
      }
      auto& [row_chat, message_id, role, at, content] = texts;
      if (row_chat != chat_id) continue;
      if (std::find(excluded_ids.begin(), excluded_ids.end(), message_id) != excluded_ids.end()) continue;
      // Only whole matches count towards max_hits. Once they reach it the loop ends, so later rows
      // are not listed as omitted either.
      if (matches.size() >= max_hits) break;
      const std::size_t length = common::text::count_utf16_units(content);
      // A message that does not fit is passed over without ending the search: with a budget of 100
      // and lengths 60, 50 and 30, the first and third are returned (90 used) and the second is
      // omitted.
      if (saturating_add(used, length) <= budget) {
        bj::object match;
        match.reserve(5);
        match.emplace("messageId", message_id);
        match.emplace("role", role);
        match.emplace("at", at);
        match.emplace("content", content);
        match.emplace("fullText", true);
        matches.emplace_back(std::move(match));
        used = saturating_add(used, length);
      } else {
        bj::object skipped;
        skipped.reserve(3);
        skipped.emplace("messageId", message_id);
        skipped.emplace("characters", length);
        skipped.emplace("reason", kOmittedForBudgetText);
        omitted.emplace_back(std::move(skipped));
      }
    }
    bj::object result = search_frame(std::move(matches), std::move(omitted), query);
    result.emplace("characters", used);
    return result;
  });
}

}  // namespace brackmoor::records
