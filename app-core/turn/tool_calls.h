// Every tool call a model makes in a turn: the guards (app lock, the turn's
// stop, a pending loop review, the tool-call budget), the dispatch to a
// built-in tool or a tool family, the completion of the result, and the
// loop review that asks the user about repeated activity.
#pragma once

#include "app-core/core/tool_provider.h"
#include "app-core/core/turn_event_sink.h"
#include "app-core/turn/turn_state.h"

#include <memory>
#include <optional>
#include <string>

namespace brackmoor::core {

inline constexpr const char* kLoopReviewTitle = "Possible tool loop";
inline constexpr const char* kContinueWorkingLabel = "No, continue working";
inline constexpr const char* kStopTaskLabel = "Yes, stop this task";
inline constexpr const char* kLoopDismissedText = "Stopped when the loop review was dismissed.";
inline constexpr const char* kLoopConfirmedText = "Stopped after you confirmed a possible tool loop.";
/// Recorded calls after a "continue" answer before the guard may report again.
inline constexpr std::uint64_t kLoopReviewGrace = 12;

inline constexpr const char* kToolNotOfferedText = "This tool is not available in the current project and access mode.";
inline constexpr const char* kPlanStepsText = "Supply up to 12 valid plan steps.";
inline constexpr const char* kNativeToolUnavailableText = "This native tool is not available.";

/// Runs one tool call of the turn. A JSON value for the model (failures of
/// the tool included, as {"error": text}), or Locked, Cancelled,
/// ToolBudgetExceeded or an error of the loop review. `call_id` is the
/// model's or the provider's id of the call, empty when it gave none (the
/// call then gets a new one): its activities, its stored result and the
/// approvals it asks for carry it.
Task<Result<bj::value>> run_tool_call(ToolArguments arguments, std::shared_ptr<TurnState> turn, std::string name,
                                      std::optional<CancelHandle> caller_scope, std::string call_id);

/// Asks the user about the guard's pending verdict, if any; nothing to
/// continue, or the error that stops the call.
Task<Status> review_tool_loop(std::shared_ptr<TurnState> turn, CancelHandle scope);

/// {"error", "recoverable": true, "code": "tool_budget_exceeded", "limit"}.
bj::value tool_budget_result(std::uint32_t limit);

/// Applies {"type": "activity", "title", "detail", "status"}.
void emit_activity(const std::shared_ptr<TurnState>& turn, std::string_view title, std::string detail,
                   std::string_view status);
/// The same with "status": "complete".
void emit_completed_activity(const std::shared_ptr<TurnState>& turn, std::string_view title, std::string detail);
/// Sets the running assistant message's "stopReason".
void set_message_stop_reason(TurnState& turn, std::string_view text);
/// Drops the pending verdict and the history and grants the grace.
void continue_after_loop_review(LoopGuardState& guard);

/// Checks a call against the turn's offered tools and its schema, runs it
/// and completes its result; errors for the caller to turn into a reply.
/// Its records carry `call_id`.
Task<Result<bj::value>> dispatch_builtin_tool(ToolArguments arguments, std::shared_ptr<TurnState> turn,
                                              std::string name, CancelHandle cancel, std::string call_id);

/// The turn's model and project as the image description reads them.
bj::value image_turn_values(const TurnState& turn);

/// The ToolCallContext of a tool family's call in this turn; its approvals
/// name the call.
ToolCallContext tool_call_context(const std::shared_ptr<TurnState>& turn, CancelHandle cancel, std::string call_id);

}  // namespace brackmoor::core
