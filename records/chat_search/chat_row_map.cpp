/*
 * Reads and writes two entries per chat, the rowid range of its full-text rows and a packed list
 * of what each message gave the last run, and uses the range to find or delete those rows without
 * scanning the table. Look-ups take the bounds inside their SQL, while deletion reads the entry
 * first and chooses its statement by it. Deleting a chat's rows therefore has to come before its
 * entry is removed or given a new range, or the old range is no longer known. A message list that
 * cannot be decoded counts as absent, whereas SQLite failures are passed on as storage errors.
 */
#include "records/chat_search/chat_row_map.h"

#include "records/chat_search/transcript_chunks.h"

namespace brackmoor::records {
namespace {

constexpr std::string_view kReadRowMapSql =
    "SELECT first_rowid,last_rowid,record_hash,model_state FROM chat_index_row_map WHERE chat_id=?1";
// An existing entry is updated in place, "excluded" being SQLite's name for the row that could not
// be inserted. All four values are replaced, so a run without rows also clears the old range to
// null.
constexpr std::string_view kWriteRowMapSql =
    "INSERT INTO chat_index_row_map(chat_id,first_rowid,last_rowid,record_hash,model_state) VALUES (?1,?2,?3,?4,?5) "
    "ON CONFLICT(chat_id) DO UPDATE SET first_rowid=excluded.first_rowid,last_rowid=excluded.last_rowid,"
    "record_hash=excluded.record_hash,model_state=excluded.model_state";
constexpr std::string_view kDeleteRowMapSql = "DELETE FROM chat_index_row_map WHERE chat_id=?1";
constexpr std::string_view kReadMessageMapSql =
    "SELECT record_hash,messages FROM chat_index_message_map WHERE chat_id=?1";
constexpr std::string_view kWriteMessageMapSql =
    "INSERT OR REPLACE INTO chat_index_message_map(chat_id,record_hash,messages) VALUES (?1,?2,?3)";
constexpr std::string_view kDeleteMessageMapSql = "DELETE FROM chat_index_message_map WHERE chat_id=?1";
// The stored message map: a version byte, then per message its digest, its
// rows and chunks (32 bits each, little-endian) and a byte of flags.
constexpr std::uint8_t kMessageMapVersion = 1;
// Digest, rows, chunks and flags make 41 bytes, so a chat of three messages is stored in 1 + 3 *
// 41 = 124 bytes. Changing the layout needs a new version byte, since decoding checks nothing else
// that would tell two layouts of equal size apart.
constexpr std::size_t kMessageEntryBytes = 32 + 4 + 4 + 1;
constexpr std::uint8_t kCountedFlag = 1;
constexpr std::uint8_t kIncompleteFlag = 2;

// Lowest byte first, whatever the machine's own byte order: 0x01020304 is written as 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Each byte is widened before it is shifted; left as a promoted signed int, a top byte of 128 or
// more would be shifted into the sign bit.
std::uint32_t get_u32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// The order of the fields is fixed by the offsets decode_message_map reads at. A chat without
// messages still gives the version byte, which keeps an empty list distinct from an unreadable
// one.
std::vector<std::uint8_t> encode_message_map(const std::vector<IndexedMessage>& messages) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + messages.size() * kMessageEntryBytes);
  out.push_back(kMessageMapVersion);
  for (const IndexedMessage& message : messages) {
    out.insert(out.end(), message.digest.begin(), message.digest.end());
    put_u32(out, message.rows);
    put_u32(out, message.chunks);
    out.push_back(static_cast<std::uint8_t>((message.counted ? kCountedFlag : 0) |
                                            (message.incomplete ? kIncompleteFlag : 0)));
  }
  return out;
}

// The empty test comes first because it guards both bytes[0] and the unsigned size - 1. A blob of
// 83 bytes holds two entries (1 + 2 * 41); one of 84 is rejected whole rather than read up to the
// odd byte.
std::optional<std::vector<IndexedMessage>> decode_message_map(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty() || bytes[0] != kMessageMapVersion || (bytes.size() - 1) % kMessageEntryBytes != 0) {
    return std::nullopt;
  }
  std::vector<IndexedMessage> messages((bytes.size() - 1) / kMessageEntryBytes);
  const std::uint8_t* in = bytes.data() + 1;
  for (IndexedMessage& message : messages) {
    std::copy_n(in, message.digest.size(), message.digest.begin());
    message.rows = get_u32(in + 32);
    message.chunks = get_u32(in + 36);
    const std::uint8_t flags = in[40];
    // An unknown flag bit discards the whole list, including entries already decoded, so callers
    // get either every message or none.
    if ((flags & ~(kCountedFlag | kIncompleteFlag)) != 0) return std::nullopt;
    message.counted = (flags & kCountedFlag) != 0;
    message.incomplete = (flags & kIncompleteFlag) != 0;
    in += kMessageEntryBytes;
  }
  return messages;
}
// The chat_id condition stays beside the range so that a row of another chat lying within it is
// not deleted.
constexpr std::string_view kDeleteMappedMessagesSql =
    "DELETE FROM messages WHERE rowid BETWEEN ?1 AND ?2 AND chat_id=?3";
