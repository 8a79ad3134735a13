// The row map of the chat index: where a chat's rows of the full-text table
// lie and what its last indexing run saw, so that the rows are replaced and
// removed by rowid, an unchanged chat is not written again and a changed one
// is rewritten only from its first changed message on.
#pragma once

#include "common/errors/core_error.h"
#include "common/sqlite/sqlite.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::records {

/// One chat's entry.
struct ChatRowMap {
  std::optional<std::int64_t> first_rowid;  ///< the chat's lowest rowid in messages; none without rows
  std::optional<std::int64_t> last_rowid;   ///< its highest
  std::string record_hash;                  ///< SHA-256 of the record last indexed
  std::string model_state;                  ///< the embedding model the run had
};

/// The chat's entry; none when it has none. SQLite's text on failure.
common::Result<std::optional<ChatRowMap>> read_chat_row_map(common::sqlite::Connection& connection,
                                                            std::string_view chat_id);

/// Writes the chat's entry.
common::Status write_chat_row_map(common::sqlite::Connection& connection, std::string_view chat_id,
                                  const ChatRowMap& map);

/// Deletes the chat's rows of messages: by its rowid range when it has an
/// entry; without one nothing when every row lies in another chat's range,
/// else by chat_id (a whole-table scan, once: the run that follows writes
/// the entry). Leaves the entry.
common::Status delete_chat_messages(common::sqlite::Connection& connection, std::string_view chat_id);

/// Which rows a message look-up reads.
enum class IndexedRoles { Any, Conversation };  ///< Conversation: "user" and "assistant" only

/// The content of the chat's first row of messages (in rowid order) with
/// that message id, or none. Reads only the chat's rowid range when it has
/// an entry (none when the entry has no rows) and scans by chat_id when it
/// has none, so it finds what a whole-table scan finds. SQLite's text on
/// failure.
common::Result<std::optional<std::string>> read_indexed_message(common::sqlite::Connection& connection,
                                                                std::string_view chat_id, std::string_view message_id,
                                                                IndexedRoles roles);

/// Whether the chat has rows in messages, read the same way.
common::Result<bool> chat_has_indexed_messages(common::sqlite::Connection& connection, std::string_view chat_id);

/// What one message of a chat gave the run that indexed it.
struct IndexedMessage {
  std::array<std::uint8_t, 32> digest{};  ///< SHA-256 of the message's written form
  std::uint32_t rows = 0;                 ///< its rows of messages: itself, its tool results and attachments
  std::uint32_t chunks = 0;               ///< its transcript chunks
  bool counted = false;                   ///< indexed as a message (it has a row of its own)
  bool incomplete = false;                ///< it or one of its items was skipped, clearing "complete"
  bool operator==(const IndexedMessage&) const = default;
};

/// A chat's messages as its last writing run saw them, in array order, with
/// that run's record digest, which ties them to the chat's row map entry
/// (a run that does not write them leaves them behind a changed digest).
struct ChatMessageMap {
  std::string record_hash;
  std::vector<IndexedMessage> messages;
};

/// The chat's message map; none when it has none or its stored form does
/// not read back. SQLite's text on failure.
common::Result<std::optional<ChatMessageMap>> read_chat_message_map(common::sqlite::Connection& connection,
                                                                    std::string_view chat_id);

/// Writes the chat's message map.
common::Status write_chat_message_map(common::sqlite::Connection& connection, std::string_view chat_id,
                                      const ChatMessageMap& map);

/// Deletes the chat's entry and its message map.
common::Status delete_chat_row_map(common::sqlite::Connection& connection, std::string_view chat_id);

}  // namespace brackmoor::records
