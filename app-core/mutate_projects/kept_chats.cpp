/*
 * Gathers the chats still held by the workspace or by the archives of deleted projects, with the
 * attachment references they name, and uses them to find records whose chat is gone. Typed chats
 * and archived JSON chats go through parallel overloads that fill the same kind of set. When part
 * of this cannot be read, the result is none rather than a smaller set, since a chat missing from
 * it would count as gone.
 */
#include "app-core/mutate_projects/kept_chats.h"

#include "app-core/core/app_core.h"
#include "app-core/core/locked_steps.h"
#include "app-core/mutate_projects/removed_projects.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <vector>

namespace brackmoor::core {

namespace {

void add_ids(const std::vector<std::string>& ids, std::set<std::string>& named) {
  named.insert(ids.begin(), ids.end());
}

// Serves both overloads, as a typed message also holds its attachments as JSON. Entries that are
// no object or lack a text "id" are skipped.
void add_attachment_ids(const bj::array& attachments, std::set<std::string>& named) {
  for (const bj::value& attachment : attachments) {
    const bj::object* record = attachment.if_object();
    const bj::value* id = record ? record->if_contains("id") : nullptr;
    if (id && id->is_string()) named.emplace(id->get_string());
  }
}

/// The texts of a member that holds a list of them.
void add_texts(const bj::object& object, std::string_view key, std::set<std::string>& named) {
  const bj::value* list = object.if_contains(key);
  if (!list || !list->is_array()) return;
  for (const bj::value& text : list->get_array()) {
    if (text.is_string()) named.emplace(text.get_string());
  }
}

/// The array member `key` of `object`, when it is one.
const bj::array* array_member(const bj::object& object, std::string_view key) {
  const bj::value* member = object.if_contains(key);
  return member ? member->if_array() : nullptr;
}

}  // namespace

void add_named_records(const Chat& chat, std::set<std::string>& named) {
  for (const Message& message : chat.messages) {
    if (message.attachments) add_attachment_ids(*message.attachments, named);
  }
  if (!chat.prompt_queue) return;
  for (const QueuedPrompt& prompt : *chat.prompt_queue) {
    add_ids(prompt.image_ids, named);
    add_ids(prompt.file_ids, named);
  }
}

// Must gather the same references as the typed overload, or records named only by archived chats
// would look unused. A prompt with "imageIds" ["i1"] and "fileIds" ["f1", 7] adds i1 and f1;
// members of another type add nothing.
void add_named_records(const bj::value& chat, std::set<std::string>& named) {
  const bj::object* record = chat.if_object();
  if (!record) return;
  if (const bj::array* messages = array_member(*record, "messages")) {
    for (const bj::value& message : *messages) {
      const bj::object* fields = message.if_object();
      const bj::array* attachments = fields ? array_member(*fields, "attachments") : nullptr;
      if (attachments) add_attachment_ids(*attachments, named);
    }
  }
  if (const bj::array* queue = array_member(*record, "promptQueue")) {
    for (const bj::value& prompt : *queue) {
      if (const bj::object* fields = prompt.if_object()) {
        add_texts(*fields, "imageIds", named);
        add_texts(*fields, "fileIds", named);
      }
    }
  }
}

KeptChats workspace_kept_chats(AppCore& core) {
  const std::vector<Chat> chats = read_workspace(core, [](const WorkspaceState& workspace) { return workspace.chats; });
  KeptChats kept;
  for (const Chat& chat : chats) {
    kept.chat_ids.insert(chat.id);
    add_named_records(chat, kept.named_records);
  }
  return kept;
}

std::optional<KeptChats> read_kept_chats(AppCore& core) {
  if (!core.storage_notices.empty()) return std::nullopt;
  KeptChats kept = workspace_kept_chats(core);
  auto archived = archived_chats(core.data_dir);
  if (!archived) return std::nullopt;
  // merge moves over the ids not yet present; one found in both places stays behind in the
  // archive's set, which is dropped.
  kept.chat_ids.merge(archived->chat_ids);
  kept.named_records.merge(archived->named_records);
  return kept;
}

std::size_t sweep_gone_chats(
    AppCore& core, const std::function<std::set<std::string>()>& list,
    const std::function<std::size_t(const std::set<std::string>& gone, const KeptChats& kept)>& remove) {
  if (!core.storage_notices.empty()) return 0;
  const std::set<std::string> listed = list();
  if (listed.empty()) return 0;
  const auto kept = read_kept_chats(core);
  // Unknown is not empty: going on with no kept chats would mark each listed chat as gone.
  if (!kept) return 0;
  std::set<std::string> gone;
  // With a, b and c listed, a in the workspace and b in an archive, only c is gone.
  for (const std::string& chat_id : listed) {
    if (!kept->chat_ids.contains(chat_id)) gone.insert(chat_id);
  }
  if (gone.empty()) return 0;
  return remove(gone, *kept);
}

}  // namespace brackmoor::core
