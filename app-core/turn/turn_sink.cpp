/*
 * Connects a running model request to its turn: events go into the turn's message, tool calls run
 * through run_tool_call, and approvals and questions go to the person through the core's
 * turn_neighbours. Both approval paths meet in approval_for_turn, which, like ask_questions, first
 * waits for save_before_asking, so the question is not put before that step is done. Failed tool
 * calls come back as values, not as errors.
 */
#include "app-core/turn/turn_sink.h"

#include "app-core/core/app_core.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/turn_neighbours.h"
#include "app-core/turn/native_events.h"
#include "app-core/turn/tool_calls.h"
#include "app-core/turn/turn_saves.h"

namespace brackmoor::core {
namespace {

/// Asks the core for an approval with the request bound to the turn's chat,
/// once what the turn streamed so far is saved: the person may take long to
/// answer.
Task<bool> approval_for_turn(std::shared_ptr<TurnState> turn, bj::object request, CancelHandle cancel) {
  std::shared_ptr<AppCore> core = turn->core;
  request["chatId"] = turn->chat_id;
  // With no neighbours there is nobody to ask: the answer is a refusal, and no save is made.
  if (!core->turn_neighbours) co_return false;
  co_await save_before_asking(turn);
  co_return co_await core->turn_neighbours->request_approval(core, std::move(request), std::move(cancel));
}

}  // namespace

void TurnSink::emit_event(bj::value event) {
  // A value that is not an object is dropped without a word.
  if (auto* object = event.if_object()) apply_native_event(turn_, std::move(*object));
}

Task<std::optional<std::string>> TurnSink::check_command(std::string command) {
  // The view relies on turn_ staying alive, so the sink must outlive the check.
  const TurnView view = turn_view(turn_);
  co_return co_await check_turn_command(view, std::move(command));
}

Task<bj::value> TurnSink::call_host_tool(std::string name, ToolArguments arguments, std::optional<CancelHandle> scope,
                                         std::string call_id) {
  auto result =
      co_await run_tool_call(std::move(arguments), turn_, std::move(name), std::move(scope), std::move(call_id));
  if (result) co_return std::move(*result);
  const CoreError& error = result.error();
  switch (error.kind()) {
    case common::CoreErrorKind::Invalid:
    case common::CoreErrorKind::Service:
    case common::CoreErrorKind::Storage:
      // Only a loop review that could not be asked fails this way; it
      // stops the whole turn.
      fail_turn(*turn_, error.display());
      // The turn is marked failed, yet the call still gets the error object below as its result.
      break;
    case common::CoreErrorKind::ToolBudgetExceeded:
      // A spent budget leaves the turn running: the call gets a result built from the limit.
      co_return tool_budget_result(error.limit());
    default:
      break;
  }
  co_return bj::value(bj::object{{"error", error.display()}});
}

Task<bool> TurnSink::request_approval(bj::object request, CancelHandle cancel) {
  co_return co_await approval_for_turn(turn_, std::move(request), std::move(cancel));
}

Task<std::optional<bj::object>> TurnSink::ask_questions(bj::object request, CancelHandle cancel) {
  auto text_of = [&](std::string_view key) {
    const bj::value* value = request.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
  };
  std::string details = text_of("details");
  std::string title = text_of("title");
  const bj::value* custom = request.if_contains("allowCustom");
  // Custom answers are allowed unless the request holds a real false: a missing key or a text
  // "false" both give true. This is read here, as the request is moved away below.
  const bool allow_custom = custom && custom->is_bool() ? custom->get_bool() : true;
  std::shared_ptr<AppCore> core = turn_->core;
  if (!core->turn_neighbours) co_return std::nullopt;
  co_await save_before_asking(turn_);
  auto answers = co_await core->turn_neighbours->ask_user_questions(core, turn_->chat_id, std::move(title),
                                                                     std::move(details), std::move(request),
                                                                     std::move(cancel), allow_custom);
  if (!answers) co_return std::nullopt;
  co_return std::move(*answers);
}

void TurnSink::set_steer_handle(std::shared_ptr<SteeringHandle> handle) {
  // The handle let go of is destroyed after the step, as its owner may take locks of its own.
  const std::shared_ptr<SteeringHandle> released =
      with_run_state(*turn_->core, [&](RunState& run) -> std::shared_ptr<SteeringHandle> {
        auto found = run.running.find(turn_->chat_id);
        // When the chat has no running entry, the new handle itself is handed out and let go of
        // after the step; otherwise the old one is swapped out.
        if (found == run.running.end()) return std::move(handle);
        return std::exchange(found->second.steering_handle, std::move(handle));
      });
}

void TurnEventEmitter::emit_event(bj::value event) {
  if (auto* object = event.if_object()) apply_native_event(turn_, std::move(*object));
}

Task<bool> ChatApprovalRequester::request_approval(bj::object request, CancelHandle cancel) {
  // A bound call id replaces one already in the request; an empty one leaves the request as it
  // came.
  if (!call_id_.empty()) request["callId"] = call_id_;
  co_return co_await approval_for_turn(turn_, std::move(request), std::move(cancel));
}

}  // namespace brackmoor::core
