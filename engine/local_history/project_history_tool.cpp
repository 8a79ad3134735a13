/*
 * The tool describes itself to the model and answers its calls through the shared history entry. A
 * call is checked for cancellation, for an action outside the list and for a checkpoint with read
 * access, in that order. The project then comes from the chat's scope, not from the model's
 * arguments. The schema and the check read the same action list, so a name added there is both
 * offered and accepted.
 */
#include "engine/local_history/project_history_tool.h"

#include "engine/local_history/history_work.h"

#include <boost/json/array.hpp>

#include <array>
#include <string_view>
#include <utility>

namespace brackmoor::engine::local_history_unit {

namespace {

constexpr std::array<std::string_view, 5> kToolActions = {"status", "log", "diff", "show", "checkpoint"};

bj::object typed(const char* type) {
  bj::object schema;
  schema.emplace("type", type);
  return schema;
}

}  // namespace

bj::object project_history_definition() {
  bj::array actions;
  for (std::string_view action : kToolActions) actions.emplace_back(action);
  bj::object action = typed("string");
  action.emplace("enum", std::move(actions));
  bj::object message = typed("string");
  // JSON Schema counts characters while kMaxCheckpointMessageBytes counts bytes, so 4,000 two-byte
  // letters fit here but exceed the limit of the work.
  message.emplace("maxLength", 4000);
  bj::object limit = typed("integer");
  limit.emplace("minimum", 1);
  // These bounds inform the model; call passes the limit on without checking it.
  limit.emplace("maximum", 100);
  bj::object properties;
  properties.emplace("action", std::move(action));
  properties.emplace("before", typed("string"));
  properties.emplace("commit", typed("string"));
  properties.emplace("path", typed("string"));
  properties.emplace("message", std::move(message));
  properties.emplace("limit", std::move(limit));
  bj::object parameters = typed("object");
  parameters.emplace("additionalProperties", false);
  parameters.emplace("properties", std::move(properties));
  // The schema asks for an action, yet a call without one is still answered, as "log".
  parameters.emplace("required", bj::array{"action"});
  bj::object definition;
  definition.emplace("name", kProjectHistoryTool);
  definition.emplace("description",
                     "Review this project's private local Git checkpoints to trace changes, inspect earlier file "
                     "contents or record a checkpoint. Source history is bounded and excludes ignored files and "
                     "common credentials; partial captures retain unseen files. No network or installed Git "
                     "required.");
  definition.emplace("parameters", std::move(parameters));
  return definition;
}

bj::array ProjectHistoryTool::definitions(const core::ToolScope&) { return bj::array{project_history_definition()}; }

Task<Result<core::ToolOutcome>> ProjectHistoryTool::call(std::string, bj::value arguments,
                                                         core::ToolCallContext context) {
  if (auto live = core::ensure_not_cancelled(context.cancel); !live) co_return std::unexpected(std::move(live.error()));
  // Arguments that are not an object become an empty one, which the entry reads as a request for
  // the log.
  bj::object args = arguments.is_object() ? std::move(arguments.get_object()) : bj::object();
  // A missing or non-text action passes both checks below, because the entry takes it as "log",
  // which records nothing.
  const bj::value* action = args.if_contains("action");
  // Worktree actions are the desktop's and the Git tool's, never this tool's.
  if (action && action->is_string() &&
      std::find(kToolActions.begin(), kToolActions.end(), std::string_view(action->get_string())) ==
          kToolActions.end()) {
    co_return std::unexpected(common::CoreError::invalid(kUnknownHistoryActionText));
  }
  if (action && action->is_string() && action->get_string() == "checkpoint" && context.scope.access == "read") {
    co_return std::unexpected(common::CoreError::invalid(kReadOnlyCheckpointText));
  }
  core::ProjectRef project{
      .id = context.scope.project_id, .name = context.scope.project_name, .root = context.scope.project_path};
  // The pointer action reaches into args, so it must not be used after this move.
  auto answer = co_await handle_local_history_action(service_, std::move(project), std::move(args));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return core::ToolOutcome{.result = std::move(*answer), .image = std::nullopt};
}

}  // namespace brackmoor::engine::local_history_unit
