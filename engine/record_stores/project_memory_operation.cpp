/*
 * Turns an operation name and loose JSON arguments into one call on the project memory store.
 * run_project_memory_operation finds the name in a fixed table, bundles its parameters into a
 * MemoryCall and runs the matching function, which reads its arguments, fills in defaults and
 * returns the store's answer through passed_on. Everything runs on the calling thread before the
 * function returns, so the bundle can borrow its contents.
 */
#include "engine/record_stores/project_memory_operation.h"

#include "common/json/json.h"
#include "records/project_memory/memory_operations.h"
#include "records/project_memory/memory_save.h"
#include "records/project_memory/memory_search.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace brackmoor::engine::record_stores_unit {

namespace {

using MemoryAnswer = Result<bj::object>;

// Widens the store's object answer to a JSON value and moves an error through untouched.
Result<bj::value> passed_on(MemoryAnswer answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return bj::value(std::move(*answer));
}

// A missing member and one of another kind both read as empty text, so {"id": 5} looks the same to
// the store as {}.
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

// What one operation is given.
struct MemoryCall {
  // The members are references and views into the caller's data. A MemoryCall must not be kept
  // after the operation returns.
  records::ChatSearchStore& store;
  std::string_view project_id;
  std::string_view chat_id;
  const std::vector<core::Chat>& chats;
  const bj::object& args;
};

Result<bj::value> list_memory(const MemoryCall& call) {
  // An offset that is missing or cannot be read as an id number starts the list at 0.
  return passed_on(records::list_project_memory(call.store, call.project_id, call.chat_id, memory_chats(call.chats),
                                                common::json::as_u64_id(call.args.if_contains("offset")).value_or(0)));
}

Result<bj::value> save_memory(const MemoryCall& call) {
  // The desktop's save is the user's: the members that make a record
  // learned belong to the learning paths only.
  bj::object users = call.args;
  users.erase("__source");
  users.erase("metadata");
  return passed_on(records::save_project_memory(call.store, call.project_id, users));
}

Result<bj::value> record_memory_use(const MemoryCall& call) {
  std::vector<std::string> ids;
  // Entries that are not strings are skipped: ["a", 3, "b"] gives a and b. If "ids" is missing or
  // no array, the store is still called, with an empty list.
  if (const bj::value* listed = call.args.if_contains("ids"); listed && listed->is_array()) {
    for (const bj::value& id : listed->get_array()) {
      if (id.is_string()) ids.emplace_back(id.get_string());
    }
  }
  return passed_on(records::record_project_memory_usage(call.store, call.project_id, call.chat_id,
                                                        text_member(call.args, "messageId"), ids));
}

Result<bj::value> search_memory(const MemoryCall& call) {
  // Without a readable "limit" the search asks for 8 results.
  return passed_on(records::search_project_memory(call.store, call.project_id, memory_chats(call.chats),
                                                  text_member(call.args, "query"),
                                                  common::json::as_u64_id(call.args.if_contains("limit")).value_or(8)));
}

Result<bj::value> learn_quote(const MemoryCall& call) {
  return passed_on(records::learn_project_memory_quote(call.store, call.project_id, call.args));
}

Result<bj::value> delete_memory(const MemoryCall& call) {
  return passed_on(
      records::delete_project_memory(call.store, call.project_id, text_member(call.args, "id"),
                                     records::memory_revision_value(call.args.if_contains("expectedRevision"))));
}

Result<bj::value> set_learning(const MemoryCall& call) {
  const bj::value* learning = call.args.if_contains("learning");
  // Passes on three cases: true, false, and no value when "learning" is missing or not a boolean,
  // so a bad argument is not mistaken for switching learning off.
  return passed_on(records::set_project_memory_learning(
      call.store, call.project_id,
      learning && learning->is_bool() ? std::optional<bool>(learning->get_bool()) : std::nullopt));
}

Result<bj::value> learn_operation(const MemoryCall& call) {
  return passed_on(records::learn_project_memory_operation(call.store, call.project_id, call.args));
}

using MemoryWork = Result<bj::value> (*)(const MemoryCall& call);

// The size must match the rows. A ninth row would not compile, but a size above the row count
// would add entries with an empty name and a null function, which an empty operation name would
// find and call.
constexpr std::array<std::pair<std::string_view, MemoryWork>, 8> kOperations{{
    {"list", list_memory},
    {"save", save_memory},
    {"used", record_memory_use},
    {"search", search_memory},
    {"learn", learn_quote},
    {"delete", delete_memory},
    {"settings", set_learning},
    {"operation", learn_operation},
}};

}  // namespace

Result<bj::value> run_project_memory_operation(records::ChatSearchStore& store, std::string_view operation,
                                               std::string_view project_id, std::string_view chat_id,
                                               const std::vector<core::Chat>& chats, const bj::object& args) {
  // Names match exactly, case included, so "List" is refused before the store is touched.
  const auto found = std::ranges::find(kOperations, operation, &std::pair<std::string_view, MemoryWork>::first);
  if (found == kOperations.end()) return std::unexpected(CoreError::invalid(std::string(kUnknownMemoryOperationText)));
  return found->second(
      MemoryCall{.store = store, .project_id = project_id, .chat_id = chat_id, .chats = chats, .args = args});
}

}  // namespace brackmoor::engine::record_stores_unit
