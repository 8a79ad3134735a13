/*
 * Answers a memory query over a set of chats with scored transcript chunks, ranked by term
 * coverage and, when a model is loaded, by vector similarity. search_chat_memory works in two
 * store runs with the slow embedding between them: the first gathers candidates chat by chat,
 * rebuilding incomplete chunk rows on the way, and the second stores the new vectors and reads the
 * statuses back. Scoring, ranking and the cut to the character budget then need just the gathered
 * candidates. Candidates point at entries of the title map, so that map has to outlive them and
 * stay unchanged. A storage error at any step ends the search with that error instead of a partial
 * answer.
 */
#include "records/chat_search/chat_memory_search.h"

#include "common/crypto/crypto.h"
#include "common/text/text.h"
#include "records/chat_search/chat_row_map.h"
#include "records/chat_search/chat_search_store.h"
#include "records/chat_search/chunk_vectors.h"
#include "records/chat_search/memory_text.h"
#include "records/chat_search/query_terms.h"
#include "records/chat_search/transcript_chunks.h"
#include "records/embedding/text_embedding.h"
#include "records/storage/timestamp.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <unordered_set>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;

// In the key's order; gather_chat puts the newest first (see there).
constexpr std::string_view kChatChunksSql =
    "SELECT message_id,role,at,content,start_offset,end_offset,message_length FROM transcript_chunks WHERE "
    "chat_id=?1 ORDER BY message_id,start_offset";
// Read once per chat: the records table has no index that starts with the
// source chat, so a look-up per message would scan it once a message.
constexpr std::string_view kRetractedSql =
    "SELECT DISTINCT source_message_id FROM project_memory_records WHERE source_chat_id=?1 AND "
    "source_message_id IS NOT NULL AND (tombstone!=0 OR status!='active' OR (origin='user' AND source_quote IS NOT "
    "NULL AND text!=source_quote))";
constexpr std::string_view kRebuildDeleteChunksSql = "DELETE FROM transcript_chunks WHERE chat_id=?1";
constexpr std::string_view kRebuildDeleteVectorsSql = "DELETE FROM project_memory_chunk_vectors WHERE chat_id=?1";
// The order by time and message id fixes the order in which a rebuild inserts chunks. The role
// filter matters because the chat's tool results and attachments have full-text rows too, and
// those must not become transcript chunks.
constexpr std::string_view kRebuildMessagesSql =
    "SELECT message_id,role,at,content FROM messages WHERE chat_id=?1 AND role IN ('user','assistant') ORDER BY "
    "at,message_id";
// The same rows found through the chat's row map instead of a whole-table scan.
constexpr std::string_view kRebuildMappedMessagesSql =
    "SELECT message_id,role,at,content FROM messages WHERE rowid BETWEEN ?2 AND ?3 AND chat_id=?1 AND role IN "
    "('user','assistant') ORDER BY at,message_id";
constexpr std::string_view kRebuildInsertChunkSql =
    "INSERT INTO transcript_chunks(chat_id,message_id,role,at,content,start_offset,end_offset,message_length,"
    "content_hash) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)";

/// A chat to search: its id and the title its matches carry.
using TitledChat = std::pair<const std::string, std::string>;

/// One chunk that may become a match.
struct Candidate {
  // Points at an entry of the title map in search_chat_memory, not at a copy. Map nodes stay put,
  // so the pointer survives the sorting and moving of candidates.
  const TitledChat* chat = nullptr;
  UnembeddedChunk chunk;  // message id, start offset, content, content hash
  std::string role;
  std::string at;
  // End of the chunk within its message, in UTF-16 units like start_offset and message_length;
  // match_object compares and adds these, so the units must agree.
  std::int64_t end_offset = 0;
  std::int64_t message_length = 0;
  // Result of term_coverage for the chunk; 0 means no query term was found, which leaves
  // similarity as the one way to become a match.
  float keyword = 0.0F;
  // Empty without a model or when no stored vector fits the content hash; search_chat_memory then
  // fills it if the query has a vector and the embedding is finite.
  std::optional<TextVector> vector;
};

/// A scored candidate, by its place among the candidates.
struct Ranked {
  // The value ranked by: a weighted mix with a model, the plain keyword value without one.
  float score = 0.0F;
  float semantic = 0.0F;
  // An index into the candidates, so sorting moves three small values and leaves texts and vectors
  // where they are.
  std::size_t candidate = 0;
};

