/*
 * Offers the one model tool and turns a call of it into a SecretActionCall: scope, arguments,
 * cancel handle and approval requester go in, and the result object or the error comes back. It
 * decides nothing about access or approval itself but hands both on to execute_secret_action.
 */
#include "engine/secret_actions/secret_action_tool.h"

#include "engine/secret_actions/secret_action_arguments.h"
#include "engine/secret_actions/secret_action_execution.h"

#include <boost/json/array.hpp>

#include <utility>

namespace brackmoor::engine::secret_actions_unit {

boost::json::array SecretActionProvider::definitions(const core::ToolScope&) {
  // Built once at the first request and copied into a new array for each caller.
  static const boost::json::value definition(secret_action_tool_definition());
  return boost::json::array{definition};
}

common::async::Task<common::Result<core::ToolOutcome>> SecretActionProvider::call(std::string name,
                                                                                  boost::json::value arguments,
                                                                                  core::ToolCallContext context) {
  if (name != kSecretActionTool) {
    co_return std::unexpected(common::CoreError::invalid("This native tool is not available."));
  }
  // An empty chat id becomes no chat id, and entry_id stays unset, since a fixed entry belongs to
  // the connection test alone.
  SecretActionCall call{
      .project_id = context.scope.project_id,
      .project_path = context.scope.project_path,
      .access = context.scope.access,
      .chat_id = context.scope.chat_id.empty() ? std::nullopt : std::optional<std::string>(context.scope.chat_id),
      .entry_id = std::nullopt,
      .arguments = std::move(arguments),
      .service = service_,
      .cancel = context.cancel,
      .approval = std::move(context.request_approval)};
  auto running = execute_secret_action(std::move(call));
  auto result = co_await std::move(running);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return core::ToolOutcome{.result = boost::json::value(std::move(*result)), .image = std::nullopt};
}

}  // namespace brackmoor::engine::secret_actions_unit
