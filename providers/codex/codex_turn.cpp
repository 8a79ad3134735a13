/*
 * Runs one Codex turn from opening the session to the final answer or error. A pump task takes the
 * server's events and holds the sender of the outcome channel, while the driver starts the turn,
 * passes steering texts on and waits on that channel; both share the state cell, which is read
 * under its lock. Start and wait together are raced against the cancel token. Once the session is
 * open, every result runs through one tail that interrupts a stopped turn, closes the session,
 * drops the pump and then collects text and usage.
 */
#include "providers/codex/codex_turn.h"

#include "common/async/notifier.h"
#include "common/async/race.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/strand.h"
#include "common/async/task_set.h"
#include "common/async/timeouts.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "providers/codex/codex_connection.h"
#include "providers/codex/codex_notifications.h"
#include "providers/codex/codex_requests.h"
#include "providers/codex/codex_routing.h"
#include "providers/codex/codex_session.h"
#include "providers/codex/codex_thread.h"
#include "providers/api/json_fields.h"
#include "providers/stream/usage_estimate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <utility>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
using TurnDone = std::expected<void, ProviderError>;

/// What the racing part of the turn borrows from the driver; it lives in the
/// driver's frame until the driver returns.
struct RacedTurn {
  std::shared_ptr<CodexSession> session;
  std::shared_ptr<NativeHost> host;
  std::shared_ptr<CodexTurnStateCell> state;
  CodexThreadRequest thread;
  // Filled while the start runs and read again after the race, so an abandoned start still leaves
  // its thread id and its inference flag for the interrupt and the usage record.
  CodexThreadSlots slots;
  std::string purpose;
  // Emptied once the channel has finished; the turn then goes on without steering.
  std::optional<SteeringReceiver> steering;
  CodexOutcomeReceiver outcomes;
};

ProviderError stopped_by_you() {
  return new_provider_error(kProviderErrorCancelled, std::string(common::async::kStoppedByYouReason));
}

/// A steering text goes to Codex on a task of its own once the turn has its
/// ids; before that it is refused and the turn goes on.
void take_steering(RacedTurn& turn, SteeringMessage message, const boost::asio::any_io_executor& executor) {
  // The id is copied and the lock released at the end of this statement, so it is not held while
  // the message is answered or the task spawned.
  const std::optional<std::string> turn_id = turn.state->lock()->turn_id;
  if (turn.purpose != "chat" || !turn_id || !turn.slots.thread_id) {
    (void)message.reply.send(std::unexpected(std::string(kSteeringUnavailableText)));
    return;
  }
  // The task gets its own copies of the session pointer and the ids, so it needs nothing from
  // `turn` after this. Being detached, it lets the wait loop go on while Codex has yet to answer.
  boost::asio::co_spawn(common::async::fresh_strand(executor),
                        steer_codex_turn(turn.session, *turn.slots.thread_id, *turn_id, std::move(message.text),
                                         std::move(message.reply)),
                        boost::asio::detached);
}

// Any kind other than Completed becomes a request error that carries the outcome's own message.
TurnDone outcome_result(TurnNotificationOutcome outcome) {
  if (outcome.kind == TurnNotificationOutcome::Kind::Completed) return {};
  return std::unexpected(new_provider_error(kProviderErrorRequest, std::move(outcome.message)));
}

// The outcome channel is looked at before the steering channel, so an
// outcome already queued ends the turn before more steering starts.
common::async::Task<TurnDone> wait_for_turn(RacedTurn& turn) {
  // Each pass polls every source in a fixed order and sleeps only when none had anything. The
  // waits do not say which source woke them; the next pass finds out by polling again.
  const auto executor = co_await boost::asio::this_coro::executor;
  const bool offers_steering = turn.purpose == "chat";
  bool ready_emitted = false;
  const common::async::Notifier turn_id_known = turn.state->lock()->turn_id_known;
  for (;;) {
    // Sent at most once per turn and only for the purpose "chat", the same purpose take_steering
    // demands. The id may already be known on the first pass or arrive later.
    if (offers_steering && !ready_emitted && turn.state->lock()->turn_id) {
      ready_emitted = true;
      emit_native_event(*turn.host, native_event::SteerReady{.ready = true});
    }
    // Popping comes before the test for a finished channel, so an outcome that was queued is
    // returned rather than reported as an exited program.
    if (auto outcome = turn.outcomes.try_pop()) co_return outcome_result(std::move(*outcome));
    if (turn.outcomes.finished()) {
      co_return std::unexpected(new_provider_error(kProviderErrorRequest, std::string(kCodexExitedText)));
    }
    if (turn.steering) {
      if (auto message = turn.steering->try_pop()) {
        take_steering(turn, std::move(*message), executor);
        // Back to the top after each text, so outcomes are looked at between two steering
        // messages.
        continue;
      }
      if (turn.steering->finished()) {
        // Dropping the finished receiver keeps it out of the waits below; the end of steering does
        // not end the turn.
        turn.steering.reset();
        continue;
      }
    }
    // Until steering is offered, a turn id that arrives wakes the wait too.
    const bool awaits_id = offers_steering && !ready_emitted;
    common::async::Notifier known = turn_id_known;
    if (turn.steering && awaits_id) {
      co_await common::async::first_ready(turn.outcomes.wait_readable_quietly(), turn.steering->wait_readable_quietly(),
                                          known.wait_quietly());
    } else if (turn.steering) {
      co_await common::async::first_ready(turn.outcomes.wait_readable_quietly(), turn.steering->wait_readable_quietly());
    } else if (awaits_id) {
      co_await common::async::first_ready(turn.outcomes.wait_readable_quietly(), known.wait_quietly());
    } else {
      // Without steering and without an id to wait for, only the outcome channel can move the turn
      // on.
      co_await turn.outcomes.wait_readable();
    }
  }
}