// Guards the dot product: a missing vector, a wrong width, or one NaN or infinite component makes
// the vector unusable. One bad component would otherwise spoil the whole sum and, through it, the
// ordering of scores.
bool finite_vector(const std::optional<TextVector>& vector) {
  return vector && vector->size() == kTextVectorWidth &&
         std::all_of(vector->begin(), vector->end(), [](float v) { return std::isfinite(v); });
}

// A dot product can be negative or exceed 1 by rounding: -0.2 becomes 0 and 1.03 becomes 1.
float clamp_unit(float value) { return std::clamp(value, 0.0F, 1.0F); }

// The answer for a search with nothing to look for. It reads no chat rows and reports completeness
// as true, and it lacks the keys "semanticComplete", "omitted", "characters" and "usedIds" that a
// full answer carries.
bj::object short_answer(const ChatSearchStore& store) {
  bj::object answer;
  answer.reserve(6);
  answer.emplace("source", "project-chat-memory");
  answer.emplace("matches", bj::array());
  answer.emplace("retrieval", memory_retrieval_status(store));
  answer.emplace("complete", true);
  answer.emplace("indexComplete", true);
  answer.emplace("resultBudgetComplete", true);
  return answer;
}

/// Rebuilds the chat's transcript chunks from its indexed messages, its
/// chunk vectors dropped (they are embedded again outside the lock).
common::Status rebuild_chat_chunks(common::sqlite::Connection& connection, std::string_view chat_id,
                                   bool model_loaded) {
  // The deletes, the inserts and the status row belong to one transaction, so a failure halfway
  // cannot leave a chat with part of its chunks and a status that claims otherwise.
  return common::sqlite::write_transaction(
      connection, common::sqlite::TransactionMode::Deferred, [&](common::sqlite::Connection& inner) -> common::Status {
        // Old chunks go first because the loop below inserts the full set again; the vectors go
        // with them since they belong to those chunks.
        if (auto done = execute_statement(inner, kRebuildDeleteChunksSql, chat_id); !done) return done;
        if (auto done = execute_statement(inner, kRebuildDeleteVectorsSql, chat_id); !done) return done;
        auto map = read_chat_row_map(inner, chat_id);
        if (!map) return std::unexpected(std::move(map.error()));
        const bool mapped = map->has_value();
        // A map without a first rowid means the chat has no message rows, so there is no range to
        // scan. The status is still written, as complete with zero messages and chunks, after the
        // deletes above.
        if (mapped && !(*map)->first_rowid) {
          return write_chat_index_status(inner, chat_id, 0, 0, 0, true, model_loaded);
        }
        // The mapped statement takes three parameters and the plain one takes one, so the binding
        // below must follow the same choice. The chat id filter stays in the mapped form because
        // rows of other chats may lie within the rowid range.
        auto rows = inner.prepare(mapped ? kRebuildMappedMessagesSql : kRebuildMessagesSql);
        if (!rows) return common::sqlite::storage_error(std::move(rows.error()));
        auto bound =
            mapped ? rows->bind_all(chat_id, *(*map)->first_rowid, *(*map)->last_rowid) : rows->bind(1, chat_id);
        if (!bound) return common::sqlite::storage_error(std::move(bound.error()));
        auto insert = inner.cached(kRebuildInsertChunkSql);
        if (!insert) return common::sqlite::storage_error(std::move(insert.error()));
        std::int64_t messages = 0;
        std::int64_t chunks = 0;
        bool complete = true;
        for (;;) {
          auto stepped = rows->step();
          if (!stepped) return common::sqlite::storage_error(std::move(stepped.error()));
          if (!*stepped) break;
          const std::string message_id = rows->column_text(0);
          const std::string role = rows->column_text(1);
          const std::string at = rows->column_text(2);
          const std::string content = rows->column_text(3);
          // Blank messages yield no chunks and are not counted, and they leave the chat complete.
          if (common::text::is_blank(content)) continue;
          // The limit counts Unicode scalars, whereas the stored length and offsets are UTF-16
          // units: an emoji outside the basic plane counts 1 here and 2 there. An oversized
          // message is left out and marks the chat incomplete, but the remaining messages are
          // still chunked.
          if (common::text::count_scalars(content) > 2'000'000) {
            complete = false;
            continue;
          }
          ++messages;
          const auto length = static_cast<std::int64_t>(common::text::count_utf16_units(content));
          for (const TranscriptChunk& chunk : chunk_message_text(content)) {
            // The length is that of the whole message, repeated on its chunks, which lets
            // match_object tell from a single row whether a chunk covers the full text. The hash
            // is that of the chunk's own text.
            if (auto b = insert->bind_all(chat_id, message_id, role, at, chunk.content,
                                          static_cast<std::int64_t>(chunk.start_offset),
                                          static_cast<std::int64_t>(chunk.end_offset), length,
                                          common::crypto::sha256_hex(chunk.content));
                !b) {
              return common::sqlite::storage_error(std::move(b.error()));
            }
            if (auto done = insert->run(); !done) return common::sqlite::storage_error(std::move(done.error()));
            // The statement is reused for the next chunk, and SQLite refuses new bindings on a
            // statement that has been stepped and not reset.
            insert->reset();
            ++chunks;
          }
        }
        return write_chat_index_status(inner, chat_id, messages, chunks, 0, complete, model_loaded);
      });
}

