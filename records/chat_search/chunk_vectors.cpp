/*
 * Keeps cached embeddings for transcript chunks and whole texts, and fills in those a chat lacks.
 * A chunk's vector counts only when its row carries the current model revision, its content hash
 * equals the chunk's and its BLOB decodes; the single read, the count and the census all apply
 * these tests. Filling a chat lists the gaps under the store's lock, embeds a batch with the lock
 * free, then takes the lock again to store it. Because chunks can change in between, storing
 * compares the hashes once more before it writes.
 */
#include "records/chat_search/chunk_vectors.h"

#include "common/crypto/crypto.h"
#include "records/chat_search/chat_search_store.h"
#include "records/chat_search/transcript_chunks.h"
#include "records/embedding/text_embedding.h"
#include "records/storage/timestamp.h"

#include <algorithm>
#include <cmath>

namespace brackmoor::records {
namespace {

// The revision is part of the lookup, so vectors of another model are not found. The hash is
// selected instead, and the reader compares it.
constexpr std::string_view kReadChunkVectorSql =
    "SELECT content_hash,vector FROM project_memory_chunk_vectors WHERE chat_id=?1 AND message_id=?2 AND "
    "start_offset=?3 AND model_revision=?4";
// OR REPLACE lets the vector of a re-indexed chunk take the place of the stale row under the same
// key.
constexpr std::string_view kWriteChunkVectorSql =
    "INSERT OR REPLACE INTO project_memory_chunk_vectors(chat_id,message_id,start_offset,content_hash,model_revision,"
    "vector,created_at) VALUES (?1,?2,?3,?4,?5,?6,?7)";
// The LEFT JOIN keeps chunks without a vector, with NULL in the `v` columns. The revision test has
// to stay in ON: in WHERE it would drop exactly those chunks, and they would never be listed as
// missing.
constexpr std::string_view kChunksWithVectorsSql =
    "SELECT c.message_id,c.start_offset,c.content,c.content_hash,v.content_hash,v.vector FROM transcript_chunks c "
    "LEFT JOIN project_memory_chunk_vectors v ON v.chat_id=c.chat_id AND v.message_id=c.message_id AND "
    "v.start_offset=c.start_offset AND v.model_revision=?2 WHERE c.chat_id=?1 ORDER BY c.message_id,c.start_offset";
// A plain JOIN is enough here, since a chunk without a vector row adds nothing to the count.
constexpr std::string_view kStoredChunkVectorsSql =
    "SELECT c.content_hash,v.content_hash,v.vector FROM transcript_chunks c JOIN project_memory_chunk_vectors v ON "
    "v.chat_id=c.chat_id AND v.message_id=c.message_id AND v.start_offset=c.start_offset AND v.model_revision=?2 "
    "WHERE c.chat_id=?1";
constexpr std::string_view kChunkHashSql =
    "SELECT content_hash FROM transcript_chunks WHERE chat_id=?1 AND message_id=?2 AND start_offset=?3";
constexpr std::string_view kReadTextVectorSql =
    "SELECT vector FROM project_memory_vectors WHERE content_hash=?1 AND model_revision=?2";
constexpr std::string_view kWriteTextVectorSql =
    "INSERT OR REPLACE INTO project_memory_vectors(content_hash,model_revision,vector,created_at) VALUES "
    "(?1,?2,?3,?4)";

// Rejects the empty vector of a text that has none, and any vector with a NaN or an infinity.
// Passing this test also meets the width that the store functions need.
bool usable(const TextVector& vector) {
  return vector.size() == kTextVectorWidth &&
         std::all_of(vector.begin(), vector.end(), [](float value) { return std::isfinite(value); });
}

/// The chat's chunks split into those with a usable vector (counted) and
/// those without (listed).
struct ChunkVectorCensus {
  std::int64_t vectorised = 0;
  std::vector<UnembeddedChunk> missing;
};

// Puts each joined row on one side or the other. With three chunks, one matching, one whose vector
// has an older hash and one with no vector row, `vectorised` is 1 and `missing` holds the other
// two in chunk order.
common::Result<ChunkVectorCensus> chunk_vector_census(common::sqlite::Connection& connection,
                                                      std::string_view chat_id) {
  auto statement = connection.cached(kChunksWithVectorsSql);
  if (!statement) return common::sqlite::storage_error(std::move(statement.error()));
  if (auto bound = statement->bind_all(chat_id, kEmbeddingModelRevision); !bound) {
    return common::sqlite::storage_error(std::move(bound.error()));
  }
  ChunkVectorCensus census;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return common::sqlite::storage_error(std::move(stepped.error()));
    if (!*stepped) break;
    std::string content_hash = statement->column_text(3);
    // Empty when the LEFT JOIN found no vector row.
    const std::optional<std::string> vector_hash = statement->column_optional_text(4);
    // The decoded vector is only tested and then dropped. A BLOB that does not decode puts the
    // chunk among the missing, so it gets embedded again.
    if (vector_hash && *vector_hash == content_hash && decode_vector_blob(statement->column_blob(5))) {
      ++census.vectorised;
      continue;
    }
    // The values follow the field order of `UnembeddedChunk`. The content is read only here, so
    // chunks that already have a vector cost no copy of their text.
    census.missing.push_back({statement->column_text(0), statement->column_int64(1), statement->column_text(2),
                              std::move(content_hash)});
  }
  return census;
}

}  // namespace

