/*
 * Carries operations to the desktop host's memory store and filters what comes back against the
 * current workspace. A load asks the host, then cleans each answer: items of another project or
 * whose source has gone are dropped, and the rest are annotated with chat, role and operational
 * state. The same cleaning runs again when a request's text is compared with the memory blocks to
 * record which were used. One block format serves both the prompt and that comparison. Host calls
 * and probes suspend, so workspace facts are read afresh after them.
 */
#include "app-core/memory/project_memory.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/locked_steps.h"
#include "app-core/environment/known_command_failure.h"
#include "app-core/memory/memory_sources.h"
#include "common/json/json.h"

#include <boost/json/array.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace brackmoor::core {

namespace {

namespace cj = common::json;

// The error code overload makes a path that does not resolve a null pointer instead of an
// exception.
const bj::value* pointer(const bj::value& value, std::string_view path) {
  boost::system::error_code ignored;
  return value.find_pointer(path, ignored);
}

// A copy of a member of an object value, null when missing.
bj::value copy_member(const bj::value& value, std::string_view key) {
  const bj::object* members = value.if_object();
  return members ? cj::member_or_null(*members, key) : bj::value(nullptr);
}

// The block's id: the record's id, else chat, message and offset of a passage.
std::string block_id(const bj::object& item) {
  // A passage without an id of its own gets a composed one, such as "c1:m4:120" for chat c1,
  // message m4 and offset 120.
  if (const auto id = cj::string_member(item, "id")) return std::string(*id);
  const bj::value* offset = item.if_contains("startOffset");
  std::uint64_t start = 0;
  if (offset && offset->is_uint64()) start = offset->get_uint64();
  // JSON integers may be held signed or unsigned, so both are read. A negative, missing or
  // non-integer offset leaves 0.
  if (offset && offset->is_int64() && offset->get_int64() >= 0) start = static_cast<std::uint64_t>(offset->get_int64());
  return fmt::format("{}:{}:{}", cj::text_member(item, "chatId"), cj::text_member(item, "messageId"), start);
}

// Renders one memory as prompt text: the id, a line of JSON describing the source, then the
// content. The text must come out the same for the same item, since format_project_memory_block
// finds used memories by searching for the whole block. An entry that is not an object still gives
// a block, with null attributes.
std::string memory_block(const bj::value& entry) {
  static const bj::object empty;
  const bj::object& item = entry.is_object() ? entry.get_object() : empty;
  const bj::value* role = pointer(entry, "/source/role");
  const bj::value* operation = pointer(entry, "/metadata/operation");
  bj::object attributes;
  attributes.reserve(9);
  attributes.emplace("id", cj::member_or_null(item, "id"));
  attributes.emplace("chatTitle", cj::member_or_null(item, "chatTitle"));
  attributes.emplace("chatId", cj::member_or_null(item, "chatId"));
  attributes.emplace("messageId", cj::member_or_null(item, "messageId"));
  attributes.emplace("sourceRole", role ? *role : bj::value(nullptr));
  attributes.emplace("status", cj::member_or_null(item, "status"));
  attributes.emplace("origin", cj::member_or_null(item, "origin"));
  attributes.emplace("kind", cj::member_or_null(item, "kind"));
  attributes.emplace("operation", operation ? *operation : bj::value(nullptr));
  std::string block = "<project-memory id=\"";
  block += block_id(item);
  block += "\">\nSource: ";
  block += cj::to_string(attributes);
  block += '\n';
  block += cj::text_member(item, "content");
  block += "\n</project-memory>\n";
  return block;
}

}  // namespace

// Serves as the gate for work on a chat's memory: an unknown chat and a hidden one fail with
// different texts. The id is returned as a copy, so it stays valid after the read but may be out
// of date after an await.
Result<std::string> memory_chat_project(AppCore& core, std::string_view chat_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> Result<std::string> {
    const Chat* chat = find_chat(workspace, chat_id);
    if (chat == nullptr) return std::unexpected(CoreError::invalid(std::string(kMemoryChatUnavailableText)));
    if (is_hidden_chat(*chat)) return std::unexpected(CoreError::invalid(std::string(kMemoryHiddenChatText)));
    return chat->project_id;
  });
}