/// The chat's messages that a memory record retracted (one look-up per
/// chat: the records table has no index that starts with the source chat).
common::Status read_retracted_messages(common::sqlite::Connection& connection, const std::string& chat_id,
                                       std::unordered_set<std::string>& retracted) {
  // A message counts as retracted when a record drawn from it is tombstoned, is no longer active,
  // or came from the user and now reads differently from its quote. One such record is enough,
  // even if others from the same message still stand.
  auto ids = connection.cached(kRetractedSql);
  if (!ids) return common::sqlite::storage_error(std::move(ids.error()));
  if (auto bound = ids->bind(1, chat_id); !bound) return common::sqlite::storage_error(std::move(bound.error()));
  for (;;) {
    auto stepped = ids->step();
    if (!stepped) return common::sqlite::storage_error(std::move(stepped.error()));
    if (!*stepped) break;
    retracted.insert(ids->column_text(0));
  }
  return {};
}

/// Brings the chat up to date when needed and adds its chunks to the
/// candidates; retracted messages are left out, and without a model so is
/// every chunk that holds no query term (nothing else could make it a
/// match), before the rest of its row is read.
common::Status gather_chat(common::sqlite::Connection& connection, const TitledChat& chat,
                           const std::vector<std::string>& terms, bool model_loaded,
                           std::vector<Candidate>& candidates) {
  const std::string& chat_id = chat.first;
  auto status = read_chat_index_status(connection, chat_id);
  if (!status) return std::unexpected(std::move(status.error()));
  // Without a model, missing vectors are no reason to look further. With one, a chat that is
  // complete but lacks vectors enters this branch and leaves it without a rebuild; its vectors are
  // made later, outside the lock.
  if (!(status->complete && (!model_loaded || status->vector_complete))) {
    auto exists = chat_has_indexed_messages(connection, chat_id);
    if (!exists) return std::unexpected(std::move(exists.error()));
    // A chat with no indexed messages has nothing to rebuild from, so its chunks and status are
    // left as they are.
    if (*exists) {
      // Complete rows whose vectors are missing need only the embedding.
      if (!status->complete) {
        if (auto rebuilt = rebuild_chat_chunks(connection, chat_id, model_loaded); !rebuilt) return rebuilt;
      }
    }
  }
  auto rows = connection.cached(kChatChunksSql);
  if (!rows) return common::sqlite::storage_error(std::move(rows.error()));
  if (auto bound = rows->bind(1, chat_id); !bound) return common::sqlite::storage_error(std::move(bound.error()));
  // Marks where this chat's candidates begin. It is an index because the vector may reallocate
  // while growing, which would invalidate an iterator.
  const std::size_t first = candidates.size();
  std::optional<std::unordered_set<std::string>> retracted;
  for (;;) {
    auto stepped = rows->step();
    if (!stepped) return common::sqlite::storage_error(std::move(stepped.error()));
    if (!*stepped) break;
    // Read at the first chunk, so a chat without chunks costs no look-up. An empty set still
    // counts as read, which keeps the query from running again for the next row.
    if (!retracted) {
      if (auto read = read_retracted_messages(connection, chat_id, retracted.emplace()); !read) {
        return std::unexpected(std::move(read.error()));
      }
    }
    // Read where SQLite holds them; copied only for a chunk that is kept.
    const std::string_view message_id = rows->column_view(0);
    // The emptiness test spares building a string per row in the usual case of no retractions.
    if (!retracted->empty() && retracted->contains(std::string(message_id))) continue;
    const std::string_view content = rows->column_view(3);
    const float keyword = term_coverage(terms, content);
    // With a model the chunk is kept even at 0, since its similarity is not known yet.
    if (!model_loaded && keyword == 0.0F) continue;
    Candidate& candidate = candidates.emplace_back();
    candidate.chat = &chat;
    candidate.chunk.message_id = std::string(message_id);
    candidate.chunk.content = std::string(content);
    candidate.role = rows->column_text(1);
    candidate.at = rows->column_text(2);
    candidate.chunk.start_offset = std::max<std::int64_t>(rows->column_int64(4), 0);
    // A negative stored offset is raised to 0 before it serves as part of the vector's key and as
    // the match's start.
    candidate.end_offset = rows->column_int64(5);
    candidate.message_length = rows->column_int64(6);
    candidate.keyword = keyword;
  }
  rows->reset();
  // Newest first, then by message id and offset, as "ORDER BY at DESC,
  // message_id,start_offset" reads them (times compare byte for byte, as
  // SQLite compares text): the rows come in key order, which a stable sort
  // by time keeps among equal times, and only the kept rows are sorted,
  // where SQLite would have copied every row of the chat into a sorter.
  // The places are sorted, and each candidate then moved once.
  std::vector<std::size_t> order(candidates.size() - first);
  std::iota(order.begin(), order.end(), first);
  std::stable_sort(order.begin(), order.end(),
                   [&candidates](std::size_t a, std::size_t b) { return candidates[a].at > candidates[b].at; });
  std::vector<Candidate> sorted;
  sorted.reserve(order.size());
  // Moving into a second vector first is needed because writing straight back could overwrite a
  // candidate that has not been moved yet.
  for (const std::size_t place : order) sorted.push_back(std::move(candidates[place]));
  std::move(sorted.begin(), sorted.end(), candidates.begin() + static_cast<std::ptrdiff_t>(first));
  // Hashes and vectors serve the semantic score alone, so without a model the work ends here and
  // content_hash stays empty.
  if (!model_loaded) return {};
  for (std::size_t i = first; i < candidates.size(); ++i) {
    Candidate& candidate = candidates[i];
    // Computed from the text just read, so a vector stored for an earlier text at the same offset
    // does not match the look-up.
    candidate.chunk.content_hash = common::crypto::sha256_hex(candidate.chunk.content);
    auto vector = stored_chunk_vector(connection, chat_id, candidate.chunk.message_id, candidate.chunk.start_offset,
                                      candidate.chunk.content_hash);
    if (!vector) return std::unexpected(std::move(vector.error()));
    candidate.vector = std::move(*vector);
  }
  return {};
}

