/*
 * Runs the model rounds of a prepared turn until the model answers without calling a tool. Each
 * round checks for a stop, may replace the transcript with a summary, builds the context packet,
 * awaits the provider and then runs the requested tool calls one after another. The caller's
 * transcript carries the state from round to round: the assistant message and the tool results
 * appended in one round are what the next packet is built from. Errors end the loop, except an
 * exceeded tool budget, which goes back to the model as a result.
 */
#include "app-core/context/token_estimate.h"
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/core/provider_runtime.h"
#include "app-core/turn/compaction.h"
#include "app-core/turn/model_rounds.h"
#include "app-core/turn/native_events.h"
#include "app-core/turn/tool_calls.h"
#include "app-core/turn/turn_parts.h"
#include "app-core/turn/turn_state.h"
#include "app-core/turn/turn_waits.h"
#include "common/json/json.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <utility>

namespace brackmoor::core {

namespace round_loop_steps {

namespace json = common::json;

/// A count the chat's usage reports, when it is a non-negative integer.
std::optional<std::uint64_t> usage_count(const bj::object& usage, std::string_view key) {
  const bj::value* value = usage.if_contains(key);
  if (!value) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  // Boost.JSON parses integers that fit into signed 64 bits as int64, so ordinary counts arrive
  // here and not in the unsigned branch above. A negative count is treated as absent.
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

/// The input tokens of the chat's last response; 0 when unknown.
std::uint64_t last_input_size(AppCore& core, const std::string& chat_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::uint64_t {
    const Chat* chat = find_chat(workspace, chat_id);
    const bj::value* usage = chat ? chat->extra.if_contains("usage") : nullptr;
    const bj::object* object = usage ? usage->if_object() : nullptr;
    // A compaction sets the usage to null, so this also gives 0 right after one, as it does for a
    // missing chat.
    if (!object) return 0;
    // Both spellings are accepted. An "input_tokens" that is no valid count falls through to
    // "inputTokens".
    if (auto tokens = usage_count(*object, "input_tokens")) return *tokens;
    return usage_count(*object, "inputTokens").value_or(0);
  });
}

/// Whether the tools go with the requests of this turn.
bool offers_tools(const TurnState& turn) {
  return may_offer_tools(turn.model.provider, turn.model.model);
}

/// Summarises the turn's working context and continues from the summary:
/// the transcript becomes one user message.
Task<Status> compact_working_context(const std::shared_ptr<AppCore>& core, const std::shared_ptr<TurnState>& turn,
                                     RoundInputs& inputs, bj::array& messages) {
  std::optional<std::string> previous = read_workspace(*core, [&](const WorkspaceState& workspace) {
    std::optional<std::string> summary;
    const Chat* chat = find_chat(workspace, turn->chat_id);
    const bj::object* record = chat && chat->compaction ? chat->compaction->if_object() : nullptr;
    // The text is copied out, so nothing points into the workspace once the read ends. Without a
    // record or a string summary the job starts with no previous summary.
    if (const bj::value* text = record ? record->if_contains("summary") : nullptr; text && text->is_string()) {
      summary = std::string(text->get_string());
    }
    return summary;
  });
  SummaryJob job{.history = {},
                 .context_window = inputs.capacity.context_window,
                 .previous_summary = std::move(previous),
                 .project = turn->project,
                 .model = turn->model,
                 .chat_id = turn->chat_id,
                 .cancel = turn->cancel};
  job.history.reserve(messages.size());
  for (const bj::value& message : messages) {
    if (const bj::object* object = message.if_object()) job.history.push_back(*object);
  }
  // The emitter holds the turn by shared pointer, so the turn outlives events that arrive while
  // the summary is awaited.
  CoreEventEmitter emit = [turn](bj::value event) {
    if (event.is_object()) apply_native_event(turn, std::move(event.get_object()));
  };
  auto summary = co_await summarize_history_segments(core, std::move(job), std::move(emit));
  // Up to here neither the inputs nor the transcript has changed, so a failed summary leaves both
  // whole.
  if (!summary) co_return std::unexpected(std::move(summary.error()));

  inputs.history_context = std::string(kWorkingSummaryHeading) + "\n" + *summary;
  messages.clear();
  // The prompt is written out again because clearing the transcript removed the messages that
  // followed from it. The summary itself travels in the history context, not in this message.
  messages.push_back(bj::object{
      {"role", "user"},
      {"content", "Continue the current task: " + inputs.prepared->prompt_text +
                      "\nUse the summary for completed actions. Do not repeat completed changes. Recover exact "
                      "historical details with search_current_chat."}});
  with_workspace(*core, [&](WorkspaceState& workspace) {
    Chat* chat = find_chat(workspace, turn->chat_id);
    if (!chat) return;
    // The stored count describes the transcript before the summary. Left in place, it could still
    // win the comparison in the next round and compact again at once.
    chat->extra["usage"] = nullptr;
    if (Message* message = find_message(*chat, turn->message_id)) message->extra["turnSummary"] = *summary;
  });
  emit_completed_activity(turn, kWorkingContextCompactedTitle, kWorkingContextCompactedDetail);
  co_return Status{};
}

/// The round's model request.
ModelTurnRequest round_request(const TurnState& turn, ContextPacket packet, const std::optional<std::string>& session,
                               const std::optional<std::string>& protocol, std::uint64_t output_limit) {
  ModelTurnRequest request;
  request.model = turn.model.model;
  request.purpose = "chat";
  request.chat_id = turn.chat_id;
  request.project_id = turn.project.id;
  request.project_name = turn.project.name;
  request.project_path = turn.project.path;
  request.access = turn.access;
  request.provider = turn.model.provider;
  request.effort = turn.model.effort;
  request.system_text = std::move(packet.system_text);
  request.messages = std::move(packet.messages);
  // Without this the request's tool list stays as it was constructed, for models that may not be
  // offered tools.
  if (offers_tools(turn)) request.tools = turn.tools;
  request.message_id = turn.message_id;
  request.session_ref = session;
  request.tool_protocol = protocol;
  request.output_token_limit = output_limit;
  return request;
}

/// The round's request as one text: the instructions, then each message's
/// text (its content, or the texts of its parts), joined by line breaks.
std::string flat_prompt_text(const ContextPacket& packet) {
  // Instructions "A", a message "b" and a message with the parts "c" and "d" give "A\nb\nc\nd". A
  // message without text still adds its line break, while a part without text adds nothing.
  std::string text = packet.system_text;
  for (const bj::value& message : packet.messages) {
    text += '\n';
    const bj::object* fields = message.if_object();
    const bj::value* content = fields ? fields->if_contains("content") : nullptr;
    if (content && content->is_string()) {
      text += content->get_string();
    } else if (content && content->is_array()) {
      bool first = true;
      for (const bj::value& part : content->get_array()) {
        const bj::object* members = part.if_object();
        const bj::value* part_text = members ? members->if_contains("text") : nullptr;
        if (!part_text || !part_text->is_string()) continue;
        if (!first) text += '\n';
        first = false;
        text += part_text->get_string();
      }
    }
  }
  return text;
}

/// The tool message that answers one call.
bj::object tool_message(const ModelToolCall& call, const bj::value& result) {
  bj::object message;
  message.reserve(4);
  message.emplace("role", "tool");
  // The id ties the answer to its call, which matters when one response holds several calls.
  message.emplace("tool_call_id", call.id);
  message.emplace("tool_name", call.name);
  // The result is written as JSON, so a plain string reaches the model in quotes.
  message.emplace("content", bj::serialize(result));
  return message;
}

}  // namespace round_loop_steps

// The inputs and the transcript are held by reference across every suspension, so the caller must
// keep both alive until the task ends. The loop has no round limit of its own: it ends on an
// answer without tool calls, on a cancel or on an error.
Task<Status> run_round_loop(std::shared_ptr<AppCore> core, std::shared_ptr<TurnState> turn, RoundInputs& inputs,
                            bj::array& messages, std::shared_ptr<TurnEventSink> sink) {
  namespace steps = round_loop_steps;
  std::optional<std::string> session;
  std::optional<std::string> protocol;
  const double window = inputs.capacity.context_window;
  const std::uint64_t output_limit = std::min(inputs.capacity.output_limit, kRoundOutputLimitCap);
  const PreparedTurn& prepared = *inputs.prepared;
  const TurnView view = turn_view(turn);
  const std::optional<std::size_t> taker = last_request_taker(*turn);
  for (std::uint64_t round = 0;; ++round) {
    if (auto reviewed = co_await review_tool_loop(turn, turn->cancel); !reviewed) co_return reviewed;
    // Checked after the review, since a cancel may have come in while that was awaited.
    if (auto reason = cancel_reason(turn->cancel)) co_return std::unexpected(CoreError::cancelled(*reason));

    const std::uint64_t last_input = steps::last_input_size(*core, turn->chat_id);
    // The first round is never compacted here, and a window of 0 switches the check off.
    if (round >= 1 && window > 0 && prepared.auto_compact) {
      const std::uint64_t estimate =
          tokens_of_bytes(written_bytes(messages)) + estimate_text_tokens(inputs.working_prompt);
      // The larger figure decides, so a low estimate can't hide a high reported count. With a
      // window of 200000 and a threshold of 80 the limit is 160000: an estimate of 150000 and a
      // last input of 165000 compact.
      const double measured = static_cast<double>(std::max(estimate, last_input));
      if (measured >= window * static_cast<double>(prepared.threshold) / 100.0) {
        if (auto compacted = co_await steps::compact_working_context(core, turn, inputs, messages); !compacted) {
          co_return compacted;
        }
      }
    }

    // The transcript becomes the packet's own list, so the packet takes it.
    auto packet = round_context_packet(*turn, inputs, std::move(messages));
    if (!packet) co_return std::unexpected(std::move(packet.error()));
    // Copied back because the packet's list is moved into the request below, while the loop still
    // has to append to the transcript.
    messages = packet->messages;
    apply_native_event(turn, bj::object{{"type", page_event("context-packet")}, {"report", packet->report}});

    // The request as one text, for the parts that take it; written before
    // the packet goes into the request.
    std::string request_text = taker ? steps::flat_prompt_text(*packet) : std::string();
    if (round == 0) announce_turn_wait(*turn, TurnWait::Model);
    auto outcome = co_await core->provider_runtime->run_turn(
        steps::round_request(*turn, std::move(*packet), session, protocol, output_limit), sink, turn->cancel);
    // A failure recorded on the turn goes first, even when the provider call itself returned an
    // outcome.
    if (auto failure = turn_failure(*turn)) co_return std::unexpected(CoreError::service(*failure));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    for (std::size_t i = 0; taker && i <= *taker; ++i) {
      const TurnPart& part = turn->parts[i];
      if (!part.after_request) continue;
      // Earlier takers get a copy and the last one takes the string itself. With takers at 1 and
      // 3, part 1 is handed a copy and part 3 the original, so the index must be that of the last
      // taker.
      std::string text = i == *taker ? std::move(request_text) : request_text;
      if (Status taken = co_await part.after_request(view, std::move(text)); !taken) co_return taken;
    }

    // An outcome without a message of its own is a plain text answer, so the assistant message is
    // built from its text before the loop ends.
    if (outcome->message.empty() && outcome->tool_calls.empty()) {
      messages.push_back(bj::object{{"role", "assistant"}, {"content", outcome->text}});
      co_return Status{};
    }
    // An outcome without a session keeps the earlier one, whereas the protocol is replaced in
    // every round.
    if (outcome->session_ref) session = outcome->session_ref;
    protocol = outcome->tool_protocol;
    // The assistant message has to stand before the tool messages that answer its calls.
    messages.push_back(std::move(outcome->message));
    if (outcome->tool_calls.empty()) co_return Status{};
    // Sets a paragraph break between this round's text and what the next round writes.
    if (!outcome->text.empty()) apply_native_event(turn, bj::object{{"type", page_event("delta")}, {"delta", "\n\n"}});
    for (const ModelToolCall& call : outcome->tool_calls) {
      auto result = co_await run_tool_call(ToolArguments(call.arguments), turn, call.name, std::nullopt, call.id);
      if (!result) {
        // Running out of tool budget becomes an error result, so the call is still answered and
        // the model can finish with what it has. Other errors end the turn, leaving the remaining
        // calls unrun.
        if (result.error().kind() != common::CoreErrorKind::ToolBudgetExceeded) {
          co_return std::unexpected(std::move(result.error()));
        }
        result = bj::value(bj::object{{"error", result.error().display()}});
      }
      messages.push_back(steps::tool_message(call, *result));
    }
  }
}

}  // namespace brackmoor::core
