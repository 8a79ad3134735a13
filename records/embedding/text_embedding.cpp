/*
 * Turns a text into a unit vector and trims the SQLite tables that cache such vectors. embed_text
 * averages the model's rows for the ordinary token ids and scales the mean; an empty result stands
 * for every refusal. The two prune functions share prune_table and differ only in their SQL.
 * Embedding touches no database, so pruning is a separate call for the caller to make.
 */
#include "records/embedding/text_embedding.h"

#include "records/embedding/potion_model.h"
#include "records/embedding/text_tokenizer.h"

#include <array>
#include <cmath>

namespace brackmoor::records {
namespace {

constexpr float kSmallestNorm = 1.1920929e-7F;

constexpr std::string_view kCountMemoryVectorsSql = "SELECT COUNT(*) FROM project_memory_vectors";
// SQLite takes OFFSET only after a LIMIT, and -1 means no limit: the subquery skips the newest ?1
// rows and names the rest for deletion.
constexpr std::string_view kPruneMemoryVectorsSql =
    "DELETE FROM project_memory_vectors WHERE rowid IN (SELECT rowid FROM project_memory_vectors ORDER BY "
    "created_at DESC LIMIT -1 OFFSET ?1)";
constexpr std::string_view kCountChunkVectorsSql = "SELECT COUNT(*) FROM project_memory_chunk_vectors";
constexpr std::string_view kPruneChunkVectorsSql =
    "DELETE FROM project_memory_chunk_vectors WHERE rowid IN (SELECT rowid FROM project_memory_chunk_vectors ORDER "
    "BY created_at DESC LIMIT -1 OFFSET ?1)";

// Counts first, so the sorting DELETE runs only above the bound: with 120,005 rows the five oldest
// go, with 120,000 nothing is written.
common::Status prune_table(common::sqlite::Connection& connection, std::string_view count_sql,
                           std::string_view prune_sql) {
  auto count = connection.cached(count_sql);
  if (!count) return common::sqlite::storage_error(std::move(count.error()));
  auto stepped = count->step();
  if (!stepped) return common::sqlite::storage_error(std::move(stepped.error()));
  const std::int64_t rows = *stepped ? count->column_int64(0) : 0;
  count->reset();
  if (rows <= kVectorCacheRows) return {};
  auto prune = connection.cached(prune_sql);
  if (!prune) return common::sqlite::storage_error(std::move(prune.error()));
  if (auto bound = prune->bind(1, kVectorCacheRows); !bound)
    return common::sqlite::storage_error(std::move(bound.error()));
  if (auto done = prune->run(); !done) return common::sqlite::storage_error(std::move(done.error()));
  return {};
}

}  // namespace

std::vector<float> embed_text(const PotionModel& model, std::string_view text) {
  if (text.size() > kMaxEmbeddedTextBytes) return {};
  std::array<float, kPotionWidth> sum{};
  std::size_t count = 0;
  const std::size_t rows = model.matrix.size() / kPotionWidth;
  for (const std::uint32_t id : tokenize(text, model)) {
    // Special ids are left out before the range check, so they need no matrix row; an ordinary id
    // past the matrix voids the whole vector.
    if (id < model.special.size() && model.special[id]) continue;
    if (id >= rows) return {};
    const float* row = model.matrix.data() + static_cast<std::size_t>(id) * kPotionWidth;
    for (std::size_t i = 0; i < kPotionWidth; ++i) sum[i] += row[i];
    ++count;
  }
  if (count == 0) return {};
  const float reciprocal = 1.0F / static_cast<float>(count);
  float squares = 0.0F;
  for (float& value : sum) {
    value *= reciprocal;
    squares += value * value;
  }
  const float norm = std::sqrt(squares);
  // A mean this short has no usable direction, and dividing by it would magnify rounding noise. A
  // mean of 3, 4 and zeros has norm 5 and gives 0.6 and 0.8.
  if (!std::isfinite(norm) || !(norm > kSmallestNorm)) return {};
  std::vector<float> vector(kPotionWidth);
  for (std::size_t i = 0; i < kPotionWidth; ++i) {
    if (!std::isfinite(sum[i])) return {};
    vector[i] = sum[i] / norm;
    if (!std::isfinite(vector[i])) return {};
  }
  return vector;
}

common::Status prune_memory_vectors(common::sqlite::Connection& connection) {
  return prune_table(connection, kCountMemoryVectorsSql, kPruneMemoryVectorsSql);
}

common::Status prune_chunk_vectors(common::sqlite::Connection& connection) {
  return prune_table(connection, kCountChunkVectorsSql, kPruneChunkVectorsSql);
}

}  // namespace brackmoor::records