/// The match of a selected candidate; `content` is its chunk's text or the
/// prefix that fitted the budget.
bj::object match_object(const Candidate& candidate, std::string_view content, bool shortened, float semantic,
                        float score) {
  // A shortened match ends where its prefix ends: a chunk starting at 1000 with a 200-unit prefix
  // gets 1200, whatever end its row holds.
  const std::int64_t end_offset =
      shortened ? candidate.chunk.start_offset + static_cast<std::int64_t>(common::text::count_utf16_units(content))
                : candidate.end_offset;
  bj::object match;
  match.reserve(16);
  match.emplace("type", "transcript-chunk");
  match.emplace("chatId", candidate.chat->first);
  match.emplace("chatTitle", candidate.chat->second);
  match.emplace("messageId", candidate.chunk.message_id);
  match.emplace("role", candidate.role);
  match.emplace("at", candidate.at);
  match.emplace("content", content);
  match.emplace("startOffset", candidate.chunk.start_offset);
  match.emplace("endOffset", end_offset);
  match.emplace("messageLength", candidate.message_length);
  // True when the match is the entire message: start 0, end 500 and message length 500 qualify,
  // but a shortened prefix does not, nor does one chunk of several.
  match.emplace("fullText",
                !shortened && candidate.chunk.start_offset == 0 && candidate.end_offset == candidate.message_length);
  match.emplace("keywordScore", static_cast<double>(candidate.keyword));
  match.emplace("semanticScore", static_cast<double>(semantic));
  match.emplace("score", static_cast<double>(score));
  match.emplace("scoreType", "heuristic");
  match.emplace("relevanceIsHeuristic", true);
  return match;
}

}  // namespace

