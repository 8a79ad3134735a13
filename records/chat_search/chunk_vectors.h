// The vector caches of the chat index: chunk vectors keyed by chat,
// message, start offset and model revision (valid while the chunk's content
// hash is the same), text vectors keyed by content hash. Nothing is
// embedded while the chat index lock is held: the callers read and write
// the caches under the lock and embed between.
#pragma once

#include "common/errors/core_error.h"
#include "common/sqlite/sqlite.h"
#include "records/chat_search/vector_blob.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::records {

class ChatSearchStore;

/// A transcript chunk that has no usable vector yet.
struct UnembeddedChunk {
  std::string message_id;
  std::int64_t start_offset = 0;
  std::string content;
  std::string content_hash;
};

/// The chunk's stored vector when its content hash is `content_hash` and
/// the BLOB reads back; none otherwise. The caller holds the lock.
common::Result<std::optional<TextVector>> stored_chunk_vector(common::sqlite::Connection& connection,
                                                              std::string_view chat_id, std::string_view message_id,
                                                              std::int64_t start_offset, std::string_view content_hash);

/// How many of the chat's chunks have a stored vector that
/// `stored_chunk_vector` would give. The caller holds the lock.
common::Result<std::int64_t> count_stored_chunk_vectors(common::sqlite::Connection& connection,
                                                        std::string_view chat_id);

/// Stores a chunk's vector and prunes the cache to its newest rows. The
/// caller holds the lock.
common::Status store_chunk_vector(common::sqlite::Connection& connection, std::string_view chat_id,
                                  std::string_view message_id, std::int64_t start_offset, std::string_view content_hash,
                                  const TextVector& vector);

/// The chat's chunks without a usable vector, in chunk order. The caller
/// holds the lock.
common::Result<std::vector<UnembeddedChunk>> unembedded_chunks(common::sqlite::Connection& connection,
                                                               std::string_view chat_id);

/// Stores `vectors` (one per chunk, empty for a chunk that has none) for
/// the chunks whose rows still hold the same content hash, then brings the
/// chat's status row to the vectors stored. The caller holds the lock.
common::Status store_chunk_vectors(common::sqlite::Connection& connection, std::string_view chat_id,
                                   const std::vector<UnembeddedChunk>& chunks, const std::vector<TextVector>& vectors,
                                   bool model_loaded);

/// Embeds the chat's chunks that lack a vector, `batch` at a time: each
/// batch is read and stored under the lock and embedded outside it. Stops
/// early when `yield()` says other work waits, answering false; true when
/// every chunk was tried. Nothing without a model. Blocking.
common::Result<bool> embed_chat_chunks(ChatSearchStore& store, std::string_view chat_id, std::size_t batch,
                                       const std::function<bool()>& yield);

/// The vector stored for the text whose SHA-256 is `content_hash`, when it
/// reads back. The caller holds the lock.
common::Result<std::optional<TextVector>> stored_text_vector(common::sqlite::Connection& connection,
                                                             std::string_view content_hash);

/// Stores a text's vector under its SHA-256 and prunes the cache to its
/// newest rows. The caller holds the lock.
common::Status store_text_vector(common::sqlite::Connection& connection, std::string_view content_hash,
                                 const TextVector& vector);

/// The cached vector of a whole text (project_memory_vectors, keyed by its
/// SHA-256): read under the lock, embedded outside it when missing and then
/// stored with the cache pruned; none without a model or when the text has
/// no vector. Blocking.
common::Result<std::optional<TextVector>> cached_text_vector(ChatSearchStore& store, std::string_view text);

}  // namespace brackmoor::records
