// One conversation of the workspace.
#pragma once

#include "app-core/records/message.h"
#include "app-core/records/message_list.h"
#include "app-core/records/multi_model.h"
#include "app-core/records/queued_prompt.h"
#include "app-core/records/quota_pause.h"
#include "app-core/records/selection.h"
#include "common/json/record_reader.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

namespace bj = boost::json;

/// The access text of a chat that takes its project's level.
inline constexpr std::string_view kInheritAccess = "inherit";

struct Chat {
  std::string id;                                         ///< "id"
  std::string project_id;                                 ///< "projectId": the chat's project
  std::string title;                                      ///< "title"
  std::optional<Selection> selection;                     ///< "selection": the chat's own model choice
  std::string access{kInheritAccess};                     ///< "access": "inherit" or a level that narrows the project's
  MessageList messages;                                   ///< "messages": oldest first, shared by copies
  std::string created_at;                                 ///< "createdAt"
  bool internal_agent = false;                            ///< "internalAgent": kept for internal agent work
  bool internal_native = false;                           ///< "internalNative": belongs to a native terminal session
  bool multi_model_worker = false;                        ///< "multiModelWorker": the worker of multi-model work
  std::optional<std::string> parent_chat_id;              ///< "parentChatId": the chat this one started from
  std::optional<std::string> parent_message_id;           ///< "parentMessageId": the parent's starting message
  std::optional<MultiModelConfig> multi_model;            ///< "multiModel": the two-model set-up
  std::optional<std::vector<QueuedPrompt>> prompt_queue;  ///< "promptQueue": waiting prompts, in order
  bool queue_paused = false;                              ///< "queuePaused"
  std::optional<QuotaPause> quota_pause;                  ///< "quotaPause": waiting for an allowance
  std::optional<bj::value> compaction;                    ///< "compaction": opaque compaction state
  /// Members the record does not name (such as "managedWorktree"), in stored order.
  bj::object extra;
  // Copies, moves, destruction and comparison are compiled once, in the
  // record's source, not in every file that handles a chat.
  Chat() = default;
  Chat(const Chat&);
  Chat(Chat&&) noexcept;
  Chat& operator=(const Chat&);
  Chat& operator=(Chat&&);
  ~Chat();
  friend bool operator==(const Chat&, const Chat&);
};

enum class ChatField {
  Id,
  ProjectId,
  Title,
  Selection,
  Access,
  Messages,
  CreatedAt,
  InternalAgent,
  InternalNative,
  MultiModelWorker,
  ParentChatId,
  ParentMessageId,
  MultiModel,
  PromptQueue,
  QueuePaused,
  QuotaPause,
  Compaction,
  Extra,  ///< any other key
};

/// A chat with every field at its default (access "inherit").
Chat new_chat_record();
/// The field named by `key`, compared exactly.
ChatField chat_field_index(std::string_view key);
/// Whether the chat is a hidden worker's (internal agent, internal native or
/// multi-model worker): it is not listed, indexed or part of project memory.
inline bool is_hidden_chat(const Chat& chat) {
  return chat.internal_agent || chat.internal_native || chat.multi_model_worker;
}
/// The project's chats that are not hidden, as records holding only their
/// id, project and title (what the chat index needs to name them), in order.
std::vector<Chat> named_project_chats(const std::vector<Chat>& chats, std::string_view project_id);
/// "id", "projectId", "title", "selection" (or null), "access", "messages",
/// "createdAt", the flags when true, the optional fields when present, then
/// the extra members.
bj::object chat_to_value(const Chat& chat);
/// The same members, into either form of record_fields.h.
template <class Fields>
void write_chat_fields(Fields& out, const Chat& chat);
/// The member a view adds beside a chat's "messages": how many the chat holds.
inline constexpr std::string_view kMessageCountKey = "messageCount";
/// The chat as a view shows it: the members of write_chat_fields, with only
/// the messages from `first_shown` on (none at the chat's count) under
/// "messages", and "messageCount" right after them. An extra member of that
/// name gives way to the view's own.
template <class Fields>
void write_chat_view_fields(Fields& out, const Chat& chat, std::size_t first_shown);
/// Reads a chat; "id" is required. A failing message, queued prompt or
/// nested record fails the whole chat with its error.
common::json::RecordResult<Chat> chat_from_value(const bj::value& value, const common::json::RecordPath& path = {});
common::json::RecordResult<Chat> chat_from_value(bj::value&& value, const common::json::RecordPath& path = {});

}  // namespace brackmoor::core