// Also used just to learn whether the project still exists, as clean_project_memories does with
// the list ignored.
Result<std::vector<Chat>> project_chat_list(AppCore& core, std::string_view project_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> Result<std::vector<Chat>> {
    const Project* project = find_project(workspace, project_id);
    if (project == nullptr) return std::unexpected(CoreError::invalid(std::string(kMemoryProjectUnavailableText)));
    return named_project_chats(workspace.chats, project->id);
  });
}

// The single-operation form of load_project_memories, with the same checks and cleaning.
Task<Result<bj::value>> load_project_memory(AppCore& core, std::string operation, std::string project_id,
                                            std::string chat_id, bj::object args) {
  std::vector<MemoryOperation> one;
  one.push_back(MemoryOperation{.operation = std::move(operation), .args = std::move(args)});
  auto loaded = co_await load_project_memories(core, std::move(one), std::move(project_id), std::move(chat_id));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // There is a first element because a successful load returns one answer for each operation
  // asked, here exactly one.
  co_return std::move(loaded->front());
}

// Returns the host's answers uncleaned; they must pass through clean_project_memories before use.
// The outer result fails when the request as a whole does, the inner ones for single operations.
Task<Result<std::vector<Result<bj::value>>>> ask_project_memories(AppCore& core,
                                                                  std::vector<MemoryOperation> operations,
                                                                  std::string project_id, std::string chat_id) {
  // The lock is checked before any chats are gathered for the host.
  if (auto unlocked = ensure_core_unlocked(core); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
  auto chats = project_chat_list(core, project_id);
  if (!chats) co_return std::unexpected(std::move(chats.error()));
  co_return co_await core.host->role<ChatIndexHost>().project_memory_operations(
      std::move(operations), std::move(project_id), std::move(chat_id), std::move(*chats));
}

// Turns raw answers into checked ones, in the order asked. The first failed operation ends the
// whole call with its error, even if others succeeded. `asked` is passed separately because the
// host may return fewer answers than operations; answers beyond that number are ignored.
Task<Result<std::vector<bj::value>>> clean_project_memories(AppCore& core, std::size_t asked,
                                                            std::vector<Result<bj::value>> answers,
                                                            std::string project_id) {
  std::vector<bj::value> prepared;
  prepared.reserve(answers.size());
  for (std::size_t n = 0; n < asked; ++n) {
    if (n == answers.size()) {
      co_return std::unexpected(CoreError::storage("The memory store left an operation unanswered"));
    }
    if (!answers[n]) co_return std::unexpected(std::move(answers[n].error()));
    // The workspace may have changed while the host worked.
    if (auto unlocked = ensure_core_unlocked(core); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
    // Repeated for each answer, since preparing the previous one may have suspended and the
    // project may have been removed in between.
    if (auto still = project_chat_list(core, project_id); !still) co_return std::unexpected(std::move(still.error()));
    prepared.push_back(co_await prepare_memory_result(core, project_id, std::move(*answers[n])));
  }
  co_return prepared;
}

Task<Result<std::vector<bj::value>>> load_project_memories(AppCore& core, std::vector<MemoryOperation> operations,
                                                           std::string project_id, std::string chat_id) {
  // Taken before the operations are moved away on the next line.
  const std::size_t asked = operations.size();
  auto answers = co_await ask_project_memories(core, std::move(operations), project_id, std::move(chat_id));
  if (!answers) co_return std::unexpected(std::move(answers.error()));
  co_return co_await clean_project_memories(core, asked, std::move(*answers), std::move(project_id));
}

// Filters the "records" and "matches" arrays of an answer in place and leaves its other members
// alone, apart from "usedIds". An answer that is not an object passes through unchanged.
Task<bj::value> prepare_memory_result(AppCore& core, std::string project_id, bj::value answer) {
  bj::object* members = answer.if_object();
  if (members == nullptr) co_return answer;
  for (const std::string_view key : {"records", "matches"}) {
    bj::value* items = members->if_contains(key);
    if (items == nullptr || !items->is_array()) continue;
    bj::array kept;
    for (bj::value& item : items->get_array()) {
      // The check also annotates the item, so it has to run before the item is moved into the kept
      // list.
      if (co_await keep_memory_item(core, project_id, item)) kept.push_back(std::move(item));
    }
    *items = std::move(kept);
  }
  // Comes after the filtering above, so that ids of dropped records go too: with m1 and m3 kept,
  // ["m1", "m2"] becomes ["m1"]. Without a "records" array no id remains.
  if (bj::value* used = members->if_contains("usedIds"); used && used->is_array()) {
    std::vector<std::string_view> record_ids;
    if (const bj::value* records = members->if_contains("records"); records && records->is_array()) {
      for (const bj::value& record : records->get_array()) {
        if (const bj::object* fields = record.if_object()) {
          if (const auto id = cj::string_member(*fields, "id")) record_ids.push_back(*id);
        }
      }
    }
    bj::array named;
    for (const bj::value& id : used->get_array()) {
      if (id.is_string() && std::ranges::find(record_ids, std::string_view(id.get_string())) != record_ids.end()) {
        named.push_back(id);
      }
    }
    *used = std::move(named);
  }
  co_return answer;
}

// Decides whether one item stays and, if so, fills in its current details. It first settles what
// the source is, then probes a recorded operation, then checks the source against the workspace.
// An item that returns false may already be partly changed and should be discarded.
Task<bool> keep_memory_item(AppCore& core, const std::string& project_id, bj::value& item) {
  bj::object* fields = item.if_object();
  if (fields == nullptr) co_return false;
  // Only a different owner rules the item out; one that names no project is accepted and stamped
  // with this one below.
  if (const auto owner = cj::string_member(*fields, "projectId"); owner && *owner != project_id) co_return false;
  bj::value source(nullptr);
  const bj::value* own_source = fields->if_contains("source");
  const bool source_is_object = own_source && own_source->is_object();
  if (source_is_object) {
    // A copy, so that the kind and receipt id set below do not alter the item's own source before
    // the check.
    source = *own_source;
  } else if (const bj::value* chat = fields->if_contains("chatId"); chat && chat->is_string()) {
    // A chat passage has no source object, so one is built from its own fields, with its content
    // as the quote that must still be found in the message.
    source = bj::object{{"chatId", *chat},
                        {"messageId", cj::member_or_null(*fields, "messageId")},
                        {"quote", cj::member_or_null(*fields, "content")}};
  }
  // A recorded operation is proved by its receipt, not by a passage. The receipt id comes from the
  // operation's metadata and replaces any the source carried.
  if (const bj::value* operation = pointer(item, "/metadata/operation")) {
    if (!source.is_object()) source = bj::object();
    source.get_object()["kind"] = "operation";
    source.get_object()["receiptId"] = copy_member(*operation, "receiptId");
    // An outdated operation is not dropped here: the probe only decides between "current" and
    // "needs-recheck".
    const bool current = co_await probe_project_environment(core, project_id, item);
    // Taken again after the await, as the probe was handed the item and the earlier pointer may no
    // longer hold.
    fields = &item.get_object();
    (*fields)["operationalState"] = current ? "current" : "needs-recheck";
  }
  // Runs after the probe so that it judges the workspace as it is once the waiting is over.
  if (!memory_source_is_valid(core, project_id, source)) co_return false;
  (*fields)["projectId"] = project_id;
  if (source.is_object()) {
    read_workspace(core, [&](const WorkspaceState& workspace) {
      const Chat* chat = find_chat(workspace, cj::text_member(source, "chatId"));
      // This is a separate read from the validity check, so the chat may have gone since; the item
      // then stays without fresh chat details.
      if (chat == nullptr) return;
      (*fields)["chatTitle"] = chat->title;
      (*fields)["chatId"] = copy_member(source, "chatId");
      (*fields)["messageId"] = copy_member(source, "messageId");
      // A passage gets only the chat fields above; the source built for it was just for the check
      // and is not stored on it.
      if (!source_is_object) return;
      bj::value annotated = source;
      annotated.get_object()["chatTitle"] = chat->title;
      if (const Message* message = message_by_id(chat->messages, source)) {
        // An operation shows as "tool" whatever role the message keeping its receipt has. The
        // block's "sourceRole" is read from here.
        annotated.get_object()["role"] =
            cj::text_member(source, "kind") == "operation" ? std::string("tool") : message->role;
      }
      (*fields)["source"] = std::move(annotated);
    });
  }
  // Done last because a passage's original content served as its quote above; "text" then takes
  // over as what the block shows.
  if (const auto text = cj::string_member(*fields, "text")) (*fields)["content"] = std::string(*text);
  co_return true;
}

bool memory_source_is_valid(AppCore& core, std::string_view project_id, const bj::value& source) {
  // A memory that names no source has nothing to disprove it, so it counts as valid.
  if (source.is_null()) return true;
  return read_workspace(core, [&](const WorkspaceState& workspace) {
    const Chat* chat = find_chat(workspace, cj::text_member(source, "chatId"));
    // The chat must still be in this project and visible, so moving or hiding it invalidates the
    // memories drawn from it.
    if (chat == nullptr || chat->project_id != project_id || is_hidden_chat(*chat)) return false;
    if (cj::text_member(source, "kind") == "operation") {
      const Message* message = message_by_id(chat->messages, source);
      return message != nullptr && receipt_in_message(*message, source);
    }
    return quote_in_messages(chat->messages, source);
  });
}

// Gives the bare heading when there are no matches, so a caller that wants no empty section checks
// first, as the chat turn does.
std::string project_memory_note(const bj::value& result) {
  std::string note(kProjectMemoryHeading);
  const bj::value* matches = result.is_object() ? result.get_object().if_contains("matches") : nullptr;
  if (matches == nullptr || !matches->is_array()) return note;
  for (const bj::value& item : matches->get_array()) note += memory_block(item);
  return note;
}

// Finds which matches a request's text really contained, reports their ids to the memory store
// under the message, and returns both. The matches are cleaned again first, so one whose source
// has vanished since retrieval is not counted. If the store cannot record the use, the call fails.
Task<Result<bj::value>> format_project_memory_block(AppCore& core, std::string chat_id, std::string message_id,
                                                    bj::value matches, std::string text) {
  auto project_id = memory_chat_project(core, chat_id);
  if (!project_id) co_return std::unexpected(std::move(project_id.error()));
  bj::object wrapped;
  wrapped.emplace("matches", std::move(matches));
  bj::value result = co_await prepare_memory_result(core, *project_id, std::move(wrapped));
  bj::array used;
  bj::array kept;
  if (const bj::value* items = result.get_object().if_contains("matches"); items && items->is_array()) {
    for (const bj::value& item : items->get_array()) {
      const std::string block = memory_block(item);
      // The whole block must occur byte for byte; a match that was cut short or left out of the
      // request is not counted as used.
      if (text.find(block) == std::string::npos) continue;
      // Ids are reported once each and only when they are strings, while a match without an id is
      // still kept in the answer.
      if (const bj::value* id = item.is_object() ? item.get_object().if_contains("id") : nullptr;
          id && id->is_string() && std::ranges::find(used, *id) == used.end()) {
        used.push_back(*id);
      }
      kept.push_back(item);
    }
  }
  // The ids are copied here because the answer below moves `used` away. The store is told even
  // when the list is empty.
  bj::object usage{{"messageId", message_id}, {"ids", used}};
  auto recorded = co_await load_project_memory(core, std::string("used"), *project_id, std::move(chat_id), std::move(usage));
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  bj::object answer;
  answer.emplace("matches", std::move(kept));
  answer.emplace("usedIds", std::move(used));
  co_return bj::value(std::move(answer));
}

}  // namespace brackmoor::core