// The limit and budget bound the answer, not the work: chunks are gathered, embedded and scored
// for the given chats before either is applied. A limit of 0 still allows one match, whereas a
// budget of 0 yields none and counts the ranked candidates as omitted.
common::Result<bj::object> search_chat_memory(ChatSearchStore& store, const std::vector<MemoryChat>& chats,
                                              std::string_view query, std::size_t limit, std::size_t budget) {
  if (chats.empty() || common::text::is_blank(query)) return short_answer(store);
  // Merges repeated chats, the last title winning, and drops empty ids: (b, B), (a, A), (b, B2)
  // becomes a with A and b with B2. The id order of the map also decides which chat comes first
  // among equal scores.
  std::map<std::string, std::string> titles;
  for (const auto& [id, title] : chats) {
    if (!id.empty()) titles[id] = title;
  }
  const std::vector<std::string> terms = chat_query_terms(query);
  // The shared pointer keeps the model alive while embedding runs outside the lock, and testing it
  // once gives both store runs the same view of whether a model is loaded.
  const std::shared_ptr<const PotionModel> model = store.model();
  const bool model_loaded = model != nullptr;
  // Key of the cached query vector, taken over the exact bytes, so queries that differ in case or
  // spacing are cached separately.
  const std::string query_hash = common::crypto::sha256_hex(query);

  // Under the lock: statuses, rebuilds, chunks and the vectors already cached.
  std::vector<Candidate> candidates;
  std::optional<TextVector> query_vector;
  auto gathered = store.run([&](common::sqlite::Connection& connection) -> common::Status {
    if (model_loaded) {
      auto cached = stored_text_vector(connection, query_hash);
      if (!cached) return std::unexpected(std::move(cached.error()));
      query_vector = std::move(*cached);
    }
    for (const TitledChat& chat : titles) {
      if (auto added = gather_chat(connection, chat, terms, model_loaded, candidates); !added) return added;
    }
    return {};
  });
  if (!gathered) return std::unexpected(std::move(gathered.error()));

  // Outside the lock: the query's vector and the chunks' missing ones.
  bool new_query_vector = false;
  // Grouped by chat because store_chunk_vectors takes one chat at a time. The two vectors in a
  // pair run in parallel: entry i of the second belongs to chunk i of the first.
  std::map<std::string, std::pair<std::vector<UnembeddedChunk>, std::vector<TextVector>>> new_vectors;
  if (model_loaded && !query_vector) {
    TextVector embedded = embed_text(*model, query);
    // A query vector that is not finite is neither used nor stored. The chunks are then not
    // embedded either, and the search falls back on keywords.
    if (finite_vector(embedded)) {
      query_vector = std::move(embedded);
      new_query_vector = true;
    }
  }
  if (query_vector) {
    for (Candidate& candidate : candidates) {
      if (finite_vector(candidate.vector)) continue;
      TextVector embedded = embed_text(*model, candidate.chunk.content);
      auto& [chunks, vectors] = new_vectors[candidate.chat->first];
      chunks.push_back(candidate.chunk);
      // Copied before the next step moves the embedding into the candidate; the order of these two
      // matters.
      vectors.push_back(embedded);
      if (finite_vector(embedded)) candidate.vector = std::move(embedded);
    }
  }

  // Under the lock again: the new vectors stored, the statuses read back.
  bool index_complete = true;
  // Starts false without a model, so the answer does not claim semantic completeness for a search
  // by keywords alone.
  bool semantic_complete = model_loaded;
  auto finished = store.run([&](common::sqlite::Connection& connection) -> common::Status {
    if (new_query_vector) {
      if (auto stored = store_text_vector(connection, query_hash, *query_vector); !stored) return stored;
    }
    for (const auto& [chat_id, pending] : new_vectors) {
      if (auto stored = store_chunk_vectors(connection, chat_id, pending.first, pending.second, model_loaded); !stored) {
        return stored;
      }
    }
    // Read after the vectors are stored, so the flags take them into account. The loop covers the
    // chats searched, including those that gave no candidate.
    for (const auto& entry : titles) {
      auto status = read_chat_index_status(connection, entry.first);
      if (!status) return std::unexpected(std::move(status.error()));
      if (!status->complete) index_complete = false;
      if (model_loaded && !status->vector_complete) semantic_complete = false;
    }
    return {};
  });
  if (!finished) return std::unexpected(std::move(finished.error()));

  // Scores, in single precision; only the selected candidates become matches.
  std::vector<Ranked> ranked;
  ranked.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& candidate = candidates[i];
    float semantic = 0.0F;
    // Semantic stays 0 when either vector is missing, and the candidate can still rank by its
    // keywords.
    if (query_vector && finite_vector(candidate.vector)) {
      float dot = 0.0F;
      for (std::size_t k = 0; k < kTextVectorWidth; ++k) dot += (*query_vector)[k] * (*candidate.vector)[k];
      semantic = clamp_unit(dot);
    }
    // The floor applies to chunks without a query term. One with a keyword value of 0.25 stays,
    // however low its similarity.
    if (candidate.keyword == 0.0F && semantic < kSemanticFloor) continue;
    // With a model, a keyword value of 0.5 contributes kKeywordWeight * 0.5, even if this chunk
    // has no usable vector; without one the score is 0.5 itself. Scores from the two modes are
    // therefore not comparable.
    const float score =
        model_loaded ? clamp_unit(kKeywordWeight * candidate.keyword + kSemanticWeight * semantic) : candidate.keyword;
    ranked.push_back(Ranked{score, semantic, i});
  }
  // Stable, so equal scores keep the gathering order: chats by id, and newest first within a chat.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return static_cast<double>(a.score) > static_cast<double>(b.score);
  });

  const std::size_t wanted = std::clamp<std::size_t>(limit, 1, kMaxMemoryMatches);
  const std::size_t allowed = std::min(budget, kMaxMemoryCharacters);
  std::size_t used = 0;
  std::size_t omitted = 0;
  std::vector<bj::object> selected;
  for (const Ranked& entry : ranked) {
    // Candidates beyond the match limit are not counted as omitted; "omitted" and
    // "resultBudgetComplete" speak of the character budget alone.
    if (selected.size() >= wanted) break;
    // With 1000 units allowed and chunks of 600, 500 and 100, the first fits, the second is cut to
    // at most 400, and if that uses up the budget the third is counted here, giving omitted = 2.
    if (used >= allowed) {
      ++omitted;
      continue;
    }
    const Candidate& candidate = candidates[entry.candidate];
    const std::string& content = candidate.chunk.content;
    const std::size_t length = common::text::count_utf16_units(content);
    if (length <= allowed - used) {
      used += length;
      selected.push_back(match_object(candidate, content, false, entry.semantic, entry.score));
      continue;
    }
    const std::string_view prefix = common::text::truncate_utf16(content, allowed - used);
    // A shortened chunk counts as omitted although its prefix is still returned, because part of
    // its text is left out.
    ++omitted;
    // When not even one character fits, no empty match is added and the budget stays as it was, so
    // a later, shorter chunk may still fit.
    if (prefix.empty()) continue;
    used += common::text::count_utf16_units(prefix);
    selected.push_back(match_object(candidate, prefix, true, entry.semantic, entry.score));
  }

  bj::object answer;
  answer.reserve(10);
  answer.emplace("source", "project-chat-memory");
  // Must come before the loop below, which moves the matches out of the selected list.
  bj::array references = match_references(selected);
  bj::array matches;
  matches.reserve(selected.size());
  for (bj::object& match : selected) matches.emplace_back(std::move(match));
  answer.emplace("matches", std::move(matches));
  answer.emplace("retrieval", memory_retrieval_status(store));
  answer.emplace("complete", index_complete);
  answer.emplace("indexComplete", index_complete);
  answer.emplace("semanticComplete", semantic_complete);
  answer.emplace("resultBudgetComplete", omitted == 0);
  answer.emplace("omitted", omitted);
  answer.emplace("characters", used);
  answer.emplace("usedIds", std::move(references));
  return answer;
}

}  // namespace brackmoor::records
