// The agent's tool families as the core reaches them: each family lists the
// definitions it offers in a scope and runs its tools by name.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/core_names.h"
#include "app-core/records/resolved_model.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brackmoor::core {

/// What a family needs to know to decide which tools it offers.
struct ToolScope {
  std::string chat_id;
  std::string project_id;
  std::string project_name;
  /// The turn's working folder: the chat's managed worktree when it has one.
  std::string project_path;
  /// "read", "ask", "workspace" or "full".
  std::string access;
  /// The turn runs in an internal chat (Git and browser families offer nothing).
  bool internal_chat = false;
  bool git_enabled = false;
};

/// Applies one event to the running assistant message of a turn.
class ToolEventEmitter {
 public:
  virtual ~ToolEventEmitter() = default;
  virtual void emit_event(bj::value event) = 0;
};

/// Asks the user to approve a tool's request for the chat it is bound to.
class ApprovalRequester {
 public:
  virtual ~ApprovalRequester() = default;
  /// The request gets the bound "chatId"; true when the user accepts, false
  /// when declined, locked or cancelled.
  virtual Task<bool> request_approval(bj::object request, CancelHandle cancel) = 0;
};

/// Everything a family's call receives besides the name and the arguments.
struct ToolCallContext {
  ResolvedModel model;
  ToolScope scope;
  std::string message_id;
  /// This call's scope, a child of the turn's.
  CancelHandle cancel;
  std::shared_ptr<ToolEventEmitter> emit_event;
  std::shared_ptr<ApprovalRequester> request_approval;
};

/// What a family's call yields: the result and, for a browser capture, the
/// image data.
struct ToolOutcome {
  bj::value result;
  std::optional<std::string> image;
};

/// One family of model tools (or the registry that joins them).
class ToolProvider {
 public:
  virtual ~ToolProvider() = default;
  /// The family's tool definitions ({"name", "description", "parameters"})
  /// for the scope; cheap and free of input and output.
  virtual bj::array definitions(const ToolScope& scope) = 0;
  /// Runs one tool.
  virtual Task<Result<ToolOutcome>> call(std::string name, bj::value arguments, ToolCallContext context) = 0;
};

}  // namespace brackmoor::core
