/*
 * Answers the tools that look back at what a chat has saved: its file changes, its tool results
 * and its attachment records. A table maps three tool names to their functions, and whatever name
 * is left is handled as an attachment lookup. The two listings are built from the chat's messages
 * inside one workspace read, while full results and attachments are fetched from the host's roles.
 * Reading a result first settles which chat holds it, as a worker's evidence may live in another
 * chat.
 */
#include "app-core/turn/saved_result_tools.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/desktop_host.h"
#include "app-core/core/image_host.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/tool_result_host.h"
#include "app-core/core/turn_neighbours.h"
#include "app-core/tools/builtin_tools.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <algorithm>
#include <array>

namespace brackmoor::core {

namespace json = common::json;

namespace {

constexpr std::uint64_t kDefaultResultListLimit = 20;
constexpr std::uint64_t kMaxResultListLimit = 40;
// The members copied from a saved change into a listed one; other members of the change are not
// passed on.
constexpr std::string_view kChangeEntryMembers[] = {"id", "path", "status", "additions", "deletions", "restoredAt"};

/// The chat's messages' lists, read under the core lock.
template <class Read>
Result<bj::value> with_turn_chat(TurnState& turn, Read&& read) {
  // The reader gets the chat by reference, valid only during this read, so it must return values
  // and keep no pointers. A chat that is gone gives an error, not an empty list.
  return read_workspace(*turn.core, [&](const WorkspaceState& workspace) -> Result<bj::value> {
    const Chat* chat = find_chat(workspace, turn.chat_id);
    if (!chat) return std::unexpected(CoreError::invalid(kChatNotFoundText));
    return read(*chat);
  });
}

Result<bj::value> list_file_changes(TurnState& turn, const bj::object& args) {
  const bj::value* path = args.if_contains("path");
  // An explicit null counts as no filter, just like a missing path.
  const bool filtered = path && !path->is_null();
  return with_turn_chat(turn, [&](const Chat& chat) -> Result<bj::value> {
    bj::array entries;
    for (const Message& message : chat.messages) {
      if (!message.changes) continue;
      for (const bj::value& change : *message.changes) {
        const bj::object* object = change.if_object();
        if (!object) continue;
        const bj::value* id = object->if_contains("id");
        // A change without a string id is left out of the listing.
        if (!id || !id->is_string()) continue;
        if (filtered) {
          const bj::value* change_path = object->if_contains("path");
          // The JSON values are compared exactly: case matters, and part of a path matches
          // nothing.
          if (!change_path || *change_path != *path) continue;
        }
        bj::object entry;
        for (std::string_view key : kChangeEntryMembers) {
          const bj::value* member = object->if_contains(key);
          // A missing member is written as null, so every entry has the same seven members,
          // counting the message id added below.
          entry[key] = member ? *member : bj::value();
        }
        entry["messageId"] = message.id;
        entries.push_back(std::move(entry));
      }
    }
    return bj::value(bj::object{{"changes", std::move(entries)}});
  });
}

Result<bj::value> list_tool_results(TurnState& turn, const bj::object& args) {
  const std::string query = common::text::to_lower(json::text_or_empty(args.if_contains("query")));
  std::uint64_t limit = kDefaultResultListLimit;
  // A limit of 100 becomes 40 and a limit of 0 gives an empty list. When no number can be read,
  // the default of 20 stays.
  if (auto given = json::as_u64_id(args.if_contains("limit"))) limit = std::min(*given, kMaxResultListLimit);
  return with_turn_chat(turn, [&](const Chat& chat) -> Result<bj::value> {
    // These point into the chat's own lists, which saves copying matches that the limit drops.
    // They must not leave this read; the kept ones are copied below.
    std::vector<const bj::value*> matches;
    for (const Message& message : chat.messages) {
      if (!message.tool_results) continue;
      for (const bj::value& reference : *message.tool_results) {
        if (!query.empty()) {
          const bj::object* object = reference.if_object();
          std::string joined;
          if (object) {
            joined = std::string(json::text_or_empty(object->if_contains("tool"))) + " " +
                     std::string(json::text_or_empty(object->if_contains("preview")));
          } else {
            joined = " ";
          }
          if (common::text::to_lower(joined).find(query) == std::string::npos) continue;
        }
        matches.push_back(&reference);
      }
    }
    bj::array results;
    const std::size_t keep = std::min<std::size_t>(matches.size(), limit);
    // Walks back from the end, so the latest matches come first. With five matches and a limit of
    // 2 it takes index 4, then 3.
    for (std::size_t i = 0; i < keep; ++i) results.push_back(*matches[matches.size() - 1 - i]);
    return bj::value(bj::object{{"results", std::move(results)}});
  });
}

/// The chat a saved result is read from: the worker's chat when the chat's
/// Multi-Model worker listed the result as evidence, else the turn's.
std::string result_chat(TurnState& turn, std::string_view result_id) {
  AppCore& core = *turn.core;
  // Outside a multi-model turn, or when the host has no subagents or neighbours, the turn's own
  // chat is the answer.
  if (!turn.multi_model || !core.subagents || !core.turn_neighbours) return turn.chat_id;
  for (const SubagentJobSnapshot& job : core.subagents->list_subagent_jobs(turn.chat_id)) {
    // Jobs of other modes are passed over, and the first job whose evidence lists the result
    // decides.
    if (job.mode != "multi-model") continue;
    const bj::value value = core.turn_neighbours->job_meta_to_value(job);
    const bj::object* object = value.if_object();
    if (!object) continue;
    const bj::value* details = object->if_contains("details");
    const bj::value* evidence =
        details && details->is_object() ? details->get_object().if_contains("evidence") : nullptr;
    if (!evidence || !evidence->is_array()) continue;
    const bool listed =
        std::any_of(evidence->get_array().begin(), evidence->get_array().end(), [&](const bj::value& item) {
          return item.is_object() && json::text_or_empty(item.get_object().if_contains("resultId")) == result_id &&
                 item.get_object().at("resultId").is_string();
        });
    if (listed) return std::string(json::text_or_empty(object->if_contains("chatId")));
  }
  return turn.chat_id;
}

// Parameters are taken by value because a coroutine may start or resume after its caller's objects
// are gone; the frame then owns them.
Task<Result<bj::value>> list_changes(std::shared_ptr<TurnState> turn, bj::object args, CancelHandle) {
  co_return list_file_changes(*turn, args);
}

Task<Result<bj::value>> list_results(std::shared_ptr<TurnState> turn, bj::object args, CancelHandle) {
  co_return list_tool_results(*turn, args);
}

Task<Result<bj::value>> read_result(std::shared_ptr<TurnState> turn, bj::object args, CancelHandle) {
  std::string result_id(json::text_or_empty(args.if_contains("resultId")));
  // Id and chat are worked out before the call, as the whole argument object is moved into it for
  // the host to read its other members.
  std::string chat_id = result_chat(*turn, result_id);
  co_return co_await turn->core->host->role<ToolResultHost>().read_tool_result(std::move(result_id), std::move(chat_id),
                                                                               std::move(args));
}

/// One saved-result tool and its work.
struct SavedResultToolRow {
  std::string_view name;
  // All rows share this signature, so the listings take a cancel handle too although they finish
  // without waiting.
  Task<Result<bj::value>> (*run)(std::shared_ptr<TurnState> turn, bj::object args, CancelHandle cancel);
};

constexpr std::array<SavedResultToolRow, 3> kSavedResultTools{{{kListFileChangesTool, list_changes},
                                                               {kListToolResultsTool, list_results},
                                                               {kReadToolResultTool, read_result}}};

}  // namespace

// Names are not checked here: one that is missing from the table ends up at the attachment lookup,
// so the caller must pass only names this function serves.
Task<Result<bj::value>> run_saved_result_tool(std::shared_ptr<TurnState> turn, std::string name, bj::object args,
                                              CancelHandle cancel) {
  for (const SavedResultToolRow& row : kSavedResultTools) {
    // Moving inside the loop is fine because a match returns at once; without a match the
    // arguments are still whole for the lookup below.
    if (row.name == name) co_return co_await row.run(std::move(turn), std::move(args), std::move(cancel));
  }
  // The one left: an attachment's record.
  std::string attachment_id(json::text_or_empty(args.if_contains("attachmentId")));
  co_return co_await turn->core->host->role<ImageHost>().attachment_record(std::move(attachment_id), turn->chat_id,
                                                                           std::move(cancel));
}

}  // namespace brackmoor::core