common::Result<std::optional<TextVector>> stored_chunk_vector(common::sqlite::Connection& connection,
                                                              std::string_view chat_id, std::string_view message_id,
                                                              std::int64_t start_offset,
                                                              std::string_view content_hash) {
  auto statement = connection.cached(kReadChunkVectorSql);
  if (!statement) return common::sqlite::storage_error(std::move(statement.error()));
  if (auto bound = statement->bind_all(chat_id, message_id, start_offset, kEmbeddingModelRevision); !bound) {
    return common::sqlite::storage_error(std::move(bound.error()));
  }
  auto stepped = statement->step();
  if (!stepped) return common::sqlite::storage_error(std::move(stepped.error()));
  // No row and a row for other text both answer none, not an error. The row test comes first
  // because there is no column to read without a row.
  if (!*stepped || statement->column_text(0) != content_hash) return std::optional<TextVector>();
  return decode_vector_blob(statement->column_blob(1));
}

common::Result<std::int64_t> count_stored_chunk_vectors(common::sqlite::Connection& connection,
                                                        std::string_view chat_id) {
  auto statement = connection.cached(kStoredChunkVectorsSql);
  if (!statement) return common::sqlite::storage_error(std::move(statement.error()));
  if (auto bound = statement->bind_all(chat_id, kEmbeddingModelRevision); !bound) {
    return common::sqlite::storage_error(std::move(bound.error()));
  }
  std::int64_t stored = 0;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return common::sqlite::storage_error(std::move(stepped.error()));
    if (!*stepped) return stored;
    // The same tests as in `stored_chunk_vector`; change them together, or the count will promise
    // vectors that the read does not give.
    if (statement->column_text(0) == statement->column_text(1) && decode_vector_blob(statement->column_blob(2))) {
      ++stored;
    }
  }
}

