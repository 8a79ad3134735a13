// One action on a saved connection from its admission to its redacted
// answer: the permit, the entry found in the action's project, the checks,
// the project file prepared, the user's approval and the check after it,
// the transfer under its own time limit and cancellation, the download
// published, and no form of the connection's secret in anything the caller
// gets back.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/tool_provider.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "engine/secret_actions/secret_action_service.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::engine::secret_actions_unit {

inline constexpr std::string_view kSupplyActionText = "Supply a saved-secret action.";
inline constexpr std::string_view kNoOverrideText = "Saved host and credentials cannot be overridden.";
inline constexpr std::string_view kPreparationStoppedText = "Transfer file preparation stopped.";
inline constexpr std::string_view kPublicationStoppedText = "Download publication stopped.";
inline constexpr std::string_view kActionStoppedText = "Secret action stopped.";
inline constexpr std::string_view kActionTimedOutText = "Secret action timed out.";
inline constexpr std::string_view kActionFailedText = "Saved-secret action failed.";

/// One action as its caller hands it over.
struct SecretActionCall {
  std::string project_id;
  /// The folder the action works in (the chat's working folder).
  std::string project_path;
  /// "ask", "read", "workspace" or "full".
  std::string access;
  std::optional<std::string> chat_id;
  /// Only for the desktop's connection test, which always runs "test".
  std::optional<std::string> entry_id;
  boost::json::value arguments;
  SecretActionServiceHandle service;
  core::CancelHandle cancel;
  /// Asks the user; a call of the model without one is declined.
  std::shared_ptr<core::ApprovalRequester> approval;
};

/// The action's result object (redacted with the entry) or its error.
common::async::Task<common::Result<boost::json::object>> execute_secret_action(SecretActionCall call);

}  // namespace brackmoor::engine::secret_actions_unit