common::async::Task<TurnDone> start_and_wait(RacedTurn& turn) {
  TurnDone started = co_await start_codex_thread_turn(turn.session, turn.thread, turn.slots);
  if (!started) co_return started;
  // Steering and interrupting read the turn id from the shared state, not from the slots, so it is
  // copied over here. No notifier is fired: wait_for_turn looks at the id on its first pass. The
  // lock ends with this block, before the next await.
  if (turn.slots.turn_id) {
    auto state = turn.state->lock();
    // An id "turn/started" gave first is kept.
    if (!state->turn_id) state->turn_id = *turn.slots.turn_id;
  }
  co_return co_await wait_for_turn(turn);
}

// The reply, an error and the end of the wait are all alike: the outcome is
// not looked at.
common::async::Task<void> interrupt_turn(const RacedTurn& turn) {
  const std::optional<std::string> turn_id = turn.state->lock()->turn_id;
  const std::optional<std::string> thread_id = turn.slots.thread_id;
  // A turn stopped before both ids were known has nothing to name in the request, so none is sent.
  if (!turn_id || !thread_id) co_return;
  bj::object params;
  params.reserve(2);
  params.emplace("threadId", *thread_id);
  params.emplace("turnId", *turn_id);
  (void)co_await common::async::with_timeout(send_codex_request(turn.session, "turn/interrupt", std::move(params)),
                                             kCodexInterruptWait);
}

// Lays out the turn's input as JSON for estimate_usage to measure; this body is not sent to Codex.
bj::object estimate_request(const CodexTurnRequest& request, const std::vector<ToolDefinition>& tools) {
  bj::array messages;
  messages.reserve(request.messages.size());
  for (const NativeMessage& message : request.messages) messages.push_back(native_message_json(message));
  bj::array offered;
  offered.reserve(tools.size());
  for (const ToolDefinition& tool : tools) offered.push_back(tool_definition_json(tool));
  bj::object body;
  body.reserve(4);
  body.emplace("system", request.instructions);
  body.emplace("messages", std::move(messages));
  body.emplace("tools", std::move(offered));
  // The results' own text is not kept; its length joins the count below.
  body.emplace("toolResults", "");
  return body;
}

// Gives null when there is no usage, the key is missing or the member has no token counts, so the
// caller can fall through to the next source. The pointer aims into `usage`.
const bj::value* counted(const std::optional<bj::value>& usage, std::string_view key) {
  const bj::value* member = usage ? find_member(*usage, key) : nullptr;
  return has_token_counts(member) ? member : nullptr;
}

/// The turn's record from what Codex reported, else an estimate once
/// "turn/start" was sent; none before that.
std::optional<NativeUsageRecord> usage_record(const CodexTurnRequest& request, const std::vector<ToolDefinition>& tools,
                                              const CodexTurnState& state, const CodexThreadSlots& slots,
                                              std::string request_id, UsageOutcome outcome) {
  NativeUsageRecord record;
  // Sources are tried from best to weakest: the running total, then the last reported counts
  // marked partial, then an estimate. With both "total" and "last" present, only "total" is used.
  if (const bj::value* total = counted(state.token_usage, "total")) {
    record.usage = *total;
    record.usage_kind = "cumulative";
    record.scope_id = slots.thread_id;
  } else if (const bj::value* last = counted(state.token_usage, "last")) {
    record.usage = *last;
    record.partial = true;
    record.notes.emplace_back(kCodexLastUsageNote);
  } else if (slots.inference_requested) {
    // Output is measured in UTF-16 units, where a character outside the basic plane counts twice:
    // "ok" and one emoji make 4. Answer and reasoning are added up; the tool results' length is
    // passed on separately.
    const std::uint64_t output =
        common::text::count_utf16_units(state.agent_text) + common::text::count_utf16_units(state.reasoning_text);
    UsageEstimate estimate =
        estimate_usage(bj::value(estimate_request(request, tools)), output, state.tool_result_json_units);
    record.usage = std::move(estimate.usage);
    record.estimated = true;
    record.notes = std::move(estimate.notes);
  } else {
    return std::nullopt;
  }
  record.request_id = std::move(request_id);
  record.provider_id = request.config.provider_id;
  record.provider_name = request.config.provider_name;
  record.protocol = "codex";
  record.model_id = request.model_id;
  record.purpose = request.config.purpose;
  record.outcome = outcome;
  return record;
}