// `vector` must hold `kTextVectorWidth` floats: the span below takes its length from that
// constant, not from the vector's size. `store_chunk_vectors` ensures this with `usable`.
common::Status store_chunk_vector(common::sqlite::Connection& connection, std::string_view chat_id,
                                  std::string_view message_id, std::int64_t start_offset, std::string_view content_hash,
                                  const TextVector& vector) {
  auto statement = connection.cached(kWriteChunkVectorSql);
  if (!statement) return common::sqlite::storage_error(std::move(statement.error()));
  const std::vector<std::uint8_t> blob =
      encode_vector_blob(std::span<const float, kTextVectorWidth>(vector.data(), kTextVectorWidth));
  const std::string now = now_timestamp_text();
  // Fills ?1 to ?5; the BLOB and the time follow as ?6 and ?7.
  if (auto bound = statement->bind_all(chat_id, message_id, start_offset, content_hash, kEmbeddingModelRevision);
      !bound) {
    return common::sqlite::storage_error(std::move(bound.error()));
  }
  if (auto bound = statement->bind_blob(6, blob); !bound)
    return common::sqlite::storage_error(std::move(bound.error()));
  if (auto bound = statement->bind(7, now); !bound) return common::sqlite::storage_error(std::move(bound.error()));
  if (auto done = statement->run(); !done) return common::sqlite::storage_error(std::move(done.error()));
  // Pruning covers the whole cache, not just this chat, so a write here can push out older vectors
  // of any chat.
  return prune_chunk_vectors(connection);
}

common::Result<std::vector<UnembeddedChunk>> unembedded_chunks(common::sqlite::Connection& connection,
                                                               std::string_view chat_id) {
  auto census = chunk_vector_census(connection, chat_id);
  if (!census) return std::unexpected(std::move(census.error()));
  return std::move(census->missing);
}

common::Status store_chunk_vectors(common::sqlite::Connection& connection, std::string_view chat_id,
                                   const std::vector<UnembeddedChunk>& chunks, const std::vector<TextVector>& vectors,
                                   bool model_loaded) {
  // The hash checks, the vector writes and the status row share one transaction. Deferred means
  // SQLite takes the write lock at the first write, so a batch with nothing usable never asks for
  // it.
  return common::sqlite::write_transaction(
      connection, common::sqlite::TransactionMode::Deferred, [&](common::sqlite::Connection& inner) -> common::Status {
        bool stored = false;
        // Chunks and vectors are paired by index. For chunks A, B, C with vectors v1, empty, v3, B
        // is skipped and C still gets v3.
        for (std::size_t i = 0; i < chunks.size() && i < vectors.size(); ++i) {
          if (!usable(vectors[i])) continue;
          const UnembeddedChunk& chunk = chunks[i];
          // The chunk may have been re-indexed with other text meanwhile.
          auto current = read_single_row<std::string>(inner, kChunkHashSql, chat_id, chunk.message_id,
                                                      chunk.start_offset);
          if (!current) return std::unexpected(std::move(current.error()));
          // An empty row means the chunk has gone since it was listed; it is skipped just like one
          // with a new hash.
          if (!*current || std::get<0>(**current) != chunk.content_hash) continue;
          if (auto written = store_chunk_vector(inner, chat_id, chunk.message_id, chunk.start_offset,
                                                chunk.content_hash, vectors[i]);
              !written) {
            return written;
          }
          stored = true;
        }
        // With nothing written, the status row stays untouched.
        if (!stored) return {};
        auto status = read_chat_index_status(inner, chat_id);
        if (!status) return std::unexpected(std::move(status.error()));
        // Counted afresh instead of adding the number just stored: a write may replace a vector
        // already counted, and pruning may have removed others.
        auto census = chunk_vector_census(inner, chat_id);
        if (!census) return std::unexpected(std::move(census.error()));
        // Message count, chunk count and completeness are carried over from the row just read;
        // only the vector count and the model flag are new.
        return write_chat_index_status(inner, chat_id, status->message_count, status->chunk_count,
                                       census->vectorised, status->complete, model_loaded);
      });
}

