#include "records/chat_search/chat_indexer.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "records/chat_search/chat_record.h"
#include "records/chat_search/chat_row_map.h"
#include "records/chat_search/chat_search_store.h"
#include "records/chat_search/chunk_vectors.h"
#include "records/chat_search/index_summaries.h"
#include "records/chat_search/transcript_chunks.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using common::json::text_member;

constexpr std::size_t kMaxChatIdBytes = 256;
constexpr std::string_view kDeleteChatChunksSql = "DELETE FROM transcript_chunks WHERE chat_id=?1";
constexpr std::string_view kDeleteMessageChunksSql = "DELETE FROM transcript_chunks WHERE chat_id=?1 AND message_id=?2";
// The messages that own chunks among the chat's rows from ?2 to ?3.
constexpr std::string_view kRowsWithChunksSql =
    "SELECT message_id FROM messages WHERE rowid BETWEEN ?2 AND ?3 AND chat_id=?1 AND role IN ('user','assistant')";
constexpr std::string_view kDeleteRowsSql = "DELETE FROM messages WHERE rowid BETWEEN ?2 AND ?3 AND chat_id=?1";
constexpr std::string_view kLastRowidSql = "SELECT max(id) FROM messages_docsize";
// Read from the full-text table's own store of rows (c0 is chat_id), which
// counts by its primary key without the full-text table's cursor.
constexpr std::string_view kChatRowsInRangeSql =
    "SELECT count(*) FROM messages_content WHERE id BETWEEN ?2 AND ?3 AND c0=?1";
constexpr std::string_view kInsertMessageSql =
    "INSERT INTO messages(chat_id,message_id,role,at,content) VALUES (?1,?2,?3,?4,?5)";
constexpr std::string_view kInsertChunkSql =
    "INSERT INTO transcript_chunks(chat_id,message_id,role,at,content,start_offset,end_offset,message_length,"
    "content_hash) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)";

const bj::object& empty_object() {
  static const bj::object empty;
  return empty;
}

const bj::object& as_object(const bj::value& value) {
  const bj::object* object = value.if_object();
  return object != nullptr ? *object : empty_object();
}

/// The run's state: counts, the complete flag and the rowids written.
struct IndexRun {
  common::sqlite::Connection& connection;
  common::sqlite::Statement& insert_message;
  std::string_view chat_id;
  bool model_loaded = false;
  std::int64_t messages = 0;
  std::int64_t chunks = 0;
  std::int64_t vectorised = 0;
  std::int64_t rows = 0;
  bool complete = true;
  bool chunks_kept = false;  ///< the message's chunks are still those of the last run

  std::optional<std::int64_t> first_rowid;
  std::optional<std::int64_t> last_rowid;
};

common::Status insert_row(IndexRun& run, std::string_view message_id, std::string_view role, std::string_view at,
                          std::string_view content) {
  auto& statement = run.insert_message;
  if (auto bound = statement.bind_all(run.chat_id, message_id, role, at, content); !bound) {
    return common::sqlite::storage_error(std::move(bound.error()));
  }
  if (auto done = statement.run(); !done) return common::sqlite::storage_error(std::move(done.error()));
  statement.reset();
  const std::int64_t rowid = sqlite3_last_insert_rowid(run.connection.native_handle());
  ++run.rows;
  run.first_rowid = run.first_rowid ? std::min(*run.first_rowid, rowid) : rowid;
  run.last_rowid = run.last_rowid ? std::max(*run.last_rowid, rowid) : rowid;
  return {};
}

/// Inserts a summary row unless it is too long, which clears "complete".
common::Status insert_summary(IndexRun& run, std::string_view message_id, std::string_view kind,
                              std::string_view item_id, std::string_view at, const std::string& summary) {
  if (common::text::count_scalars(summary) > kMaxIndexedCharacters) {
    run.complete = false;
    return {};
  }
  std::string row_id(message_id);
  row_id += ':';
  row_id += kind;
  row_id += ':';
  row_id += item_id;
  return insert_row(run, row_id, kind, at, summary);
}

