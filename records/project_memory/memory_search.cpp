/*
 * Answers a query with chat matches and project memory records ranked in one list. The chat search
 * runs first, then the active records are read in a store run that drops those whose source no
 * longer holds. Scoring happens after that run, by term coverage and, when a model is loaded, by
 * vector similarity. The merged list is sorted and cut to the limit, and the completeness flags
 * are taken from the chat search result.
 */
#include "records/project_memory/memory_search.h"

#include "common/json/json.h"
#include "records/chat_search/chat_row_map.h"
#include "records/chat_search/chat_search_store.h"
#include "records/chat_search/chunk_vectors.h"
#include "records/chat_search/memory_record.h"
#include "records/chat_search/memory_text.h"
#include "records/chat_search/query_terms.h"
#include "records/project_memory/memory_listing.h"
#include "records/project_memory/memory_sql.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <map>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using common::sqlite::Connection;

// Columns are read by position further down: index 8, counted from zero, is source_quote. Keep
// this order in step with memory_record_from_row.
constexpr std::string_view kActiveRecordsSql =
    "SELECT id,project_id,text,topic,kind,status,source_chat_id,source_message_id,source_quote,source_chat_title,"
    "created_at,updated_at,revision,origin,supersedes_id,last_used_at,usage_count FROM project_memory_records WHERE "
    "project_id=?1 AND tombstone=0 AND status='active'";

// A record that still rests on its source, with its metadata.
struct Candidate {
  bj::object record;
  bj::value metadata;
};

// The project's active records whose source still holds, under the lock.
common::Result<std::vector<Candidate>> standing_records(Connection& connection, std::string_view project_id,
                                                        const std::map<std::string_view, std::string_view>& titles) {
  // All rows are collected before the checks begin. The inner block closes the statement, so the
  // metadata and message queries below don't run while it is still open.
  std::vector<bj::object> rows;
  {
    auto statement = memory_sql::bound(connection, kActiveRecordsSql, project_id);
    if (!statement) return std::unexpected(std::move(statement.error()));
    while (true) {
      auto row = memory_sql::first_row(*statement);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto record = memory_record_from_row(*statement);
      if (!record) return std::unexpected(std::move(record.error()));
      // The source columns as the match shows them: the quote may be null.
      const auto quote = statement->column_optional_text(8);
      if (auto* source = record->if_contains("source"); source && source->is_object()) {
        source->get_object()["quote"] = quote ? bj::value(*quote) : bj::value(nullptr);
      }
      rows.push_back(std::move(*record));
    }
  }
  std::vector<Candidate> standing;
  for (auto& record : rows) {
    auto read = read_memory_metadata(connection, common::json::text_member(record, "id"));
    if (!read) return std::unexpected(std::move(read.error()));
    bj::value metadata = std::move(*read);
    // A record without a source object has nothing to verify and always stands.
    if (bj::value* source = record.if_contains("source"); source && source->is_object()) {
      bj::object& from = source->get_object();
      const std::string_view chat_id = common::json::text_member(from, "chatId");
      const auto title = titles.find(chat_id);
      // A source chat missing from the caller's list removes the record from the results, even if
      // its message is still indexed.
      if (title == titles.end()) continue;
      auto content = read_indexed_message(connection, chat_id, common::json::text_member(from, "messageId"),
                                          IndexedRoles::Any);
      if (!content) return std::unexpected(std::move(content.error()));
      // Records with an "operation" in their metadata skip the quote check but still need a listed
      // chat.
      const bool operation = metadata.is_object() && metadata.get_object().contains("operation");
      if (!operation) {
        const std::string_view quote = common::json::text_member(from, "quote");
        // The quote must occur in the indexed message exactly. "use tabs" holds while the message
        // reads "please use tabs here" and fails once it reads "use spaces".
        if (!content->has_value() || (*content)->find(quote) == std::string::npos) continue;
      }
      from["chatTitle"] = title->second;
    }
    standing.push_back(Candidate{std::move(record), std::move(metadata)});
  }
  return standing;
}

// The dot product of two unit vectors in [0, 1]; 0 unless both are whole.
float semantic_score(const std::optional<TextVector>& query, const std::optional<TextVector>& text) {
  if (!query || !text || query->size() != 64 || text->size() != 64) return 0.0F;
  float dot = 0.0F;
  for (std::size_t i = 0; i < 64; ++i) {
    // One NaN or infinity makes the whole score 0. A NaN would otherwise pass through the clamp
    // and upset the sorting.
    if (!std::isfinite((*query)[i]) || !std::isfinite((*text)[i])) return 0.0F;
    dot += (*query)[i] * (*text)[i];
  }
  // Opposed vectors count as unrelated: -0.3 becomes 0. Rounding slightly above 1 is brought back
  // to 1.
  return std::max(std::clamp(dot, -1.0F, 1.0F), 0.0F);
}

