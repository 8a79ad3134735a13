/*
 * Cuts message texts into overlapping chunks and keeps each chat's index status row. Chunking
 * first builds a table that pairs byte positions with UTF-16 positions, so lengths are measured in
 * UTF-16 units while the text itself is sliced by bytes. The status functions read and replace the
 * row through cached statements on the caller's connection. The writer derives vector_complete
 * itself, so a caller cannot store a flag that disagrees with the counts it passes.
 */
#include "records/chat_search/transcript_chunks.h"

#include "common/text/unicode_classes.h"
#include "records/storage/timestamp.h"

#include <algorithm>

namespace brackmoor::records {
namespace {

// The column order must match both the type list given to read_single_row and the structured
// binding in read_chat_index_status.
constexpr std::string_view kReadStatusSql =
    "SELECT message_count,chunk_count,vector_chunk_count,complete,vector_complete FROM chat_index_status "
    "WHERE chat_id=?1";
// The placeholders are bound by position in write_chat_index_status, so reordering columns here
// means reordering bind_all there.
constexpr std::string_view kWriteStatusSql =
    "INSERT INTO chat_index_status(chat_id,message_count,chunk_count,vector_chunk_count,complete,vector_complete,"
    "updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(chat_id) DO UPDATE SET "
    "message_count=excluded.message_count,chunk_count=excluded.chunk_count,"
    "vector_chunk_count=excluded.vector_chunk_count,complete=excluded.complete,"
    "vector_complete=excluded.vector_complete,updated_at=excluded.updated_at";

/// A character start (or the text's end): its byte and its UTF-16 position.
struct Boundary {
  std::size_t byte = 0;
  std::size_t unit = 0;
};

// Lists every character start plus one closing entry for the text's end. For "a", U+1F600, "b" the
// entries are {0,0}, {1,1}, {5,3}, {6,4}: the middle character takes four bytes but two units.
std::vector<Boundary> character_boundaries(std::string_view text) {
  std::vector<Boundary> boundaries;
  boundaries.reserve(text.size() + 1);
  std::size_t unit = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 0;
    const char32_t c = common::text::code_point_at(text, pos, length);
    boundaries.push_back({pos, unit});
    unit += c > 0xFFFF ? 2 : 1;
    pos += length;
  }
  boundaries.push_back({text.size(), unit});
  return boundaries;
}

/// The index of the last boundary at or before UTF-16 position `unit`.
std::size_t last_boundary_at_or_before(const std::vector<Boundary>& boundaries, std::size_t unit) {
  // The first boundary has unit 0, so upper_bound never returns begin() and the subtraction cannot
  // wrap. With units 0, 1, 3, 4 and position 2, it finds the entry for 3 and the result is index
  // 1.
  const auto after = std::upper_bound(boundaries.begin(), boundaries.end(), unit,
                                      [](std::size_t value, const Boundary& b) { return value < b.unit; });
  return static_cast<std::size_t>(after - boundaries.begin()) - 1;
}

}  // namespace

// Works on indexes into the boundary table, never on raw bytes, so no cut falls inside a
// character. 3000 ASCII characters give [0,1200), [1080,2280) and [2160,3000).
std::vector<TranscriptChunk> chunk_message_text(std::string_view text) {
  std::vector<TranscriptChunk> chunks;
  if (text.empty()) return chunks;
  const std::vector<Boundary> boundaries = character_boundaries(text);
  const std::size_t last = boundaries.size() - 1;
  std::size_t start = 0;
  for (;;) {
    // Always at least one character, even one that alone would not fit.
    const std::size_t end =
        std::max(last_boundary_at_or_before(boundaries, boundaries[start].unit + kChunkLengthUnits), start + 1);
    chunks.push_back({boundaries[start].unit, boundaries[end].unit,
                      std::string(text.substr(boundaries[start].byte, boundaries[end].byte - boundaries[start].byte))});
    // Must come before the step back: otherwise the start would creep through the final overlap
    // one character at a time and then run past the table.
    if (end == last) break;
    const std::size_t unit = boundaries[end].unit;
    const std::size_t back = unit > kChunkOverlapUnits ? unit - kChunkOverlapUnits : 0;
    // Stepping back into the middle of a surrogate pair lands on that pair's start, so an overlap
    // can be 121 units. The start + 1 floor guarantees progress.
    start = std::max(last_boundary_at_or_before(boundaries, back), start + 1);
  }
  return chunks;
}

common::Result<ChatIndexStatus> read_chat_index_status(common::sqlite::Connection& connection,
                                                       std::string_view chat_id) {
  auto row = read_single_row<std::int64_t, std::int64_t, std::int64_t, bool, bool>(connection, kReadStatusSql, chat_id);
  if (!row) return std::unexpected(std::move(row.error()));
  ChatIndexStatus status;
  // The outer result carries a failure and the inner optional a missing row, which is not an
  // error.
  if (!*row) return status;
  const auto& [messages, chunks, vectors, complete, vector_complete] = **row;
  status.message_count = std::max<std::int64_t>(messages, 0);
  status.chunk_count = std::max<std::int64_t>(chunks, 0);
  status.vector_chunk_count = std::max<std::int64_t>(vectors, 0);
  status.complete = complete;
  status.vector_complete = vector_complete;
  return status;
}

common::Status write_chat_index_status(common::sqlite::Connection& connection, std::string_view chat_id,
                                       std::int64_t message_count, std::int64_t chunk_count,
                                       std::int64_t vector_chunk_count, bool complete, bool model_loaded) {
  // A complete chat with no chunks counts as vector complete once a model is loaded, since 0
  // equals 0.
  const bool vector_complete = complete && model_loaded && vector_chunk_count == chunk_count;
  auto statement = connection.cached(kWriteStatusSql);
  if (!statement) return common::sqlite::storage_error(std::move(statement.error()));
  const std::string now = now_timestamp_text();
  if (auto bound = statement->bind_all(chat_id, message_count, chunk_count, vector_chunk_count,
                                       std::int64_t{complete ? 1 : 0}, std::int64_t{vector_complete ? 1 : 0}, now);
      !bound) {
    return common::sqlite::storage_error(std::move(bound.error()));
  }
  if (auto done = statement->run(); !done) return common::sqlite::storage_error(std::move(done.error()));
  return {};
}

namespace detail {

std::string column_type_error(int index, std::string_view expected) {
  return "column " + std::to_string(index) + " is not " + std::string(expected);
}

}  // namespace detail

}  // namespace brackmoor::records