common::Status insert_chunks(IndexRun& run, std::string_view message_id, std::string_view role, std::string_view at,
                             std::string_view content) {
  auto statement = run.connection.cached(kInsertChunkSql);
  if (!statement) return common::sqlite::storage_error(std::move(statement.error()));
  const auto length = static_cast<std::int64_t>(common::text::count_utf16_units(content));
  for (const TranscriptChunk& chunk : chunk_message_text(content)) {
    const std::string hash = common::crypto::sha256_hex(chunk.content);
    const auto start = static_cast<std::int64_t>(chunk.start_offset);
    if (auto bound = statement->bind_all(run.chat_id, message_id, role, at, chunk.content, start,
                                         static_cast<std::int64_t>(chunk.end_offset), length, hash);
        !bound) {
      return common::sqlite::storage_error(std::move(bound.error()));
    }
    if (auto done = statement->run(); !done) return common::sqlite::storage_error(std::move(done.error()));
    statement->reset();
    ++run.chunks;
    if (!run.model_loaded) continue;
    auto cached = stored_chunk_vector(run.connection, run.chat_id, message_id, start, hash);
    if (!cached) return std::unexpected(std::move(cached.error()));
    if (*cached) ++run.vectorised;
  }
  return {};
}

common::Status index_message(IndexRun& run, const bj::object& message, const bj::object& record,
                             const UserMessageLearner& learner) {
  const std::string_view role = text_member(message, "role");
  if (role != "user" && role != "assistant") return {};
  const std::string_view content = text_member(message, "content");
  if (common::text::is_blank(content)) return {};
  const std::string_view message_id = text_member(message, "id");
  if (message_id.empty() || common::text::count_scalars(content) > kMaxIndexedCharacters) {
    run.complete = false;
    return {};
  }
  const std::string_view at = text_member(message, "at");
  if (auto inserted = insert_row(run, message_id, role, at, content); !inserted) return inserted;
  const std::string_view project_id = text_member(record, "projectId");
  if (role == "user" && !project_id.empty() && learner) {
    const IndexedUserMessage offered{project_id, run.chat_id, text_member(record, "title"), message_id, content, at};
    if (auto learned = learner(run.connection, offered); !learned) return learned;
  }
  ++run.messages;
  if (!run.chunks_kept) {
    if (auto chunked = insert_chunks(run, message_id, role, at, content); !chunked) return chunked;
  }

  if (const bj::value* results = message.if_contains("toolResults"); results && results->is_array()) {
    for (const bj::value& element : results->get_array()) {
      const bj::object& result = as_object(element);
      const std::string_view result_at = text_member(result, "at").empty() ? at : text_member(result, "at");
      if (auto inserted =
              insert_summary(run, message_id, "tool", text_member(result, "id"), result_at, tool_result_summary(result));
          !inserted) {
        return inserted;
      }
    }
  }
  if (const bj::value* attachments = message.if_contains("attachments"); attachments && attachments->is_array()) {
    for (const bj::value& element : attachments->get_array()) {
      const bj::object& attachment = as_object(element);
      const std::string_view item_at =
          text_member(attachment, "at").empty() ? at : text_member(attachment, "at");
      const std::string_view id = text_member(attachment, "id");
      if (text_member(attachment, "kind") == "file") {
        const bj::value* file_content = attachment.if_contains("content");
        if (file_content == nullptr || !file_content->is_string()) continue;
        if (auto inserted = insert_summary(run, message_id, "file", id, item_at, file_attachment_summary(attachment));
            !inserted) {
          return inserted;
        }
      } else {
        if (!attachment.contains("description") && !attachment.contains("ocrText")) continue;
        if (auto inserted =
                insert_summary(run, message_id, "image", id, item_at, image_attachment_summary(attachment));
            !inserted) {
          return inserted;
        }
      }
    }
  }
  return {};
}

/// The digests of a record: of its whole written form (what the row map
/// keeps) and of each message's.
struct RecordDigests {
  std::string record_hash;
  std::vector<std::array<std::uint8_t, 32>> messages;
  std::size_t written_bytes = 0;
};

