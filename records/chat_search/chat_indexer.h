// Indexing one chat from its record: the full-text rows of its user and
// assistant messages and of their tool results and attachments, its
// transcript chunks (reusing cached vectors), its status row and its row
// map, in one transaction under the chat index lock; a chat that changed at
// its end is rewritten from its first changed message on. Vectors that are
// missing are embedded afterwards, outside the lock (chunk_vectors.h).
#pragma once

#include "common/errors/core_error.h"
#include "common/sqlite/sqlite.h"

#include <boost/json/fwd.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace brackmoor::records {

class ChatRecord;
class ChatSearchStore;

inline constexpr std::string_view kChatIdRequiredText = "Chat ID is required and must be at most 256 bytes";
inline constexpr std::string_view kChatMessagesArrayText = "Chat messages must be an array";
/// The longest message, tool result or attachment summary indexed, in characters.
inline constexpr std::size_t kMaxIndexedCharacters = 2'000'000;

/// A user message of a project chat, as it is offered to memory learning.
struct IndexedUserMessage {
  std::string_view project_id;
  std::string_view chat_id;
  std::string_view chat_title;
  std::string_view message_id;
  std::string_view text;
  std::string_view at;
};

/// Called inside the indexing run's transaction for each indexed user
/// message of a project chat; a failure ends and rolls back the run.
using UserMessageLearner = std::function<common::Status(common::sqlite::Connection&, const IndexedUserMessage&)>;

/// What a run did.
struct ChatIndexOutcome {
  bool written = false;          ///< false when the record and model equal the last run's
  bool vectors_missing = false;  ///< a model is loaded and some chunk has no vector yet
};

/// Indexes the chat `record` (its JSON form: "id", "messages", "projectId",
/// "title"). Refuses a bad id or messages before taking the lock. Brings the
/// chat's rows to what indexing the whole record writes, in one deferred
/// transaction, rolled back on any failure: the messages before the first
/// one that changed since the last run keep their rows and chunks (each
/// user message is still offered to `learner`), the rest are rewritten; an
/// oversized or id-less message, tool result or attachment is skipped and
/// clears "complete". Blocking.
common::Result<ChatIndexOutcome> index_chat(ChatSearchStore& store, const boost::json::value& record,
                                            const UserMessageLearner& learner = {});

/// Indexes the chat held in parts as the overload above indexes its whole
/// JSON form, writing exactly what that writes; the digests of the messages
/// an earlier run took (and `record` kept since) are not made again, and
/// those of the others are kept in `record` for the next run.
common::Result<ChatIndexOutcome> index_chat(ChatSearchStore& store, ChatRecord& record,
                                            const UserMessageLearner& learner = {});

}  // namespace brackmoor::records
