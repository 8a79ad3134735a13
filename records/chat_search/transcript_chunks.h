// Transcript chunks (overlapping pieces of a message short enough to embed
// well), the per-chat index status row, and the single-row readers of the
// chat search store's statements.
#pragma once

#include "common/errors/core_error.h"
#include "common/sqlite/sqlite.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace brackmoor::records {

/// The longest chunk and the overlap between consecutive chunks, in UTF-16 units.
inline constexpr std::size_t kChunkLengthUnits = 1200;
inline constexpr std::size_t kChunkOverlapUnits = 120;

/// One piece of a message text; offsets in UTF-16 code units.
struct TranscriptChunk {
  std::size_t start_offset = 0;  ///< where the piece starts in the message
  std::size_t end_offset = 0;    ///< just after its last character
  std::string content;           ///< the characters between the two
  bool operator==(const TranscriptChunk&) const = default;
};

/// The chunks of `text` in text order: [0, 1200), [1080, 2280), … cut only
/// between whole characters, the last ending at the text's end; none for an
/// empty text. Ill-formed bytes count as one unit each.
std::vector<TranscriptChunk> chunk_message_text(std::string_view text);

/// One chat's row of chat_index_status.
struct ChatIndexStatus {
  std::int64_t message_count = 0;       ///< user and assistant messages indexed
  std::int64_t chunk_count = 0;         ///< their transcript chunks
  std::int64_t vector_chunk_count = 0;  ///< chunks that have a stored vector
  bool complete = false;                ///< nothing of the chat was skipped
  bool vector_complete = false;         ///< complete, with a model, and every chunk has a vector
  bool operator==(const ChatIndexStatus&) const = default;
};

/// The chat's status row: zero counts and false flags when it has none;
/// negative counts read as 0. SQLite's text on failure. The caller holds
/// the store's lock.
common::Result<ChatIndexStatus> read_chat_index_status(common::sqlite::Connection& connection,
                                                       std::string_view chat_id);

/// Writes the chat's status row (one row per chat, replaced): vector_complete
/// is set only when `complete`, `model_loaded` and every chunk has a vector;
/// updated_at is now. The caller holds the store's lock.
common::Status write_chat_index_status(common::sqlite::Connection& connection, std::string_view chat_id,
                                       std::int64_t message_count, std::int64_t chunk_count,
                                       std::int64_t vector_chunk_count, bool complete, bool model_loaded);

namespace detail {

/// The conversion failure of a column that does not hold the asked type.
std::string column_type_error(int index, std::string_view expected);

template <class T>
common::Result<T> read_column(const common::sqlite::Statement& row, int index) {
  common::sqlite::Value value = row.column_value(index);
  if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, bool>) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) return static_cast<T>(*number);
    return std::unexpected(common::CoreError::storage(column_type_error(index, "an integer")));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
    return std::unexpected(common::CoreError::storage(column_type_error(index, "text")));
  } else {
    static_assert(std::is_same_v<T, std::vector<std::uint8_t>>, "columns read as integers, texts or bytes");
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value)) return std::move(*bytes);
    return std::unexpected(common::CoreError::storage(column_type_error(index, "a byte string")));
  }
}

template <class... Columns, std::size_t... I>
common::Result<std::tuple<Columns...>> read_columns(const common::sqlite::Statement& row, std::index_sequence<I...>) {
  std::tuple<common::Result<Columns>...> read{read_column<Columns>(row, static_cast<int>(I))...};
  std::optional<common::CoreError> failure;
  // The first column that fails names the failure.
  (void)((std::get<I>(read) ? true : (failure = std::move(std::get<I>(read).error()), false)) && ...);
  if (failure) return std::unexpected(std::move(*failure));
  return std::tuple<Columns...>(std::move(*std::get<I>(read))...);
}

}  // namespace detail

/// Runs a single-row statement: binds `values` to ?1, ?2, … in order, steps
/// once and reads the first row's columns by index as `Columns` (64-bit
/// integers, booleans from integers, texts or byte strings; a column of
/// another type is a conversion failure); none when the statement
/// returns no row. SQLite's text on failure (a parameter count that differs
/// from the statement's is SQLite's range error). The caller holds the
/// store's lock.
template <class... Columns, class... Values>
common::Result<std::optional<std::tuple<Columns...>>> read_single_row(common::sqlite::Connection& connection,
                                                                      std::string_view sql, const Values&... values) {
  auto statement = connection.cached(sql);
  if (!statement) return std::unexpected(common::CoreError::storage(std::move(statement.error().message)));
  if (auto bound = statement->bind_all(values...); !bound)
    return std::unexpected(common::CoreError::storage(std::move(bound.error().message)));
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(common::CoreError::storage(std::move(stepped.error().message)));
  if (!*stepped) return std::optional<std::tuple<Columns...>>();
  auto row = detail::read_columns<Columns...>(*statement, std::index_sequence_for<Columns...>{});
  if (!row) return std::unexpected(std::move(row.error()));
  return std::optional<std::tuple<Columns...>>(std::move(*row));
}

/// Runs a statement that returns no rows with `values` bound to ?1, ?2, …
/// SQLite's text on failure. The caller holds the store's lock.
template <class... Values>
common::Status execute_statement(common::sqlite::Connection& connection, std::string_view sql,
                                 const Values&... values) {
  auto statement = connection.cached(sql);
  if (!statement) return std::unexpected(common::CoreError::storage(std::move(statement.error().message)));
  if (auto bound = statement->bind_all(values...); !bound)
    return std::unexpected(common::CoreError::storage(std::move(bound.error().message)));
  if (auto done = statement->run(); !done)
    return std::unexpected(common::CoreError::storage(std::move(done.error().message)));
  return {};
}

}  // namespace brackmoor::records