// Copies from `request` instead of moving, because the usage estimate reads the same instructions
// and messages after the turn. The folder is made valid UTF-8 since it ends up in JSON.
CodexThreadRequest thread_request(const CodexTurnRequest& request, std::vector<ToolDefinition> tools) {
  return CodexThreadRequest{.project_folder = common::text::to_valid_utf8_lossy(request.config.project_folder.string()),
                            .model = request.model_id,
                            .model_efforts = request.model_efforts,
                            .effort = request.effort,
                            .instructions = request.instructions,
                            .messages = request.messages,
                            .access = request.config.access,
                            .tools_offered = request.config.tools_offered,
                            .tools = std::move(tools)};
}

}  // namespace

common::async::Task<NativeDriverOutcome> run_codex_turn(CodexTurnRequest request, std::shared_ptr<NativeHost> host) {
  std::string request_id = common::text::new_uuid_v4();
  const common::async::CancellationToken cancel = request.cancel;
  // With tools not offered the list is empty, and this one list serves the thread, the pump's
  // context and the estimate alike.
  const std::vector<ToolDefinition> tools = request.config.tools_offered ? request.tools : std::vector<ToolDefinition>();
  auto state = std::make_shared<CodexTurnStateCell>();

  auto opened = co_await open_codex_app_server(request.options, cancel);
  // Nothing was asked of the model yet, so this error leaves without a usage record and without a
  // SteerReady event.
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<CodexSession> session = std::move(*opened);

  // The pump holds the outcome channel's only sender: when it ends without
  // an outcome (or none runs), the wait below ends instead of hanging.
  auto outcome_queue = common::async::make_bounded_queue<TurnNotificationOutcome>(kCodexOutcomeRoom);
  const auto executor = co_await boost::asio::this_coro::executor;
  // Kept optional so that the tail can end the pump at a chosen point, before the state is read.
  std::optional<common::async::TaskSet<void>> pump;
  if (std::optional<CodexEvents> events = take_codex_events(*session)) {
    CodexRequestContext context{.host = host,
                                .state = state,
                                .tools = std::make_shared<const std::vector<ToolDefinition>>(tools),
                                .cancel = cancel.child()};
    pump.emplace(executor);
    pump->spawn(pump_codex_turn_events(std::move(*events), session, std::move(context), std::move(outcome_queue.first)));
  } else {
    // Destroyed at the end of this block, which leaves the outcome channel without a sender.
    CodexOutcomeSender dropped = std::move(outcome_queue.first);
  }

  // Must stay in this frame until the race is over: start_and_wait and the coroutines below it
  // hold references to it.
  RacedTurn turn{.session = session,
                 .host = host,
                 .state = state,
                 .thread = thread_request(request, tools),
                 .slots = {},
                 .purpose = request.config.purpose,
                 .steering = std::move(request.steering),
                 .outcomes = std::move(outcome_queue.second)};
  // Stays in place when the token fired before or during the race; only a result that beat the
  // token replaces it.
  TurnDone result = std::unexpected(stopped_by_you());
  // The token is looked at first: a stop before the race sends nothing, and
  // a stop that arrives with the outcome wins.
  if (!cancel.is_cancelled()) {
    std::optional<TurnDone> raced = co_await common::async::run_until_cancelled(cancel, start_and_wait(turn));
    if (raced && !cancel.is_cancelled()) result = std::move(*raced);
  }

  // The interrupt needs a live session, so it comes before the close.
  if (cancel.is_cancelled()) co_await interrupt_turn(turn);
  // Sent whatever the result and even if no ready event went out, so the host ends up with
  // steering off.
  emit_native_event(*host, native_event::SteerReady{.ready = false});
  co_await close_codex_app_server(session);
  pump.reset();

  std::optional<NativeUsageRecord> record;
  std::string answer;
  std::string thinking;
  {
    // The lock covers only this block, which has no await in it; the texts are copied out for use
    // after it.
    auto held = state->lock();
    // Cancelled is tested first, because a stopped turn also holds an error in `result` and would
    // otherwise be recorded as Failed.
    const UsageOutcome outcome = cancel.is_cancelled() ? UsageOutcome::Cancelled
                                 : result                ? UsageOutcome::Completed
                                                         : UsageOutcome::Failed;
    record = usage_record(request, tools, *held, turn.slots, request_id, outcome);
    answer = held->agent_text;
    thinking = held->reasoning_text;
  }
  // A failed or stopped turn still reports what it used: the record travels inside the error,
  // while the text gathered so far is not returned.
  if (!result) {
    ProviderError error = std::move(result.error());
    error.usage = std::move(record);
    co_return std::unexpected(std::move(error));
  }
  NativeDriverSuccess success;
  success.request_id = std::move(request_id);
  success.message["role"] = "assistant";
  // Copied here before the next line moves `answer` away; swapping the two would leave the message
  // without its text.
  success.message["content"] = answer;
  success.answer = std::move(answer);
  success.thinking = std::move(thinking);
  success.usage = std::move(record);
  co_return success;
}

}  // namespace brackmoor::providers
