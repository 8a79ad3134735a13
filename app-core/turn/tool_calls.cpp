/*
 * Takes a model's tool call from its arrival to a reply or an error, and puts a pending loop
 * verdict to the user before the call may run. A call passes the lock check, the cancel check and
 * the loop review in that order, then takes one unit of the turn's budget, and only then reaches
 * dispatch_builtin_tool. A tool's ordinary failure is shown as an activity and, when loop
 * detection is on, recorded in the guard state that later reviews read. Calls of a turn share that
 * state under its lock, while a separate permit keeps reviews one at a time.
 */
#include "app-core/turn/tool_calls.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/core/turn_neighbours.h"
#include "app-core/turn/native_events.h"
#include "app-core/turn/turn_saves.h"
#include "common/json/json.h"
#include "common/text/ids.h"
#include "common/text/text.h"

namespace brackmoor::core {
namespace {

constexpr std::size_t kLoopDetailCharacters = 5000;
constexpr const char* kLoopQuestionHeader = "Repeated activity";
constexpr const char* kStopTaskDescription = "Stop further tool calls and keep all completed work.";
constexpr const char* kContinueDescription =
    "Continue this task. We\u2019ll allow 12 more calls before checking for another repeated pattern.";
constexpr const char* kLoopContinueTitle = "Loop review \u00b7 continue";
constexpr const char* kLoopContinueDetail = "You chose to continue working.";

/// The arguments as the loop guard records them: unparsed text that is not
/// JSON stays a JSON string.
bj::value guard_arguments(const ToolArguments& arguments) {
  if (const auto* value = std::get_if<bj::value>(&arguments)) return *value;
  const std::string& text = std::get<std::string>(arguments);
  auto parsed = common::json::parse(text);
  return parsed ? std::move(*parsed) : bj::value(text);
}

// A failed call has no result, so the guard gets {"error": text} in its place. Without neighbours
// there is nothing to run the check and the failure is not recorded.
void record_in_guard(TurnState& turn, std::string_view name, const bj::value& arguments, std::string_view error) {
  AppCore& core = *turn.core;
  if (!core.turn_neighbours) return;
  const bj::value outcome(bj::object{{"error", error}});
  auto guard = turn.loop_guard.lock();
  core.turn_neighbours->check_tool_loop(*guard, name, arguments, outcome);
}

/// One more call when the budget since the last visible update allows it.
bool take_budget(TurnState& turn) {
  // A failed exchange reloads count, so the limit is tested again before each retry and parallel
  // calls cannot pass it together: with a limit of 2 and a count of 1, two racing calls end with
  // one true, one false and a count of 2.
  std::uint32_t count = turn.tool_calls_since_update.load();
  while (count < turn.max_tool_calls_between_updates) {
    if (turn.tool_calls_since_update.compare_exchange_weak(count, count + 1)) return true;
  }
  return false;
}

/// Ends the review with a stop: the reason on the message, the turn cancelled.
CoreError stop_turn_for_review(TurnState& turn, const char* text) {
  // The reason goes on the message before the cancel, so whatever reacts to the cancel already
  // finds it there.
  set_message_stop_reason(turn, text);
  cancel_with_reason(turn.cancel, text);
  return CoreError::cancelled(text);
}

/// The question the user answers about a verdict.
std::string review_question_text(const std::string& message) {
  // The answers come back keyed by this text, so review_tool_loop builds it once and uses it both
  // to ask and to look up.
  return message + " Is this a loop that should be stopped?";
}

bj::object review_question(const std::string& question_text) {
  bj::array options{bj::object{{"label", kStopTaskLabel}, {"description", kStopTaskDescription}},
                    bj::object{{"label", kContinueWorkingLabel}, {"description", kContinueDescription}}};
  bj::object question{{"header", kLoopQuestionHeader},
                      {"question", question_text},
                      {"options", std::move(options)}};
  return bj::object{{"title", kLoopReviewTitle}, {"questions", bj::array{std::move(question)}}};
}

}  // namespace

bj::value tool_budget_result(std::uint32_t limit) {
  return bj::object{{"error", CoreError::tool_budget_exceeded(limit).display()},
                    {"recoverable", true},
                    {"code", "tool_budget_exceeded"},
                    {"limit", limit}};
}

void emit_activity(const std::shared_ptr<TurnState>& turn, std::string_view title, std::string detail,
                   std::string_view status) {
  apply_native_event(
      turn, bj::object{
                {"type", page_event("activity")}, {"title", title}, {"detail", std::move(detail)}, {"status", status}});
}

void emit_completed_activity(const std::shared_ptr<TurnState>& turn, std::string_view title, std::string detail) {
  emit_activity(turn, title, std::move(detail), "complete");
}

void set_message_stop_reason(TurnState& turn, std::string_view text) {
  with_workspace(*turn.core, [&](WorkspaceState& workspace) {
    Chat* chat = find_chat(workspace, turn.chat_id);
    // When the chat or the message no longer exists, the reason is dropped without an error.
    if (Message* message = chat ? find_message(*chat, turn.message_id) : nullptr) message->extra["stopReason"] = text;
  });
}

void continue_after_loop_review(LoopGuardState& guard) {
  // The caller holds the guard's lock. The call count itself is not reset: with 20 calls counted,
  // review_at becomes 32.
  guard.pending.reset();
  guard.history.clear();
  guard.review_at = guard.calls + kLoopReviewGrace;
}

Task<Status> review_tool_loop(std::shared_ptr<TurnState> turn, CancelHandle scope) {
  if (!turn->detect_loops) co_return Status{};
  // The permit lives until this coroutine ends. A parallel call that waited here reads the verdict
  // only afterwards, so when the first answer was to continue it finds none and goes on without a
  // second question.
  common::async::Permit permit = co_await turn->review_lock.acquire();
  std::optional<LoopVerdict> verdict;
  {
    // The verdict is copied out so that the lock is free again before the awaits below; the user
    // may take long to answer.
    auto guard = turn->loop_guard.lock();
    verdict = guard->pending;
  }
  if (!verdict) co_return Status{};

  const std::string evidence = common::json::to_pretty_string(verdict->evidence);
  emit_activity(turn, kLoopReviewTitle,
                verdict->message + "\n" + std::string(common::text::truncate_scalars(evidence, kLoopDetailCharacters)),
                "waiting");
  std::shared_ptr<AppCore> core = turn->core;
  if (!core->turn_neighbours) co_return std::unexpected(CoreError::invalid(kNativeToolUnavailableText));
  // Comes after the waiting activity and before the question, so the save can hold that activity
  // while the user decides.
  co_await save_before_asking(turn);
  const std::string question_text = review_question_text(verdict->message);
  auto answers = co_await core->turn_neighbours->ask_user_questions(core, turn->chat_id, kLoopReviewTitle, evidence,
                                                                     review_question(question_text), scope, false);
  if (!answers) co_return std::unexpected(std::move(answers.error()));
  // Checked ahead of the answer, so a call cancelled while the question stood is reported as
  // cancelled and not as a dismissed review.
  if (is_cancelled(scope)) co_return std::unexpected(cancelled_error(scope));
  if (!*answers) co_return std::unexpected(stop_turn_for_review(*turn, kLoopDismissedText));
  const bj::value* answer = (*answers)->if_contains(question_text);
  // Only the exact continue label lets the call go on; a missing answer, other text or the stop
  // label falls through to the stop below.
  if (answer && answer->is_string() && answer->get_string() == kContinueWorkingLabel) {
    {
      auto guard = turn->loop_guard.lock();
      continue_after_loop_review(*guard);
    }
    emit_completed_activity(turn, kLoopContinueTitle, kLoopContinueDetail);
    co_return Status{};
  }
  co_return std::unexpected(stop_turn_for_review(*turn, kLoopConfirmedText));
}

Task<Result<bj::value>> run_tool_call(ToolArguments arguments, std::shared_ptr<TurnState> turn, std::string name,
                                      std::optional<CancelHandle> caller_scope, std::string call_id) {
  if (call_id.empty()) call_id = common::text::new_uuid_v4();
  CancelHandle scope = caller_scope ? linked_cancel_handle(turn->cancel, *caller_scope) : turn->cancel;
  if (auto unlocked = ensure_core_unlocked(*turn->core); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
  if (is_cancelled(scope)) co_return std::unexpected(cancelled_error(scope));
  // Reviewed ahead of take_budget, so a call stopped here uses none of the budget.
  auto reviewed = co_await review_tool_loop(turn, scope);
  if (!reviewed) co_return std::unexpected(std::move(reviewed.error()));

  // Built before the dispatch takes the arguments by move, because a failure is recorded only
  // after it.
  const bj::value guard_args = guard_arguments(arguments);
  if (!take_budget(*turn)) {
    const CoreError error = CoreError::tool_budget_exceeded(turn->max_tool_calls_between_updates);
    emit_tool_activity(turn, name, error.display(), "failed", std::nullopt, call_id);
    if (turn->detect_loops) record_in_guard(*turn, name, guard_args, error.display());
    co_return std::unexpected(error);
  }

  auto result = co_await dispatch_builtin_tool(std::move(arguments), turn, name, scope, call_id);
  if (result) co_return std::move(*result);
  const CoreError& error = result.error();
  // These two are not the tool's own failures, so they stay errors and leave neither a failed
  // activity nor a guard entry.
  if (error.kind() == common::CoreErrorKind::Cancelled || error.kind() == common::CoreErrorKind::Locked) {
    co_return std::unexpected(error);
  }
  const std::string text = error.display();
  emit_tool_activity(turn, name, text, "failed", std::nullopt, call_id);
  // A cancelled call can also fail with some other kind of error; that is no sign of a loop and is
  // not recorded.
  if (turn->detect_loops && !is_cancelled(scope)) record_in_guard(*turn, name, guard_args, text);
  // An ordinary failure becomes a normal reply, so the model can read the text and try something
  // else.
  co_return bj::value(bj::object{{"error", text}});
}

}  // namespace brackmoor::core
