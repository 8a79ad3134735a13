/*
 * Translates the notifications of a running turn into native events for the host and into the
 * turn's shared state. handle_turn_notification finds the method in a table and calls its handler,
 * which says whether the turn goes on, has completed or has failed. Only an error that will not be
 * retried and the end of the turn finish it. The state's lock is taken for one short update at a
 * time and is not held while an event is emitted. Members that are missing or of the wrong type
 * lead to fallbacks, not to a parse failure.
 */
#include "providers/codex/codex_notifications.h"

#include "common/json/json.h"
#include "common/text/text.h"
#include "providers/api/json_fields.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <utility>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
namespace ne = native_event;

constexpr std::string_view kWorkspaceRequirementsMessage = "failed to load workspace requirements";
constexpr std::string_view kWorkspaceRequirementsText =
    "Codex could not load workspace requirements while requesting a model response. Your saved chat and project "
    "are retained. Retry shortly; if this keeps happening, reconnect Codex under Configure. Provider message: "
    "failed to load workspace requirements";
constexpr std::string_view kCodexCompletedDetail = "Completed in Codex";

// One lasting null, so that a caller can bind a reference even when the member is absent.
const bj::value& null_value() {
  static const bj::value null;
  return null;
}

/// The member's text, or none when it is absent or not a text.
std::optional<std::string> text_of(const bj::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

/// params[outer][inner], read leniently.
const bj::value* nested(const bj::value& params, std::string_view outer, std::string_view inner) {
  const bj::value* first = find_member(params, outer);
  return first != nullptr ? find_member(*first, inner) : nullptr;
}

// Reached both from a completed "contextCompaction" item and from "thread/compacted"; each of them
// emits an activity of its own.
void emit_compacted(NativeHost& host) {
  emit_native_event(host, ne::Activity{.title = std::string(kNativeCompactedTitle),
                                       .detail = std::string(kCodexCompactedDetail),
                                       .status = std::string("completed"),
                                       .call_id = std::nullopt});
}

TurnNotificationOutcome on_error(const bj::value& params) {
  const bj::value* retry = find_member(params, "willRetry");
  // Only a boolean true keeps the turn alive. With "willRetry" absent or of another type, the
  // error ends the turn.
  if (retry != nullptr && retry->is_bool() && retry->get_bool()) return TurnNotificationOutcome::continue_turn();
  const auto message = text_of(nested(params, "error", "message"));
  return TurnNotificationOutcome::failed(codex_failure_message(message ? *message : kCodexReportedErrorText));
}

TurnNotificationOutcome on_turn_completed(const bj::value& params, CodexTurnStateCell& state) {
  const std::string status = text_of(nested(params, "turn", "status")).value_or(std::string());
  // Stored before it is judged, so the state also keeps a status not known here, and an empty text
  // when there was none.
  state.lock()->turn_status = status;
  if (status == "completed") return TurnNotificationOutcome::completed();
  if (status == "failed") {
    // The message lies three levels down, at turn.error.message, and nested() reads two, so the
    // search starts from the turn.
    const bj::value* turn = find_member(params, "turn");
    const auto message = text_of(turn != nullptr ? nested(*turn, "error", "message") : nullptr);
    return TurnNotificationOutcome::failed(codex_failure_message(message ? *message : kCodexTurnFailedText));
  }
  if (status == "interrupted") return TurnNotificationOutcome::failed(std::string(kCodexTurnInterruptedText));
  // Reached by every other status, a missing one included: a turn that ended without a known
  // status is never taken for completed.
  return TurnNotificationOutcome::failed(std::string(kCodexInvalidStatusText));
}

void on_item(bool started, const bj::value& params, NativeHost& host) {
  const bj::value* found = find_member(params, "item");
  const bj::value& item = found != nullptr ? *found : null_value();
  const std::string kind(member_text(item, "type"));
  if (kind == "contextCompaction") {
    // The start of a compaction is silent; only its end is shown.
    if (!started) emit_compacted(host);
    return;
  }
  if (kind != "commandExecution" && kind != "mcpToolCall" && kind != "fileChange") return;
  std::string status = "running";
  // A start counts as "running" whatever status the item carries, and an end without a status
  // counts as "completed".
  if (!started) status = text_of(find_member(item, "status")).value_or(std::string("completed"));
  // There is no return in this branch: a file change emits its FileChange first and then the
  // Activity below, like the other two kinds.
  if (kind == "fileChange") {
    const bj::value* changes = find_member(item, "changes");
    emit_native_event(host, ne::FileChange{.item_id = std::string(member_text(item, "id")),
                                           .status = status,
                                           .changes = changes != nullptr ? *changes : bj::value(bj::array())});
  }
  // The item's id is the call's: its start and its end carry it.
  std::optional<std::string> call_id = text_of(find_member(item, "id"));
  // An empty id becomes none, so that unrelated activities are not tied together by the same empty
  // text.
  if (call_id && call_id->empty()) call_id.reset();
  // A start shows the command, or else the item's changes as JSON, so a tool call with neither
  // shows "{}". The activity itself carries no status yet; "running" goes only into the FileChange
  // above.
  if (started) {
    auto command = text_of(find_member(item, "command"));
    emit_native_event(host, ne::Activity{.title = kind,
                                         .detail = command ? std::move(*command) : changes_json_text(item),
                                         .status = std::nullopt,
                                         .call_id = std::move(call_id)});
  } else {
    emit_native_event(host, ne::Activity{.title = kind,
                                         .detail = std::string(kCodexCompletedDetail),
                                         .status = status,
                                         .call_id = std::move(call_id)});
  }
}

bj::value copy_or_null(const bj::value* value) { return value != nullptr ? *value : bj::value(); }

// The four members the turn shows while it runs; the totals stay in the
// state for the driver's record.
bj::object usage_event_object(const bj::value& usage) {
  // The token counts come from "last", the window from the usage itself. For {"last":
  // {"inputTokens": 10, "outputTokens": 5, "totalTokens": 15}, "modelContextWindow": 1000} the
  // result holds input_tokens 10, output_tokens 5, contextWindow 1000 and total_tokens 15. A
  // missing number becomes null, so all four keys are present in every case.
  const bj::value* last = find_member(usage, "last");
  bj::object out;
  out.reserve(4);
  out.emplace("input_tokens", copy_or_null(last != nullptr ? find_member(*last, "inputTokens") : nullptr));
  out.emplace("output_tokens", copy_or_null(last != nullptr ? find_member(*last, "outputTokens") : nullptr));
  out.emplace("contextWindow", copy_or_null(find_member(usage, "modelContextWindow")));
  out.emplace("total_tokens", copy_or_null(last != nullptr ? find_member(*last, "totalTokens") : nullptr));
  return out;
}

}  // namespace