// chat_id is not indexed in the full-text table, so this reads every row; it serves only chats
// without an entry.
constexpr std::string_view kDeleteChatMessagesSql = "DELETE FROM messages WHERE chat_id=?1";
// Whether every row of messages lies in a chat's mapped range: a run's rows
// fill its range (rowids follow each other within its transaction), so the
// counts differ as soon as rows came from elsewhere (an older file, another
// program). The document sizes, one short row per message, count fastest.
constexpr std::string_view kEveryRowMappedSql =
    "SELECT (SELECT count(*) FROM messages_docsize)=(SELECT coalesce(sum(last_rowid-first_rowid+1),0) FROM "
    "chat_index_row_map WHERE first_rowid IS NOT NULL AND last_rowid IS NOT NULL)";
// The bounds come from the row map inside the statement, so that the
// full-text table's rowid constraint applies: an entry without rows gives
// the empty range 1..0, a chat without an entry the whole one.
#define BRACKMOOR_CHAT_ROWS                                                                                     \
  "rowid BETWEEN "                                                                                             \
  "ifnull((SELECT ifnull(first_rowid,1) FROM chat_index_row_map WHERE chat_id=?1),-9223372036854775807) AND " \
  "ifnull((SELECT ifnull(last_rowid,0) FROM chat_index_row_map WHERE chat_id=?1),9223372036854775807) AND "   \
  "chat_id=?1"
// ?3 is 1 for rows of any role.
constexpr std::string_view kMappedMessageSql = "SELECT content FROM messages WHERE " BRACKMOOR_CHAT_ROWS
                                               " AND message_id=?2 AND (?3 OR role IN ('user','assistant'))";
// EXISTS yields a row either way, holding 0 or 1, so the answer lies in the value and not in
// whether a row came back.
constexpr std::string_view kMappedRowsExistSql = "SELECT EXISTS(SELECT 1 FROM messages WHERE " BRACKMOOR_CHAT_ROWS ")";
#undef BRACKMOOR_CHAT_ROWS

}  // namespace

common::Result<std::optional<ChatRowMap>> read_chat_row_map(common::sqlite::Connection& connection,
                                                            std::string_view chat_id) {
  auto statement = connection.cached(kReadRowMapSql);
  if (!statement) return common::sqlite::storage_error(std::move(statement.error()));
  if (auto bound = statement->bind(1, chat_id); !bound) return common::sqlite::storage_error(std::move(bound.error()));
  auto stepped = statement->step();
  if (!stepped) return common::sqlite::storage_error(std::move(stepped.error()));
  // No entry at all is a different answer from an entry whose rowids are null: the first leaves
  // open where the chat's rows are, the second says it has none.
  if (!*stepped) return std::optional<ChatRowMap>();
  ChatRowMap map;
  map.first_rowid = statement->column_optional_int64(0);
  map.last_rowid = statement->column_optional_int64(1);
  map.record_hash = statement->column_text(2);
  map.model_state = statement->column_text(3);
  return std::optional<ChatRowMap>(std::move(map));
}

common::Status write_chat_row_map(common::sqlite::Connection& connection, std::string_view chat_id,
                                  const ChatRowMap& map) {
  return execute_statement(connection, kWriteRowMapSql, chat_id, map.first_rowid, map.last_rowid, map.record_hash,
                       map.model_state);
}

common::Status delete_chat_messages(common::sqlite::Connection& connection, std::string_view chat_id) {
  auto map = read_chat_row_map(connection, chat_id);
  if (!map) return std::unexpected(std::move(map.error()));
  if (!*map) {
    // Without an entry the chat can only have rows outside every range, and
    // only then is the whole table scanned for them.
    auto mapped = read_single_row<bool>(connection, kEveryRowMappedSql);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    // With ranges 1..10 and 11..25 mapped, 25 rows in the table mean that none belongs to an
    // unmapped chat, and the scan is spared. A 26th row could be this chat's, so the scan below
    // runs.
    if (*mapped && std::get<0>(**mapped)) return {};
    return execute_statement(connection, kDeleteChatMessagesSql, chat_id);
  }
  // The entry records that the last run wrote no rows, so there is nothing to delete and no reason
  // to scan.
  if (!(*map)->first_rowid || !(*map)->last_rowid) return {};
  return execute_statement(connection, kDeleteMappedMessagesSql, *(*map)->first_rowid, *(*map)->last_rowid, chat_id);
}

