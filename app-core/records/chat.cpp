// Chat: reading and writing.
#include "app-core/records/chat.h"

#include "app-core/records/field_readers.h"

namespace brackmoor::core {
namespace {

using namespace detail;
using Field = ChatField;

constexpr std::array<std::string_view, 17> kKeys = {
    "id",         "projectId",     "title",          "selection",        "access",       "messages",
    "createdAt",  "internalAgent", "internalNative", "multiModelWorker", "parentChatId", "parentMessageId",
    "multiModel", "promptQueue",   "queuePaused",    "quotaPause",       "compaction"};

std::string_view key(Field field) { return kKeys[static_cast<std::size_t>(field)]; }

constexpr auto kReadSelection = [](auto&& value, const cj::RecordPath& path) {
  return selection_from_value(std::forward<decltype(value)>(value), path);
};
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

template <class V>
cj::RecordResult<Chat> read_chat(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct Chat");
  if (!object) return std::unexpected(std::move(object.error()));
  if (Status status = check_duplicates(path, kKeys); !status) return std::unexpected(std::move(status.error()));
  Chat chat;
  bool has_id = false;
  for (auto& member : **object) {
    const std::string_view name = key_of(member);
    auto& field_value = member.value();
    Status status;
    switch (chat_field_index(name)) {
      case Field::Id:
        status = set_text(chat.id, field_value);
        has_id = true;
        break;
      case Field::ProjectId:
        status = set_text(chat.project_id, field_value);
        break;
      case Field::Title:
        status = set_text(chat.title, field_value);
        break;
      case Field::Selection:
        status = set_optional_record(chat.selection, field_value, path.member(name), kReadSelection);
        break;
      case Field::Access:
        status = set_text(chat.access, field_value);
        break;
      case Field::Messages:
        status = set_record_list(chat.messages, field_value, path.member(name), kReadMessage);
        break;
      case Field::CreatedAt:
        status = set_text(chat.created_at, field_value);
        break;
      case Field::InternalAgent:
        status = set_flag(chat.internal_agent, field_value);
        break;
      case Field::InternalNative:
        status = set_flag(chat.internal_native, field_value);
        break;
      case Field::MultiModelWorker:
        status = set_flag(chat.multi_model_worker, field_value);
        break;
      case Field::ParentChatId:
        status = set_optional_text(chat.parent_chat_id, field_value);
        break;
      case Field::ParentMessageId:
        status = set_optional_text(chat.parent_message_id, field_value);
        break;
      case Field::MultiModel:
        status = set_optional_record(chat.multi_model, field_value, path.member(name), kReadMultiModel);
        break;
      case Field::PromptQueue:
        status = set_optional_record_list(chat.prompt_queue, field_value, path.member(name), kReadQueuedPrompt);
        break;
      case Field::QueuePaused:
        status = set_flag(chat.queue_paused, field_value);
        break;
      case Field::QuotaPause:
        status = set_optional_record(chat.quota_pause, field_value, path.member(name), kReadQuotaPause);
        break;
      case Field::Compaction:
        set_optional_value(chat.compaction, field_value);
        break;
      case Field::Extra:
        keep_extra(chat.extra, name, field_value);
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  if (!has_id) return std::unexpected(cj::missing_field(key(Field::Id)));
  return chat;
}

// The number of members the writer emits (see message_to_value).
std::size_t written_size(const Chat& chat) {
  std::size_t size = 7 + chat.extra.size();  // id to createdAt
  size += (chat.internal_agent ? 1 : 0) + (chat.internal_native ? 1 : 0) + (chat.multi_model_worker ? 1 : 0);
  size += (chat.parent_chat_id ? 1 : 0) + (chat.parent_message_id ? 1 : 0);
  size += (chat.multi_model ? 1 : 0) + (chat.prompt_queue ? 1 : 0) + (chat.queue_paused ? 1 : 0);
  size += (chat.quota_pause ? 1 : 0) + (chat.compaction ? 1 : 0);
  return size;
}

}  // namespace

Chat new_chat_record() { return Chat{}; }

ChatField chat_field_index(std::string_view name) { return static_cast<Field>(key_index(kKeys, name)); }

bj::object chat_to_value(const Chat& chat) {
  bj::object out;
  out.reserve(written_size(chat));
  out.emplace(key(Field::Id), text(chat.id));
  out.emplace(key(Field::ProjectId), text(chat.project_id));
  out.emplace(key(Field::Title), text(chat.title));
  if (chat.selection) {
    out.emplace(key(Field::Selection), selection_to_value(*chat.selection));
  } else {
    out.emplace(key(Field::Selection), nullptr);
  }
  out.emplace(key(Field::Access), text(chat.access));
  bj::array messages;
  messages.reserve(chat.messages.size());
  for (const Message& message : chat.messages) messages.emplace_back(message_to_value(message));
  out.emplace(key(Field::Messages), std::move(messages));
  out.emplace(key(Field::CreatedAt), text(chat.created_at));
  if (chat.internal_agent) out.emplace(key(Field::InternalAgent), true);
  if (chat.internal_native) out.emplace(key(Field::InternalNative), true);
  if (chat.multi_model_worker) out.emplace(key(Field::MultiModelWorker), true);
  if (chat.parent_chat_id) out.emplace(key(Field::ParentChatId), text(*chat.parent_chat_id));
  if (chat.parent_message_id) out.emplace(key(Field::ParentMessageId), text(*chat.parent_message_id));
  if (chat.multi_model) out.emplace(key(Field::MultiModel), multi_model_to_value(*chat.multi_model));
  if (chat.prompt_queue) {
    bj::array queue;
    queue.reserve(chat.prompt_queue->size());
    for (const QueuedPrompt& prompt : *chat.prompt_queue) queue.emplace_back(queued_prompt_to_value(prompt));
    out.emplace(key(Field::PromptQueue), std::move(queue));
  }
  if (chat.queue_paused) out.emplace(key(Field::QueuePaused), true);
  if (chat.quota_pause) out.emplace(key(Field::QuotaPause), quota_pause_to_value(*chat.quota_pause));
  if (chat.compaction) out.emplace(key(Field::Compaction), *chat.compaction);
  append_extra(out, chat.extra);
  return out;
}

cj::RecordResult<Chat> chat_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_chat(value, path);
}

cj::RecordResult<Chat> chat_from_value(bj::value&& value, const cj::RecordPath& path) { return read_chat(value, path); }

}  // namespace brackmoor::core
