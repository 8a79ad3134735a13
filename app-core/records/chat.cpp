// Chat: reading and writing.
#include "app-core/records/chat.h"

#include "app-core/records/field_readers.h"
#include "app-core/records/record_fields.h"

namespace brackmoor::core {

Chat::Chat(const Chat&) = default;
// Being noexcept lets a growing std::vector<Chat> move its chats instead of copying them.
Chat::Chat(Chat&&) noexcept = default;
Chat& Chat::operator=(const Chat&) = default;
Chat& Chat::operator=(Chat&&) = default;
Chat::~Chat() = default;
bool operator==(const Chat&, const Chat&) = default;

namespace {

using namespace detail;

// The position of a key is the number of its ChatField: "id" is 0, "access" is 4, "compaction" is
// 16. A new field needs its key here and its enumerator, before Extra, at the same position;
// otherwise members are read into and written from the wrong fields.
constexpr std::array<std::string_view, 17> kChatKeys = {
    "id",         "projectId",     "title",          "selection",        "access",       "messages",
    "createdAt",  "internalAgent", "internalNative", "multiModelWorker", "parentChatId", "parentMessageId",
    "multiModel", "promptQueue",   "queuePaused",    "quotaPause",       "compaction"};

// Not for ChatField::Extra, whose number 17 lies past the end of the table.
std::string_view key(ChatField field) { return kChatKeys[static_cast<std::size_t>(field)]; }

// This reader and the three after it wrap overloaded functions so they can be passed as arguments.
// Forwarding keeps the value const or movable, as the caller handed it on.
constexpr auto kReadMessage = [](auto&& value, const cj::RecordPath& path) {
  return message_from_value(std::forward<decltype(value)>(value), path);
};
constexpr auto kReadMultiModel = [](auto&& value, const cj::RecordPath& path) {
  return multi_model_from_value(std::forward<decltype(value)>(value), path);
};
constexpr auto kReadQueuedPrompt = [](auto&& value, const cj::RecordPath& path) {
  return queued_prompt_from_value(std::forward<decltype(value)>(value), path);
};
constexpr auto kReadQuotaPause = [](auto&& value, const cj::RecordPath& path) {
  return quota_pause_from_value(std::forward<decltype(value)>(value), path);
};

// V is `const bj::value` or `bj::value`, depending on which chat_from_value was called, so one
// body serves both. The first failure ends the read and the partly filled chat is dropped.
template <class V>
cj::RecordResult<Chat> read_chat(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct Chat");
  if (!object) return std::unexpected(std::move(object.error()));
  // A Boost.JSON object holds each key once, so the loop below could not notice a key that was
  // repeated in the text. The check therefore works from the path and the known names, and runs
  // first.
  if (Status status = check_duplicates(path, kChatKeys); !status) return std::unexpected(std::move(status.error()));
  Chat chat;
  // Records that the key was there, not what it held: an empty string as "id" is accepted.
  bool has_id = false;
  for (auto& member : **object) {
    const std::string_view name = key_of(member);
    auto& field_value = member.value();
    // Starts as success, so the cases that cannot fail, Compaction and Extra, need not set it.
    Status status;
    switch (chat_field_index(name)) {
      case ChatField::Id:
        status = set_text(chat.id, field_value);
        has_id = true;
        break;
      case ChatField::ProjectId:
        status = set_text(chat.project_id, field_value);
        break;
      case ChatField::Title:
        status = set_text(chat.title, field_value);
        break;
      case ChatField::Selection:
        status = set_optional_record(chat.selection, field_value, path.member(name), kReadSelection);
        break;
      case ChatField::Access:
        status = set_text(chat.access, field_value);
        break;
      case ChatField::Messages: {
        // Read into a plain vector first, because the chat holds a MessageList; the chat's list is
        // replaced only when every message was read.
        std::vector<Message> messages;
        status = set_record_list(messages, field_value, path.member(name), kReadMessage);
        if (status) chat.messages = std::move(messages);
        break;
      }
      case ChatField::CreatedAt:
        status = set_text(chat.created_at, field_value);
        break;
      case ChatField::InternalAgent:
        status = set_flag(chat.internal_agent, field_value);
        break;
      case ChatField::InternalNative:
        status = set_flag(chat.internal_native, field_value);
        break;
      case ChatField::MultiModelWorker:
        status = set_flag(chat.multi_model_worker, field_value);
        break;
      case ChatField::ParentChatId:
        status = set_optional_text(chat.parent_chat_id, field_value);
        break;
      case ChatField::ParentMessageId:
        status = set_optional_text(chat.parent_message_id, field_value);
        break;
      case ChatField::MultiModel:
        status = set_optional_record(chat.multi_model, field_value, path.member(name), kReadMultiModel);
        break;
      case ChatField::PromptQueue:
        status = set_optional_record_list(chat.prompt_queue, field_value, path.member(name), kReadQueuedPrompt);
        break;
      case ChatField::QueuePaused:
        status = set_flag(chat.queue_paused, field_value);
        break;
      case ChatField::QuotaPause:
        status = set_optional_record(chat.quota_pause, field_value, path.member(name), kReadQuotaPause);
        break;
      case ChatField::Compaction:
        set_optional_value(chat.compaction, field_value);
        break;
      case ChatField::Extra:
        // Keeps members this record does not know, so reading a chat and writing it again does not
        // lose them.
        keep_extra(chat.extra, name, field_value);
        break;
    }
    // One check after the switch covers all the cases, since their `break` leaves only the switch
    // and not the loop.
    if (!status) return std::unexpected(std::move(status.error()));
  }
  // "id" is the only member that must be there. From {"id":"c1"} comes a chat with access
  // "inherit", no messages and all flags false.
  if (!has_id) return std::unexpected(cj::missing_field(key(ChatField::Id)));
  return chat;
}

// The number of members the writer emits (see message_to_value).
std::size_t written_size(const Chat& chat) {
  // The seven are written for every chat, "selection" included, as it becomes null when empty. An
  // internal agent's chat with one extra member and no other optional field counts 7 + 1 + 1 = 9.
  // The conditions below must stay in step with those in write_chat_members.
  std::size_t size = 7 + chat.extra.size();  // id to createdAt
  size += (chat.internal_agent ? 1 : 0) + (chat.internal_native ? 1 : 0) + (chat.multi_model_worker ? 1 : 0);
  size += (chat.parent_chat_id ? 1 : 0) + (chat.parent_message_id ? 1 : 0);
  size += (chat.multi_model ? 1 : 0) + (chat.prompt_queue ? 1 : 0) + (chat.queue_paused ? 1 : 0);
  size += (chat.quota_pause ? 1 : 0) + (chat.compaction ? 1 : 0);
  return size;
}

}  // namespace

Chat new_chat_record() { return Chat{}; }

// An unknown name has to come out of key_index as 17, the length of the table, because that is the
// number of Extra.
ChatField chat_field_index(std::string_view name) { return static_cast<ChatField>(key_index(kChatKeys, name)); }

namespace {

constexpr std::array<std::string_view, 1> kChatViewMembers = {kMessageCountKey};

/// The chat's members; a view (`first_shown` given) writes only the messages
/// from there on, and their count after them.
template <class Fields>
void write_chat_members(Fields& out, const Chat& chat, std::optional<std::size_t> first_shown) {
  // The extra one is for "messageCount", which only a view writes. The order of the calls below is
  // the order of the members in the output.
  out.reserve(written_size(chat) + (first_shown ? 1 : 0));
  out.text(key(ChatField::Id), chat.id);
  out.text(key(ChatField::ProjectId), chat.project_id);
  out.text(key(ChatField::Title), chat.title);
  if (chat.selection) {
    out.record(key(ChatField::Selection), [&](auto& nested) { write_selection_fields(nested, *chat.selection); });
  } else {
    out.value(key(ChatField::Selection), nullptr);
  }
  out.text(key(ChatField::Access), chat.access);
  const auto write_message = [](auto& nested, const Message& message) { write_message_fields(nested, message); };
  if (first_shown) {
    // A span selects the messages without copying them. The start is capped because subspan past
    // the end is undefined: with 5 messages, a start of 3 shows the last two and a start of 9
    // shows none.
    const std::span<const Message> all(chat.messages.items());
    out.records(key(ChatField::Messages), all.subspan(std::min(*first_shown, all.size())), write_message);
    // Counts all the chat's messages, not just the ones shown, so a reader of the view can tell
    // how many came before.
    out.value(kMessageCountKey, bj::value(static_cast<std::uint64_t>(all.size())));
  } else {
    out.records(key(ChatField::Messages), chat.messages, write_message);
  }
  out.text(key(ChatField::CreatedAt), chat.created_at);
  // A flag is written only when true; when it is missing the reader leaves the default false, so
  // nothing is lost.
  if (chat.internal_agent) out.value(key(ChatField::InternalAgent), true);
  if (chat.internal_native) out.value(key(ChatField::InternalNative), true);
  if (chat.multi_model_worker) out.value(key(ChatField::MultiModelWorker), true);
  if (chat.parent_chat_id) out.text(key(ChatField::ParentChatId), *chat.parent_chat_id);
  if (chat.parent_message_id) out.text(key(ChatField::ParentMessageId), *chat.parent_message_id);
  if (chat.multi_model) {
    out.record(key(ChatField::MultiModel), [&](auto& nested) { write_multi_model_fields(nested, *chat.multi_model); });
  }
  // Tests whether there is a queue, not whether it has prompts: an empty queue is written as an
  // empty list, an absent one not at all.
  if (chat.prompt_queue) {
    out.records(key(ChatField::PromptQueue), *chat.prompt_queue,
                [](auto& nested, const QueuedPrompt& prompt) { write_queued_prompt_fields(nested, prompt); });
  }
  if (chat.queue_paused) out.value(key(ChatField::QueuePaused), true);
  if (chat.quota_pause) {
    out.record(key(ChatField::QuotaPause), [&](auto& nested) { write_quota_pause_fields(nested, *chat.quota_pause); });
  }
  if (chat.compaction) out.value(key(ChatField::Compaction), *chat.compaction);
  // Only a view leaves out a stored extra called "messageCount", since the key would otherwise
  // appear twice. The full form writes that extra like any other.
  out.extras(chat.extra,
             first_shown ? std::span<const std::string_view>(kChatViewMembers) : std::span<const std::string_view>());
}

}  // namespace

// nullopt asks for the full form. A view that starts at 0 also shows all the messages but still
// adds "messageCount".
template <class Fields>
void write_chat_fields(Fields& out, const Chat& chat) {
  write_chat_members(out, chat, std::nullopt);
}
// The template bodies are in this source file, so other files can link only against the forms
// instantiated here. A further Fields type needs its own line, here and for the view below.
template void write_chat_fields(TreeFields&, const Chat&);
template void write_chat_fields(TextFields&, const Chat&);

template <class Fields>
void write_chat_view_fields(Fields& out, const Chat& chat, std::size_t first_shown) {
  write_chat_members(out, chat, first_shown);
}
template void write_chat_view_fields(TreeFields&, const Chat&, std::size_t);
template void write_chat_view_fields(TextFields&, const Chat&, std::size_t);

bj::object chat_to_value(const Chat& chat) {
  return tree_of([&](TreeFields& out) { write_chat_fields(out, chat); });
}

cj::RecordResult<Chat> chat_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_chat(value, path);
}

// Inside the function the named parameter is an lvalue, so V becomes the non-const `bj::value` and
// the nested readers may take the contents over.
cj::RecordResult<Chat> chat_from_value(bj::value&& value, const cj::RecordPath& path) { return read_chat(value, path); }

std::vector<Chat> named_project_chats(const std::vector<Chat>& chats, std::string_view project_id) {
  std::vector<Chat> named;
  for (const Chat& chat : chats) {
    // Hidden workers are skipped here, so callers need not filter again.
    if (chat.project_id != project_id || is_hidden_chat(chat)) continue;
    // The other fields keep their defaults, such as access "inherit" and no messages. These
    // entries serve to name chats; stored in place of the real ones they would wipe their
    // contents.
    Chat& entry = named.emplace_back();
    entry.id = chat.id;
    entry.project_id = chat.project_id;
    entry.title = chat.title;
  }
  return named;
}

}  // namespace brackmoor::core
