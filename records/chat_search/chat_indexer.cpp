#include "records/chat_search/chat_indexer.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/text.h"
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

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using common::json::text_member;

constexpr std::size_t kMaxChatIdBytes = 256;
constexpr std::string_view kDeleteChatChunksSql = "DELETE FROM transcript_chunks WHERE chat_id=?1";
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
  bool complete = true;
  std::optional<std::int64_t> first_rowid;
  std::optional<std::int64_t> last_rowid;
};

std::expected<void, std::string> insert_row(IndexRun& run, std::string_view message_id, std::string_view role,
                                            std::string_view at, std::string_view content) {
  auto& statement = run.insert_message;
  if (auto bound = statement.bind_all(run.chat_id, message_id, role, at, content); !bound) {
    return common::sqlite::text_error(std::move(bound.error()));
  }
  if (auto done = statement.run(); !done) return common::sqlite::text_error(std::move(done.error()));
  statement.reset();
  const std::int64_t rowid = sqlite3_last_insert_rowid(run.connection.native_handle());
  run.first_rowid = run.first_rowid ? std::min(*run.first_rowid, rowid) : rowid;
  run.last_rowid = run.last_rowid ? std::max(*run.last_rowid, rowid) : rowid;
  return {};
}

/// Inserts a summary row unless it is too long, which clears "complete".
std::expected<void, std::string> insert_summary(IndexRun& run, std::string_view message_id, std::string_view kind,
                                                std::string_view item_id, std::string_view at,
                                                const std::string& summary) {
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

std::expected<void, std::string> insert_chunks(IndexRun& run, std::string_view message_id, std::string_view role,
                                               std::string_view at, std::string_view content) {
  auto statement = run.connection.cached(kInsertChunkSql);
  if (!statement) return common::sqlite::text_error(std::move(statement.error()));
  const auto length = static_cast<std::int64_t>(common::text::count_utf16_units(content));
  for (const TranscriptChunk& chunk : chunk_message_text(content)) {
    const std::string hash = common::crypto::sha256_hex(chunk.content);
    const auto start = static_cast<std::int64_t>(chunk.start_offset);
    if (auto bound = statement->bind_all(run.chat_id, message_id, role, at, chunk.content, start,
                                         static_cast<std::int64_t>(chunk.end_offset), length, hash);
        !bound) {
      return common::sqlite::text_error(std::move(bound.error()));
    }
    if (auto done = statement->run(); !done) return common::sqlite::text_error(std::move(done.error()));
    statement->reset();
    ++run.chunks;
    if (!run.model_loaded) continue;
    auto cached = stored_chunk_vector(run.connection, run.chat_id, message_id, start, hash);
    if (!cached) return std::unexpected(std::move(cached.error()));
    if (*cached) ++run.vectorised;
  }
  return {};
}

std::expected<void, std::string> index_message(IndexRun& run, const bj::object& message,
                                               const bj::object& record, const UserMessageLearner& learner) {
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
  if (auto chunked = insert_chunks(run, message_id, role, at, content); !chunked) return chunked;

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

// The digest of the record's written form, fed to the hash a piece at a
// time: a chat holding a message of many megabytes is never written out
// whole beside its record just to be hashed.
std::string record_digest(const bj::value& record) {
  constexpr std::size_t kPieceBytes = 64 * 1024;
  common::crypto::Sha256 hash;
  std::string buffer;
  {
    common::json::TextSink sink(
        buffer, kPieceBytes,
        [](void* context, std::string_view piece) { static_cast<common::crypto::Sha256*>(context)->update(piece); },
        &hash);
    sink.put_value(record);
    sink.drain_rest();
  }
  return hash.finish_hex();
}

}  // namespace

std::expected<ChatIndexOutcome, std::string> index_chat(ChatSearchStore& store, const bj::value& record,
                                                        const UserMessageLearner& learner) {
  const bj::object& chat = as_object(record);
  const bj::value* id = chat.if_contains("id");
  if (id == nullptr || !id->is_string() || id->get_string().empty() || id->get_string().size() > kMaxChatIdBytes) {
    return std::unexpected(std::string(kChatIdRequiredText));
  }
  const bj::value* messages = chat.if_contains("messages");
  if (messages == nullptr || !messages->is_array()) return std::unexpected(std::string(kChatMessagesArrayText));
  const std::string_view chat_id = id->get_string();
  const bool model_loaded = store.model() != nullptr;
  const std::string record_hash = record_digest(record);
  const std::string model_state = model_loaded ? std::string(kEmbeddingModelRevision) : std::string();

  return store.run([&](common::sqlite::Connection& connection) -> std::expected<ChatIndexOutcome, std::string> {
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
        [&](common::sqlite::Connection& inner) -> std::expected<ChatIndexOutcome, std::string> {
          if (auto deleted = delete_chat_messages(inner, chat_id); !deleted) return std::unexpected(deleted.error());
          if (auto deleted = execute_statement(inner, kDeleteChatChunksSql, chat_id); !deleted) return std::unexpected(deleted.error());
          auto insert = inner.prepare(kInsertMessageSql);
          if (!insert) return common::sqlite::text_error(std::move(insert.error()));
          IndexRun run{.connection = inner,
                       .insert_message = *insert,
                       .chat_id = chat_id,
                       .model_loaded = model_loaded,
                       .messages = 0,
                       .chunks = 0,
                       .vectorised = 0,
                       .complete = true,
                       .first_rowid = std::nullopt,
                       .last_rowid = std::nullopt};
          for (const bj::value& message : messages->get_array()) {
            if (auto indexed = index_message(run, as_object(message), chat, learner); !indexed) {
              return std::unexpected(indexed.error());
            }
          }
          if (auto written = write_chat_index_status(inner, chat_id, run.messages, run.chunks, run.vectorised,
                                                     run.complete, model_loaded);
              !written) {
            return std::unexpected(written.error());
          }
          const ChatRowMap map{run.first_rowid, run.last_rowid, record_hash, model_state};
          if (auto mapped = write_chat_row_map(inner, chat_id, map); !mapped) return std::unexpected(mapped.error());
          return ChatIndexOutcome{.written = true, .vectors_missing = model_loaded && run.vectorised < run.chunks};
        });
  });
}

}  // namespace brackmoor::records