/// What a walk of a record kept in parts takes and gives: the digests of
/// its first messages (all of them once it ends) and the written forms of
/// the first of those, one after another, with where each ends.
struct KeptForms {
  std::vector<std::array<std::uint8_t, 32>>& digests;
  std::string& written;
  std::vector<std::size_t>& ends;
};

struct DigestFeed {
  common::crypto::Sha256 record;
  common::crypto::Sha256 message;
  bool in_message = false;
  std::size_t bytes = 0;
  /// Where the message's written form is kept, while it fits in kKeptWrittenBytes.
  std::string* keep = nullptr;
  bool overflowed = false;
};

// One walk of the record's written form, handed to the hashes a piece at a
// time, gives both: a chat holding a message of many megabytes is never
// written out whole beside its record just to be hashed. The framing is the
// writer's, so the record's digest is that of its whole text. `messages`
// stand in the place of the member `in_place_of`; with `kept`, the messages
// whose written form it holds are not written out again, those whose digest
// it holds go to the record's hash alone, and the forms of the others are
// kept as long as they fit.
RecordDigests record_digests(const bj::object& chat, const bj::value* in_place_of, std::span<const bj::value> messages,
                             KeptForms* kept = nullptr) {
  constexpr std::size_t kPieceBytes = 64 * 1024;
  DigestFeed feed;
  RecordDigests digests;
  digests.messages.reserve(messages.size());
  const std::size_t known = kept ? std::min(kept->digests.size(), messages.size()) : 0;
  const std::size_t known_forms = kept ? std::min(kept->ends.size(), known) : 0;
  if (kept) {
    digests.messages.assign(kept->digests.begin(), kept->digests.begin() + static_cast<std::ptrdiff_t>(known));
    kept->ends.resize(known_forms);
    kept->written.resize(known_forms == 0 ? 0 : kept->ends.back());
  }
  bool keeping = kept != nullptr;
  std::string buffer;
  {
    common::json::TextSink sink(
        buffer, kPieceBytes,
        [](void* context, std::string_view piece) {
          auto* fed = static_cast<DigestFeed*>(context);
          fed->bytes += piece.size();
          fed->record.update(piece);
          if (!fed->in_message) return;
          fed->message.update(piece);
          if (!fed->keep) return;
          if (fed->keep->size() + piece.size() > kKeptWrittenBytes) {
            fed->keep = nullptr;
            fed->overflowed = true;
            return;
          }
          fed->keep->append(piece);
        },
        &feed);
    sink.put('{');
    bool first_member = true;
    for (const bj::key_value_pair& member : chat) {
      if (!first_member) sink.put(',');
      first_member = false;
      sink.put_string(member.key());
      sink.put(':');
      if (&member.value() != in_place_of) {
        sink.put_value(member.value());
        continue;
      }
      sink.put('[');
      for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) sink.put(',');
        if (i < known_forms) {
          const std::size_t start = i == 0 ? 0 : kept->ends[i - 1];
          const std::string_view form = std::string_view(kept->written).substr(start, kept->ends[i] - start);
          sink.drain_rest();
          feed.record.update(form);
          feed.bytes += form.size();
          continue;
        }
        if (i < known) {
          sink.put_value(messages[i]);
          continue;
        }
        // A message's form is kept only after every form before it.
        keeping = keeping && kept->ends.size() == i;
        const std::size_t start = keeping ? kept->written.size() : 0;
        sink.drain_rest();
        feed.in_message = true;
        feed.keep = keeping ? &kept->written : nullptr;
        sink.put_value(messages[i]);
        sink.drain_rest();
        feed.in_message = false;
        feed.keep = nullptr;
        digests.messages.push_back(feed.message.finish());
        if (!keeping) continue;
        if (feed.overflowed) {
          kept->written.resize(start);
          keeping = false;
          continue;
        }
        kept->ends.push_back(kept->written.size());
      }
      sink.put(']');
    }
    sink.put('}');
    sink.drain_rest();
  }
  digests.record_hash = feed.record.finish_hex();
  digests.written_bytes = feed.bytes;
  return digests;
}