common::Result<std::optional<std::string>> read_indexed_message(common::sqlite::Connection& connection,
                                                                std::string_view chat_id, std::string_view message_id,
                                                                IndexedRoles roles) {
  auto statement = connection.cached(kMappedMessageSql);
  if (!statement) return common::sqlite::storage_error(std::move(statement.error()));
  // Bound as ?3, where 1 makes the role condition true for any row and 0 leaves the test for
  // "user" and "assistant" to decide.
  const std::int64_t any_role = roles == IndexedRoles::Any ? 1 : 0;
  if (auto bound = statement->bind_all(chat_id, message_id, any_role); !bound) {
    return common::sqlite::storage_error(std::move(bound.error()));
  }
  auto stepped = statement->step();
  if (!stepped) return common::sqlite::storage_error(std::move(stepped.error()));
  // One step is enough, as only the first row is wanted; a message id may have several, for
  // instance when its tool results are indexed too. An empty text is still a found message, unlike
  // none.
  if (!*stepped) return std::optional<std::string>();
  return std::optional<std::string>(statement->column_text(0));
}

common::Result<bool> chat_has_indexed_messages(common::sqlite::Connection& connection, std::string_view chat_id) {
  auto row = read_single_row<bool>(connection, kMappedRowsExistSql, chat_id);
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && std::get<0>(**row);
}

common::Result<std::optional<ChatMessageMap>> read_chat_message_map(common::sqlite::Connection& connection,
                                                                    std::string_view chat_id) {
  auto statement = connection.cached(kReadMessageMapSql);
  if (!statement) return common::sqlite::storage_error(std::move(statement.error()));
  if (auto bound = statement->bind(1, chat_id); !bound) return common::sqlite::storage_error(std::move(bound.error()));
  auto stepped = statement->step();
  if (!stepped) return common::sqlite::storage_error(std::move(stepped.error()));
  if (!*stepped) return std::optional<ChatMessageMap>();
  // A map that does not read back only costs the next run its shortcut.
  common::sqlite::Value hash = statement->column_value(0);
  // Both columns are read as typed values because SQLite does not hold a column to its declared
  // type; a hash that is not text or a list that is not a blob then counts as no map.
  common::sqlite::Value bytes = statement->column_value(1);
  auto* hash_text = std::get_if<std::string>(&hash);
  auto* blob = std::get_if<std::vector<std::uint8_t>>(&bytes);
  if (hash_text == nullptr || blob == nullptr) return std::optional<ChatMessageMap>();
  auto messages = decode_message_map(*blob);
  if (!messages) return std::optional<ChatMessageMap>();
  return std::optional<ChatMessageMap>(ChatMessageMap{std::move(*hash_text), std::move(*messages)});
}

// The digest is stored as given and not compared with the chat's row map entry. The caller has to
// pass the same run's digest to both, or the list no longer matches the entry it describes.
common::Status write_chat_message_map(common::sqlite::Connection& connection, std::string_view chat_id,
                                      const ChatMessageMap& map) {
  auto statement = connection.cached(kWriteMessageMapSql);
  if (!statement) return common::sqlite::storage_error(std::move(statement.error()));
  if (auto bound = statement->bind_all(chat_id, map.record_hash); !bound) {
    return common::sqlite::storage_error(std::move(bound.error()));
  }
  // Kept in a local variable so that the bytes are still there when run executes the statement
  // below.
  const std::vector<std::uint8_t> blob = encode_message_map(map.messages);
  if (auto bound = statement->bind_blob(3, blob); !bound)
    return common::sqlite::storage_error(std::move(bound.error()));
  if (auto done = statement->run(); !done) return common::sqlite::storage_error(std::move(done.error()));
  return {};
}

// The message map goes first, and if that fails the row map entry is left as it was. Rows in the
// full-text table are not touched: any still there lose their range, and later look-ups for the
// chat search the whole table.
common::Status delete_chat_row_map(common::sqlite::Connection& connection, std::string_view chat_id) {
  if (auto deleted = execute_statement(connection, kDeleteMessageMapSql, chat_id); !deleted) return deleted;
  return execute_statement(connection, kDeleteRowMapSql, chat_id);
}

}  // namespace brackmoor::records