bj::object record_match(const Candidate& candidate, float keyword, float semantic, float score) {
  const bj::object& record = candidate.record;
  // A member the record lacks is written as null, so memory matches share one set of keys.
  const auto member = [&](std::string_view key) { return common::json::member_or_null(record, key); };
  bj::object match;
  match.reserve(22);
  match.emplace("type", "project-memory");
  for (const char* key : {"id", "projectId", "text", "topic", "kind", "status", "source", "createdAt", "updatedAt",
                          "revision", "origin"}) {
    match.emplace(key, member(key));
  }
  match.emplace("metadata", candidate.metadata);
  for (const char* key : {"supersedesId", "lastUsedAt", "usageCount"}) match.emplace(key, member(key));
  match.emplace("keywordScore", static_cast<double>(keyword));
  match.emplace("semanticScore", static_cast<double>(semantic));
  match.emplace("score", static_cast<double>(score));
  match.emplace("scoreType", "heuristic");
  match.emplace("relevanceIsHeuristic", true);
  return match;
}

}  // namespace

common::Result<bj::object> search_project_memory(ChatSearchStore& store, std::string_view project_id,
                                                 const std::vector<MemoryChat>& chats, std::string_view query,
                                                 std::size_t limit) {
  // This takes the store itself and is called outside the run below, which is for the records
  // alone.
  auto chat_result =
      search_chat_memory(store, chats, query, std::min(limit, kMemorySearchChatMatches), kMemorySearchChatBudget);
  if (!chat_result) return std::unexpected(std::move(chat_result.error()));
  const std::vector<std::string> terms = chat_query_terms(query);
  std::map<std::string_view, std::string_view> titles;
  // For a repeated chat id the last title wins here. The keys and titles are views into `chats`.
  for (const auto& [id, title] : chats) titles.insert_or_assign(id, title);

  // The candidates own their JSON, so they remain usable after the run has ended and the
  // connection is out of reach.
  auto standing = store.run([&](Connection& connection) { return standing_records(connection, project_id, titles); });
  if (!standing) return std::unexpected(std::move(standing.error()));

  // Embedding happens outside the lock, through the vector cache.
  const bool model_loaded = store.model() != nullptr;
  // While this stays empty no record text is embedded, and every record keeps a semantic score of
  // 0.
  std::optional<TextVector> query_vector;
  if (model_loaded) {
    auto embedded = cached_text_vector(store, query);
    if (!embedded) return std::unexpected(std::move(embedded.error()));
    query_vector = std::move(*embedded);
  }
  std::vector<bj::object> candidates;
  if (bj::value* matches = chat_result->if_contains("matches"); matches && matches->is_array()) {
    for (bj::value& match : matches->get_array()) {
      if (match.is_object()) candidates.push_back(std::move(match.get_object()));
    }
  }
  for (const Candidate& candidate : *standing) {
    const std::string_view text = common::json::text_member(candidate.record, "text");
    const float keyword = term_coverage(terms, text);
    float semantic = 0.0F;
    if (query_vector) {
      auto embedded = cached_text_vector(store, text);
      if (!embedded) return std::unexpected(std::move(embedded.error()));
      semantic = semantic_score(query_vector, *embedded);
    }
    // Any term coverage keeps a record, however weak its similarity. Without it, the similarity
    // must reach the floor.
    if (keyword == 0.0F && semantic < kSemanticFloor) continue;
    // Without a model the keyword score is used unweighted, so a coverage of 0.5 scores 0.5 and is
    // not scaled down for a missing semantic part. The flag was read once before the loop, so all
    // records are scored by the same formula.
    const float score =
        model_loaded ? std::clamp(kKeywordWeight * keyword + kSemanticWeight * semantic, 0.0F, 1.0F) : keyword;
    candidates.push_back(record_match(candidate, keyword, semantic, score));
  }
  // Chat matches and records compete here on score alone, so the cut has to come after the sort.
  sort_by_score(candidates);
  // A limit of 0 still allows one match, and a large one stops at kMemorySearchMaxMatches.
  const std::size_t cut = std::clamp<std::size_t>(limit, 1, kMemorySearchMaxMatches);
  bj::array matches;
  for (std::size_t i = 0; i < candidates.size() && i < cut; ++i) matches.emplace_back(std::move(candidates[i]));
  const bj::value* index_complete = chat_result->if_contains("indexComplete");
  // A missing or non-boolean flag counts as incomplete. The same value fills both "complete" and
  // "indexComplete".
  const bool complete = index_complete && index_complete->is_bool() && index_complete->get_bool();
  const bj::value* semantic_complete = chat_result->if_contains("semanticComplete");
  bj::object answer;
  answer.reserve(6);
  answer.emplace("matches", std::move(matches));
  answer.emplace("retrieval", memory_retrieval_status(store));
  answer.emplace("complete", complete);
  answer.emplace("indexComplete", complete);
  // This is the chat search's own value, or null if it gave none; the scoring of records above
  // does not affect it.
  answer.emplace("semanticComplete", semantic_complete ? *semantic_complete : bj::value(nullptr));
  // Outcomes stay empty in a search answer; the key matches the one that listing fills.
  answer.emplace("outcomes", bj::array());
  return answer;
}

}  // namespace brackmoor::records