/// How much of the chat's last run stays: its first `kept` messages, whose
/// rows are the chat's first `kept_rows` (rowids first_rowid onward) and
/// whose chunks stay. Their rows stay too unless another chat's rows came
/// after them: the chat's rows are then written again after those, to keep
/// them in one range.
struct KeptRows {
  std::size_t kept = 0;
  bool rows_stay = false;
  std::int64_t kept_rows = 0;
  std::int64_t first_rowid = 0;
  std::int64_t last_rowid = 0;  ///< the chat's last row before the run
  std::vector<IndexedMessage> messages;
};

/// What of the last run a run can keep: the messages before the first one
/// whose digest changed, when the message map belongs to the row map's
/// entry, the model state is the same and the chat's rows fill its range
/// (so no row of it went missing and no other row lies in it); their rows
/// stay when no row lies after the range (rows written next then continue
/// it). Nothing otherwise, and the chat is rewritten whole.
common::Result<KeptRows> rows_to_keep(common::sqlite::Connection& connection, std::string_view chat_id,
                                      const ChatRowMap& previous, const RecordDigests& digests,
                                      std::string_view model_state) {
  KeptRows none;
  if (previous.model_state != model_state || !previous.first_rowid || !previous.last_rowid) return none;
  auto map = read_chat_message_map(connection, chat_id);
  if (!map) return std::unexpected(std::move(map.error()));
  if (!*map || (*map)->record_hash != previous.record_hash) return none;
  std::int64_t mapped_rows = 0;
  for (const IndexedMessage& message : (*map)->messages) mapped_rows += message.rows;
  if (mapped_rows != *previous.last_rowid - *previous.first_rowid + 1) return none;
  auto present = read_single_row<std::int64_t>(connection, kChatRowsInRangeSql, chat_id, *previous.first_rowid,
                                               *previous.last_rowid);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present || std::get<0>(**present) != mapped_rows) return none;
  auto last = read_single_row<std::int64_t>(connection, kLastRowidSql);
  if (!last) return std::unexpected(std::move(last.error()));
  KeptRows keep;
  keep.rows_stay = *last && std::get<0>(**last) == *previous.last_rowid;
  std::vector<IndexedMessage>& old = (*map)->messages;
  while (keep.kept < old.size() && keep.kept < digests.messages.size() &&
         old[keep.kept].digest == digests.messages[keep.kept]) {
    keep.kept_rows += old[keep.kept].rows;
    ++keep.kept;
  }
  if (keep.kept_rows == 0) return none;
  keep.first_rowid = *previous.first_rowid;
  keep.last_rowid = *previous.last_rowid;
  old.resize(keep.kept);
  keep.messages = std::move(old);
  return keep;
}

/// Deletes the chunks of the messages after the kept ones, and the chat's
/// rows: those after the kept ones when the kept rows stay (they are then
/// the last of the table, so rows written next continue them), else all.
common::Status delete_rows_after_kept(common::sqlite::Connection& connection, std::string_view chat_id,
                                      const KeptRows& keep) {
  const std::int64_t from = keep.first_rowid + keep.kept_rows;
  const std::int64_t rows_from = keep.rows_stay ? from : keep.first_rowid;
  if (rows_from > keep.last_rowid) return {};
  std::vector<std::string> owners;
  {
    auto statement = connection.cached(kRowsWithChunksSql);
    if (!statement) return common::sqlite::storage_error(std::move(statement.error()));
    if (auto bound = statement->bind_all(chat_id, from, keep.last_rowid); !bound) {
      return common::sqlite::storage_error(std::move(bound.error()));
    }
    for (;;) {
      auto stepped = statement->step();
      if (!stepped) return common::sqlite::storage_error(std::move(stepped.error()));
      if (!*stepped) break;
      owners.push_back(statement->column_text(0));
    }
  }
  for (const std::string& owner : owners) {
    if (auto deleted = execute_statement(connection, kDeleteMessageChunksSql, chat_id, owner); !deleted) {
      return std::unexpected(deleted.error());
    }
  }
  return execute_statement(connection, kDeleteRowsSql, chat_id, rows_from, keep.last_rowid);
}

