// Where a running model request reports back: its events, the shell
// commands it is about to run, the engine's tools it calls, the approvals
// and answers it asks the user for, and its live steering handle.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/core_names.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brackmoor::core {

/// A tool call's arguments as the provider delivered them: the model's
/// unparsed JSON text, or an already parsed value.
using ToolArguments = std::variant<std::string, bj::value>;

/// The provider side's live steering of a running turn, stored in the chat's
/// running-turn entry while the turn runs. The provider side and the prompt
/// queue agree on what it does; the turn only keeps and releases it.
class SteeringHandle {
 public:
  virtual ~SteeringHandle() = default;
  /// Hands the text to the running turn; fails with the provider's refusal,
  /// or "The turn is no longer running." once the turn has ended.
  virtual Task<Status> steer(std::string text) = 0;
};

/// The interface a running request calls back, in this order of operations.
class TurnEventSink {
 public:
  virtual ~TurnEventSink() = default;
  /// One event of the request, a JSON object tagged by "type".
  virtual void emit_event(bj::value event) = 0;
  /// A warning to give the model instead of running the shell command, or
  /// nothing. It may look at the project's files, so it is awaited.
  virtual Task<std::optional<std::string>> check_command(std::string command) = 0;
  /// Runs one of the engine's tools; never fails (errors come back as
  /// {"error": text}). `call_id` is the provider's id of the call, empty
  /// when it gives none.
  virtual Task<bj::value> call_host_tool(std::string name, ToolArguments arguments, std::optional<CancelHandle> scope,
                                         std::string call_id) = 0;
  /// Asks the user to approve a request ("title", "detail", "path"); false
  /// when declined, locked or cancelled.
  virtual Task<bool> request_approval(bj::object request, CancelHandle cancel) = 0;
  /// Puts a question set ("questions", optional "title", "details",
  /// "allowCustom") to the user; the answers, or nothing.
  virtual Task<std::optional<bj::object>> ask_questions(bj::object request, CancelHandle cancel) = 0;
  /// Registers, replaces or (with none) withdraws the live steering handle.
  virtual void set_steer_handle(std::shared_ptr<SteeringHandle> handle) = 0;
};

}  // namespace brackmoor::core
