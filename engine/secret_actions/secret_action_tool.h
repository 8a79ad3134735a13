// The model tool "secret_action": one action on a saved connection of the
// chat's project, run through the secret-action service with the turn's
// approval requester.
#pragma once

#include "app-core/core/tool_provider.h"
#include "engine/secret_actions/secret_action_service.h"

namespace brackmoor::engine::secret_actions_unit {

inline constexpr const char* kSecretActionTool = "secret_action";

class SecretActionProvider final : public core::ToolProvider {
 public:
  explicit SecretActionProvider(SecretActionServiceHandle service) : service_(std::move(service)) {}

  // core::ToolProvider
  /// The one definition, the same for every scope.
  boost::json::array definitions(const core::ToolScope& scope) override;
  /// The action's result object, or its error unchanged.
  common::async::Task<common::Result<core::ToolOutcome>> call(std::string name, boost::json::value arguments,
                                                              core::ToolCallContext context) override;

 private:
  SecretActionServiceHandle service_;
};

}  // namespace brackmoor::engine::secret_actions_unit