/// Offers a kept message to learning as its indexing offered it.
common::Status offer_kept_message(IndexRun& run, const bj::object& message, const bj::object& record,
                                  const UserMessageLearner& learner) {
  const std::string_view project_id = text_member(record, "projectId");
  if (!learner || project_id.empty() || text_member(message, "role") != "user") return {};
  const IndexedUserMessage offered{project_id,
                                   run.chat_id,
                                   text_member(record, "title"),
                                   text_member(message, "id"),
                                   text_member(message, "content"),
                                   text_member(message, "at")};
  return learner(run.connection, offered);
}

/// The id of a record, checked as index_chat checks it.
common::Result<std::string_view> checked_chat_id(const bj::object& chat) {
  const bj::value* id = chat.if_contains("id");
  if (id == nullptr || !id->is_string() || id->get_string().empty() || id->get_string().size() > kMaxChatIdBytes) {
    return std::unexpected(common::CoreError::storage(std::string(kChatIdRequiredText)));
  }
  return std::string_view(id->get_string());
}

/// Indexes the record `chat` whose messages are `list`, with its digests.
common::Result<ChatIndexOutcome> index_record(ChatSearchStore& store, const bj::object& chat, std::string_view chat_id,
                                              std::span<const bj::value> list, const RecordDigests& digests,
                                              const UserMessageLearner& learner) {
  const bool model_loaded = store.model() != nullptr;
  const std::string& record_hash = digests.record_hash;
  const std::string model_state = model_loaded ? std::string(kEmbeddingModelRevision) : std::string();

  return store.run([&](common::sqlite::Connection& connection) -> common::Result<ChatIndexOutcome> {
    auto previous = read_chat_row_map(connection, chat_id);
    if (!previous) return std::unexpected(std::move(previous.error()));
    if (*previous && (*previous)->record_hash == record_hash && (*previous)->model_state == model_state) {
      // Unchanged since the last run: nothing is written.
      auto status = read_chat_index_status(connection, chat_id);
      if (!status) return std::unexpected(std::move(status.error()));
      return ChatIndexOutcome{.written = false,
                              .vectors_missing = model_loaded && status->vector_chunk_count < status->chunk_count};
    }
    return common::sqlite::write_transaction(
        connection, common::sqlite::TransactionMode::Deferred,
        [&](common::sqlite::Connection& inner) -> common::Result<ChatIndexOutcome> {
          // The messages before the first changed one keep their rows, chunks
          // and vectors; the rest are written as a whole run writes them, so
          // the chat's rows stay in message order in one rowid range.
          KeptRows keep;
          if (*previous) {
            auto kept = rows_to_keep(inner, chat_id, **previous, digests, model_state);
            if (!kept) return std::unexpected(std::move(kept.error()));
            keep = std::move(*kept);
          }
          if (keep.kept > 0) {
            if (auto deleted = delete_rows_after_kept(inner, chat_id, keep); !deleted) {
              return std::unexpected(deleted.error());
            }
          } else {
            if (auto deleted = delete_chat_messages(inner, chat_id); !deleted) return std::unexpected(deleted.error());
            if (auto deleted = execute_statement(inner, kDeleteChatChunksSql, chat_id); !deleted) {
              return std::unexpected(deleted.error());
            }
          }
          auto insert = inner.cached(kInsertMessageSql);
          if (!insert) return common::sqlite::storage_error(std::move(insert.error()));
          IndexRun run{.connection = inner,
                       .insert_message = *insert,
                       .chat_id = chat_id,
                       .model_loaded = model_loaded,
                       .messages = 0,
                       .chunks = 0,
                       .vectorised = 0,
                       .rows = 0,
                       .complete = true,
                       .first_rowid = std::nullopt,
                       .last_rowid = std::nullopt};
          std::vector<IndexedMessage> indexed = std::move(keep.messages);
          indexed.reserve(digests.messages.size());
          if (keep.rows_stay) {
            run.first_rowid = keep.first_rowid;
            run.last_rowid = keep.first_rowid + keep.kept_rows - 1;
            for (const IndexedMessage& kept : indexed) {
              run.messages += kept.counted ? 1 : 0;
              run.chunks += kept.chunks;
              run.complete = run.complete && !kept.incomplete;
            }
          }
          for (std::size_t i = 0; i < list.size(); ++i) {
            const bj::object& message = as_object(list[i]);
            if (i < keep.kept && keep.rows_stay) {
              if (!indexed[i].counted) continue;
              if (auto offered = offer_kept_message(run, message, chat, learner); !offered) {
                return std::unexpected(offered.error());
              }
              continue;
            }
            if (i < keep.kept) {
              // The rows move; the chunks stay.
              run.chunks_kept = true;
              auto done = index_message(run, message, chat, learner);
              run.chunks_kept = false;
              if (!done) return std::unexpected(done.error());
              run.chunks += indexed[i].chunks;
              continue;
            }
            const IndexRun before = run;
            run.complete = true;
            if (auto done = index_message(run, message, chat, learner); !done) return std::unexpected(done.error());
            indexed.push_back(IndexedMessage{.digest = digests.messages[i],
                                             .rows = static_cast<std::uint32_t>(run.rows - before.rows),
                                             .chunks = static_cast<std::uint32_t>(run.chunks - before.chunks),
                                             .counted = run.messages > before.messages,
                                             .incomplete = !run.complete});
            run.complete = before.complete && run.complete;
          }
          if (keep.kept > 0 && model_loaded) {
            // The kept chunks' vectors may have been stored or dropped since.
            auto stored = count_stored_chunk_vectors(inner, chat_id);
            if (!stored) return std::unexpected(std::move(stored.error()));
            run.vectorised = *stored;
          }
          if (auto written = write_chat_index_status(inner, chat_id, run.messages, run.chunks, run.vectorised,
                                                     run.complete, model_loaded);
              !written) {
            return std::unexpected(written.error());
          }
          const ChatRowMap map{run.first_rowid, run.last_rowid, record_hash, model_state};
          if (auto mapped = write_chat_row_map(inner, chat_id, map); !mapped) return std::unexpected(mapped.error());
          if (auto mapped = write_chat_message_map(inner, chat_id, ChatMessageMap{record_hash, std::move(indexed)});
              !mapped) {
            return std::unexpected(mapped.error());
          }
          return ChatIndexOutcome{.written = true, .vectors_missing = model_loaded && run.vectorised < run.chunks};
        });
  });
}

}  // namespace