std::string codex_failure_message(std::string_view message) {
  // The whole trimmed message must match, with ASCII case ignored. A message that merely contains
  // the phrase is returned unchanged, its outer white space included.
  if (common::text::ascii_iequals(common::text::trim(message), kWorkspaceRequirementsMessage)) {
    return std::string(kWorkspaceRequirementsText);
  }
  return std::string(message);
}

std::string changes_json_text(const bj::value& item) {
  const bj::value* changes = find_member(item, "changes");
  // "{}" stands for an item without "changes"; a member that is present but null is written as
  // JSON like any other value.
  return changes != nullptr ? common::json::to_string(*changes) : std::string("{}");
}

namespace {

/// One notification a turn heeds, and what it does with it.
struct TurnNotificationRow {
  std::string_view method;
  // One signature for every row, so handlers that need no host or no state leave that parameter
  // unnamed.
  TurnNotificationOutcome (*handle)(const bj::value& params, NativeHost& host, CodexTurnStateCell& state);
};

TurnNotificationOutcome on_turn_error(const bj::value& params, NativeHost&, CodexTurnStateCell&) {
  return on_error(params);
}

TurnNotificationOutcome on_turn_started(const bj::value& params, NativeHost&, CodexTurnStateCell& state) {
  // Without a text id nothing is stored and nobody is woken.
  if (auto id = text_of(nested(params, "turn", "id"))) {
    common::async::Notifier known;
    {
      auto held = state.lock();
      held->turn_id = std::move(*id);
      // The notifier is copied out under the lock and used after its release, so a woken task does
      // not run straight into a lock still held here. The id is stored before that, so it is there
      // to be read on waking.
      known = held->turn_id_known;
    }
    known.notify_one();
  }
  return TurnNotificationOutcome::continue_turn();
}

TurnNotificationOutcome on_turn_ended(const bj::value& params, NativeHost&, CodexTurnStateCell& state) {
  return on_turn_completed(params, state);
}

TurnNotificationOutcome on_item_started(const bj::value& params, NativeHost& host, CodexTurnStateCell&) {
  on_item(true, params, host);
  return TurnNotificationOutcome::continue_turn();
}

TurnNotificationOutcome on_item_completed(const bj::value& params, NativeHost& host, CodexTurnStateCell&) {
  on_item(false, params, host);
  return TurnNotificationOutcome::continue_turn();
}

TurnNotificationOutcome on_agent_delta(const bj::value& params, NativeHost& host, CodexTurnStateCell& state) {
  std::string delta(member_text(params, "delta"));
  // Appended before the emit, because the event takes the text by move. The state thus gathers the
  // full answer while the host gets only the new piece.
  state.lock()->agent_text += delta;
  emit_native_event(host, ne::Delta{.delta = std::move(delta), .block_id = text_of(find_member(params, "itemId"))});
  return TurnNotificationOutcome::continue_turn();
}

TurnNotificationOutcome on_reasoning_delta(const bj::value& params, NativeHost& host, CodexTurnStateCell& state) {
  std::string delta(member_text(params, "delta"));
  // Kept apart from agent_text, so the reasoning does not end up in the answer.
  state.lock()->reasoning_text += delta;
  emit_native_event(host, ne::Thinking{.delta = std::move(delta)});
  return TurnNotificationOutcome::continue_turn();
}

TurnNotificationOutcome on_plan(const bj::value& params, NativeHost& host, CodexTurnStateCell&) {
  const bj::value* plan = find_member(params, "plan");
  // A missing plan is sent as an empty array, a missing explanation as none.
  emit_native_event(host, ne::Plan{.explanation = text_of(find_member(params, "explanation")),
                                   .plan = plan != nullptr ? *plan : bj::value(bj::array())});
  return TurnNotificationOutcome::continue_turn();
}

TurnNotificationOutcome on_token_usage(const bj::value& params, NativeHost& host, CodexTurnStateCell& state) {
  bj::value usage = copy_or_null(find_member(params, "tokenUsage"));
  // Built before the usage is moved into the state, as the move would leave nothing to read. Each
  // update replaces the stored usage and is not added to it.
  bj::object shown = usage_event_object(usage);
  state.lock()->token_usage = std::move(usage);
  emit_native_event(host, ne::Usage{.usage = std::move(shown)});
  return TurnNotificationOutcome::continue_turn();
}

TurnNotificationOutcome on_compacted(const bj::value&, NativeHost& host, CodexTurnStateCell&) {
  emit_compacted(host);
  return TurnNotificationOutcome::continue_turn();
}

TurnNotificationOutcome on_rate_limits(const bj::value&, NativeHost& host, CodexTurnStateCell&) {
  // The event is a bare signal: the limits in the notification are not passed on.
  emit_native_event(host, ne::AccountLimitsChanged{});
  return TurnNotificationOutcome::continue_turn();
}

// The count must equal the number of rows. A larger one would compile and leave a row with an
// empty method and a null handler, which an empty method name would then call.
constexpr std::array<TurnNotificationRow, 11> kTurnNotifications{{
    {"error", on_turn_error},
    {"turn/started", on_turn_started},
    {"turn/completed", on_turn_ended},
    {"item/started", on_item_started},
    {"item/completed", on_item_completed},
    {"item/agentMessage/delta", on_agent_delta},
    {"item/reasoning/summaryTextDelta", on_reasoning_delta},
    {"turn/plan/updated", on_plan},
    {"thread/tokenUsage/updated", on_token_usage},
    {"thread/compacted", on_compacted},
    {"account/rateLimits/updated", on_rate_limits},
}};

}  // namespace

TurnNotificationOutcome handle_turn_notification(std::string_view method, const bj::value& params, NativeHost& host,
                                                 CodexTurnStateCell& state) {
  for (const TurnNotificationRow& row : kTurnNotifications) {
    // The match is exact, case included, and params go to the handler as received, so each handler
    // does its own checks.
    if (row.method == method) return row.handle(params, host, state);
  }
  // Any other notification leaves the turn as it goes.
  return TurnNotificationOutcome::continue_turn();
}

}  // namespace brackmoor::providers
