#include "engine/record_stores/project_memory_operation.h"

#include "common/json/json.h"
#include "records/project_memory/memory_operations.h"
#include "records/project_memory/memory_save.h"
#include "records/project_memory/memory_search.h"

#include <limits>

namespace brackmoor::engine::host {

namespace {

using MemoryAnswer = std::expected<bj::object, std::string>;

Result<bj::value> passed_on(MemoryAnswer answer) {
  if (!answer) return std::unexpected(CoreError::storage(std::move(answer.error())));
  return bj::value(std::move(*answer));
}


std::string text_member(const bj::object& args, std::string_view key) {
  const bj::value* value = args.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::vector<records::MemoryChat> memory_chats(const std::vector<core::Chat>& chats) {
  std::vector<records::MemoryChat> listed;
  listed.reserve(chats.size());
  for (const core::Chat& chat : chats) listed.emplace_back(chat.id, chat.title);
  return listed;
}

}  // namespace

Result<bj::value> run_project_memory_operation(records::ChatSearchStore& store, std::string_view operation,
                                               std::string_view project_id, std::string_view chat_id,
                                               const std::vector<core::Chat>& chats, const bj::object& args) {
  if (operation == "list") {
    return passed_on(
        records::list_project_memory(store, project_id, chat_id, memory_chats(chats), common::json::as_u64_id(args.if_contains("offset")).value_or(0)));
  }
  if (operation == "save") {
    // The desktop's save is the user's: the members that make a record
    // learned belong to the learning paths only.
    bj::object users = args;
    users.erase("__source");
    users.erase("metadata");
    return passed_on(records::save_project_memory(store, project_id, users));
  }
  if (operation == "used") {
    std::vector<std::string> ids;
    if (const bj::value* listed = args.if_contains("ids"); listed && listed->is_array()) {
      for (const bj::value& id : listed->get_array()) {
        if (id.is_string()) ids.emplace_back(id.get_string());
      }
    }
    return passed_on(
        records::record_project_memory_usage(store, project_id, chat_id, text_member(args, "messageId"), ids));
  }
  if (operation == "search") {
    return passed_on(records::search_project_memory(store, project_id, memory_chats(chats), text_member(args, "query"),
                                                    common::json::as_u64_id(args.if_contains("limit")).value_or(8)));
  }
  if (operation == "learn") return passed_on(records::learn_project_memory_quote(store, project_id, args));
  if (operation == "delete") {
    return passed_on(records::delete_project_memory(store, project_id, text_member(args, "id"),
                                                    records::memory_revision_value(args.if_contains("expectedRevision"))));
  }
  if (operation == "settings") {
    const bj::value* learning = args.if_contains("learning");
    return passed_on(records::set_project_memory_learning(
        store, project_id, learning && learning->is_bool() ? std::optional<bool>(learning->get_bool()) : std::nullopt));
  }
  if (operation == "operation") return passed_on(records::learn_project_memory_operation(store, project_id, args));
  return std::unexpected(CoreError::invalid(std::string(kUnknownMemoryOperationText)));
}

}  // namespace brackmoor::engine::host