common::Result<ChatIndexOutcome> index_chat(ChatSearchStore& store, const bj::value& record,
                                            const UserMessageLearner& learner) {
  const bj::object& chat = as_object(record);
  auto chat_id = checked_chat_id(chat);
  if (!chat_id) return std::unexpected(std::move(chat_id.error()));
  const bj::value* messages = chat.if_contains("messages");
  if (messages == nullptr || !messages->is_array())
    return std::unexpected(common::CoreError::storage(std::string(kChatMessagesArrayText)));
  const bj::array& list = messages->get_array();
  const std::span<const bj::value> items(list.data(), list.size());
  const RecordDigests digests = record_digests(chat, messages, items);
  return index_record(store, chat, *chat_id, items, digests, learner);
}

common::Result<ChatIndexOutcome> index_chat(ChatSearchStore& store, ChatRecord& record,
                                            const UserMessageLearner& learner) {
  const bj::object& chat = record.members();
  auto chat_id = checked_chat_id(chat);
  if (!chat_id) return std::unexpected(std::move(chat_id.error()));
  const bj::value* messages = chat.if_contains("messages");
  if (messages == nullptr || !messages->is_array())
    return std::unexpected(common::CoreError::storage(std::string(kChatMessagesArrayText)));
  const std::span<const bj::value> items(record.messages());
  KeptForms kept{record.digests(), record.written(), record.written_ends()};
  RecordDigests digests = record_digests(chat, messages, items, &kept);
  auto indexed = index_record(store, chat, *chat_id, items, digests, learner);
  record.digests() = std::move(digests.messages);
  record.set_written_bytes(digests.written_bytes);
  return indexed;
}

}  // namespace brackmoor::records
