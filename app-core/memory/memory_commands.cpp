/*
 * Checks a project-memory command before the host runs it and announces a change afterwards. One
 * table holds the commands; the rows handed to the core are built from it, and their shared
 * handler passes the method name and arguments to run_project_memory_command, which looks the name
 * up again. That function refuses in a fixed order: project, chat, command, fields, then the
 * learning switch. Only a call that passes them all reaches load_project_memory, and only a
 * successful one may send an event.
 */
#include "app-core/memory/memory_commands.h"

#include "app-core/core/app_core.h"
#include "app-core/core/command_rows.h"
#include "app-core/core/events.h"
#include "app-core/core/page_events.h"
#include "app-core/memory/project_memory.h"
#include "common/json/json.h"

#include <algorithm>
#include <array>
#include <vector>

namespace brackmoor::core {

namespace {

namespace cj = common::json;

struct MemoryCommand {
  std::string_view name;
  std::string_view operation;
  std::vector<std::string_view> allowed;
  // True for the operations that write, after which the front end is told to reload.
  bool announces_change;
};

// Each command, the host operation it runs and the keys it may carry.
const std::array<MemoryCommand, 5>& memory_commands() {
  // Static, so the pointers returned by memory_command stay valid for the whole run.
  static const std::array<MemoryCommand, 5> commands = {{
      {"project-memory-list", "list", {"projectId", "chatId", "offset"}, false},
      {"project-memory-search", "search", {"projectId", "chatId", "query", "limit"}, false},
      {"project-memory-save",
       "save",
       {"projectId", "id", "text", "topic", "kind", "status", "expectedRevision", "supersedesId"},
       true},
      {"project-memory-delete", "delete", {"projectId", "id", "expectedRevision"}, true},
      {"project-memory-settings", "settings", {"projectId", "learning"}, true},
  }};
  return commands;
}

// Gives nullptr for an unknown name, which the caller must check before use.
const MemoryCommand* memory_command(std::string_view name) {
  for (const MemoryCommand& command : memory_commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

/// A command row's handler: the command the request names, with its arguments as an object.
CoreAnswerTask memory_command_handler(CommandCall call) {
  co_return as_reply(co_await run_project_memory_command(*call.core, call.method, bj::value(args_object(call.args))));
}

}  // namespace

std::vector<CommandRow> project_memory_command_rows() {
  std::vector<CommandRow> rows;
  for (const MemoryCommand& command : memory_commands()) {
    // All rows share one handler, which tells the commands apart by the method of the call.
    rows.push_back(CommandRow{.name = command.name, .gates = {}, .handler = memory_command_handler});
  }
  return rows;
}

Task<Result<bj::value>> run_project_memory_command(AppCore& core, std::string_view command, bj::value args) {
  const std::string name(command);
  const bj::object* fields = args.if_object();
  // Arguments that are not an object count as a missing project, so fields is known to be non-null
  // below this check.
  const std::optional<std::string_view> project = fields ? cj::string_member(*fields, "projectId") : std::nullopt;
  if (!project) co_return memory_refusal(kMemorySelectProjectText);
  const std::string project_id(*project);
  std::string chat_id;
  // An empty chatId is treated as no chat. A given one must belong to the named project, or memory
  // could be read through another project's chat.
  if (const auto chat = cj::string_member(*fields, "chatId"); chat && !chat->empty()) {
    auto owner = memory_chat_project(core, *chat);
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    if (*owner != project_id) co_return memory_refusal(kMemoryChatOfOtherProjectText);
    chat_id = std::string(*chat);
  }
  const MemoryCommand* spec = memory_command(name);
  if (!spec) co_return memory_refusal(kMemoryUnknownActionText);
  // One key outside the command's list refuses the whole call: "query" is fine for a search but
  // not for a list.
  for (const auto& member : *fields) {
    if (std::ranges::find(spec->allowed, std::string_view(member.key())) == spec->allowed.end()) {
      co_return memory_refusal(kMemoryUnsupportedFieldsText);
    }
  }
  if (spec->operation == "settings") {
    // A settings call without learning passes, while a null or a text does not.
    if (const bj::value* learning = fields->if_contains("learning"); learning && !learning->is_bool()) {
      co_return memory_refusal(kMemoryLearningOnOffText);
    }
  }
  auto answer = co_await load_project_memory(core, std::string(spec->operation), project_id, std::move(chat_id),
                                             *fields);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Failures have returned above, so the event follows only an operation that succeeded.
  if (spec->announces_change) {
    emit_core_event(core, bj::object{{"type", page_event("project-memory-changed")}, {"projectId", project_id}});
  }
  co_return answer;
}

}  // namespace brackmoor::core
