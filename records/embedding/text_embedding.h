// A text's meaning vector under the embedding model (the mean of its
// tokens' rows, scaled to unit length, in single precision) and the bound
// of the memory vector cache.
#pragma once

#include "common/errors/core_error.h"
#include "common/sqlite/sqlite.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::records {

struct PotionModel;

/// The longest text that is embedded, in UTF-8 bytes.
inline constexpr std::size_t kMaxEmbeddedTextBytes = 65'536;
/// The rows each vector cache keeps, the newest by created_at.
inline constexpr std::int64_t kVectorCacheRows = 120'000;

/// The 64 values of `text`'s vector; empty when the text is too long, has no
/// ordinary token, or its mean is too short to scale.
std::vector<float> embed_text(const PotionModel& model, std::string_view text);

/// Prunes project_memory_vectors back to its 120,000 newest rows. SQLite's
/// text on failure. The caller holds the store's lock.
common::Status prune_memory_vectors(common::sqlite::Connection& connection);

/// The same bound for project_memory_chunk_vectors.
common::Status prune_chunk_vectors(common::sqlite::Connection& connection);

}  // namespace brackmoor::records