common::Result<bool> embed_chat_chunks(ChatSearchStore& store, std::string_view chat_id, std::size_t batch,
                                       const std::function<bool()>& yield) {
  const std::shared_ptr<const PotionModel> model = store.model();
  // True, because without a model no work is left waiting.
  if (!model) return true;
  // A snapshot: chunks indexed after this read wait for the next call.
  auto missing = store.run([&](common::sqlite::Connection& connection) { return unembedded_chunks(connection, chat_id); });
  if (!missing) return std::unexpected(std::move(missing.error()));
  // A batch of 0 becomes 1; otherwise `start` would never advance.
  const std::size_t step = std::max<std::size_t>(batch, 1);
  for (std::size_t start = 0; start < missing->size(); start += step) {
    // Not asked before the first batch, so each call with gaps makes some progress. With 70 chunks
    // and a batch of 32 the slices are 0-32, 32-64 and 64-70, and `yield` is asked before the
    // second and third. Batches already stored remain when it stops.
    if (start != 0 && yield && yield()) return false;
    const std::size_t end = std::min(missing->size(), start + step);
    // Moving the chunks out is fine because `start` only goes forward and these entries are not
    // read again.
    std::vector<UnembeddedChunk> slice(std::make_move_iterator(missing->begin() + static_cast<std::ptrdiff_t>(start)),
                                       std::make_move_iterator(missing->begin() + static_cast<std::ptrdiff_t>(end)));
    std::vector<TextVector> vectors;
    vectors.reserve(slice.size());
    // Unusable vectors are pushed too, so that the indexes still match `slice`.
    for (const UnembeddedChunk& chunk : slice) vectors.push_back(embed_text(*model, chunk.content));
    auto stored = store.run([&](common::sqlite::Connection& connection) {
      return store_chunk_vectors(connection, chat_id, slice, vectors, true);
    });
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  // Every chunk was tried, but one without a usable vector stays missing and is listed again next
  // time.
  return true;
}

common::Result<std::optional<TextVector>> stored_text_vector(common::sqlite::Connection& connection,
                                                             std::string_view content_hash) {
  auto row =
      read_single_row<std::vector<std::uint8_t>>(connection, kReadTextVectorSql, content_hash, kEmbeddingModelRevision);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<TextVector>();
  // No hash comparison is needed as for chunks: the hash is itself the key, so changed text looks
  // up another row.
  return decode_vector_blob(std::get<0>(**row));
}

// As with chunks, `vector` must be `kTextVectorWidth` long; `cached_text_vector` checks that
// before calling.
common::Status store_text_vector(common::sqlite::Connection& connection, std::string_view content_hash,
                                 const TextVector& vector) {
  auto statement = connection.cached(kWriteTextVectorSql);
  if (!statement) return common::sqlite::storage_error(std::move(statement.error()));
  const auto blob = encode_vector_blob(std::span<const float, kTextVectorWidth>(vector.data(), kTextVectorWidth));
  if (auto bound = statement->bind_all(content_hash, kEmbeddingModelRevision); !bound) {
    return common::sqlite::storage_error(std::move(bound.error()));
  }
  if (auto bound = statement->bind_blob(3, blob); !bound)
    return common::sqlite::storage_error(std::move(bound.error()));
  if (auto bound = statement->bind(4, now_timestamp_text()); !bound) {
    return common::sqlite::storage_error(std::move(bound.error()));
  }
  if (auto done = statement->run(); !done) return common::sqlite::storage_error(std::move(done.error()));
  return prune_memory_vectors(connection);
}

common::Result<std::optional<TextVector>> cached_text_vector(ChatSearchStore& store, std::string_view text) {
  const std::shared_ptr<const PotionModel> model = store.model();
  if (!model) return std::optional<TextVector>();
  const std::string hash = common::crypto::sha256_hex(text);
  // The lock is released between this read and the write below. Two callers may both miss and
  // embed the same text; the later write then replaces the earlier row.
  auto cached = store.run([&](common::sqlite::Connection& connection) { return stored_text_vector(connection, hash); });
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (*cached) return cached;
  TextVector vector = embed_text(*model, text);
  // Nothing is cached for such a text, so the next call embeds it again.
  if (!usable(vector)) return std::optional<TextVector>();
  auto stored =
      store.run([&](common::sqlite::Connection& connection) { return store_text_vector(connection, hash, vector); });
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::optional<TextVector>(std::move(vector));
}

}  // namespace brackmoor::records
