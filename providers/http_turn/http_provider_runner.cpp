/*
 * Picks one of three paths for a round and runs it. The plain and native paths pass the request on
 * as it is; a native attempt that fails for lack of tool support, or just prints a call as text,
 * falls through to the protocol loop. That loop asks for a decision as structured text, checks it,
 * and repeats with the rejection added until one is accepted or the attempts run out. Each path
 * makes its model requests through run_http_model_turn.
 */
#include "providers/http_turn/http_provider_runner.h"

#include "providers/http_turn/http_model_turn.h"
#include "providers/local_tools/decision_check.h"
#include "providers/local_tools/decision_guard.h"
#include "providers/local_tools/local_history.h"
#include "providers/local_tools/local_patterns.h"
#include "providers/local_tools/printed_calls.h"
#include "providers/local_tools/protocol_attempts.h"
#include "providers/local_tools/protocol_prompt.h"
#include "providers/local_tools/protocol_selection.h"

#include "common/errors/internal_failure.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;

// Native can turn into Protocol during the round; the other two stay as chosen.
enum class RoundPath { Plain, Native, Protocol };

// The order of the tests matters: a request without tools is plain even if it carries the
// structured marker. With tools on an "ollama" provider under the local protocol, a record with
// "tools": true goes native unless the id is a Qwen coder model, and a record without that flag
// goes to the protocol. Other local providers start native.
RoundPath choose_round_path(const ProviderTurnRequest& request) {
  const Provider& provider = request.provider;
  if (!uses_local_tool_protocol(provider) || request.tools.empty()) return RoundPath::Plain;
  if (request.tool_protocol == kStructuredToolProtocol) return RoundPath::Protocol;
  if (provider.protocol == "ollama" || provider.kind == "zeredazad") {
    const auto* tools = request.model.record.if_contains("tools");
    const bool declares_tools = tools != nullptr && tools->is_bool() && tools->get_bool();
    if (qwen_coder_model(request.model.id) || !declares_tools) return RoundPath::Protocol;
  }
  return RoundPath::Native;
}

// The reference parameters are kept across suspensions, so the caller has to await this task while
// its own request, emit and cancel are alive, as run_http_provider_turn does.
common::async::Task<common::Result<ProviderTurnResult>> run_protocol_loop(const ProviderTurnRequest& request,
                                                                          const ProviderRuntimeServices& services,
                                                                          const StreamEventCallback& emit,
                                                                          const common::async::CancellationToken& cancel) {
  auto history = render_local_history(request.messages, request.tools);
  // A history that cannot be rendered ends the round before any request is made.
  if (!history) co_return std::unexpected(common::new_user_error(std::move(history.error())));
  bj::array extra = first_attempt_messages(request.messages, request.tools);
  const bj::value schema = decision_schema(request.tools);
  const std::string system_prompt = protocol_system_prompt(request.instructions, request.tools);
  for (std::size_t index = 0; index < kMaxProtocolAttempts; ++index) {
    if (cancel.is_cancelled()) {
      co_return std::unexpected(
          common::CoreError::cancelled(cancel.reason().value_or(common::async::kStoppedByYouReason)));
    }
    // Each attempt starts from a fresh copy of the request. Its native tools are removed, since
    // the tools are described in the system prompt and the schema instead.
    ProviderTurnRequest attempt = request;
    attempt.tools.clear();
    attempt.messages = *history;
    for (const auto& message : extra) attempt.messages.push_back(message);
    attempt.instructions = system_prompt;
    // Named first: g++ 12 destroys an aggregate temporary in a co_await twice.
    StreamEventSink quiet{emit, false};
    auto reply = co_await run_http_model_turn(attempt, services, std::move(quiet), &schema, cancel);
    // A failed request ends the round at once; further attempts are meant for rejected decisions.
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto decision = validate_local_decision(reply->text, request.tools);
    std::optional<std::string> rejection;
    // Two checks in turn: the reply must parse as a decision, and the parsed decision must then
    // pass the guard against the conversation.
    if (!decision) {
      rejection = std::move(decision.error());
    } else {
      rejection = guard_local_decision(*decision, request.messages, request.tools);
    }
    if (!rejection) {
      // The accepted text is emitted here, after both checks, because the attempts ran with the
      // quiet sink.
      if (!decision->text.empty()) emit(decision_text_event(decision->text));
      co_return std::move(*decision);
    }
    // The last attempt returns its rejection as the error, so no repair event announces a retry
    // that will not come.
    if (index + 1 == kMaxProtocolAttempts) {
      co_return std::unexpected(common::new_user_error(protocol_failure_text(*rejection)));
    }
    // Replaces the extra messages instead of appending, so a third attempt sees the history and
    // the second rejection but not the first.
    extra = rejected_decision_messages(reply->text, *rejection);
    emit(repair_event(*rejection));
  }
  throw common::InternalFailure("internal error: entered unreachable code: bounded protocol loop returns on its final attempt");
}

}  // namespace

common::async::Task<common::Result<ProviderTurnResult>> run_http_provider_turn(
    ProviderTurnRequest request, const ProviderRuntimeServices& services, StreamEventCallback emit,
    common::async::CancellationToken cancel) {
  const RoundPath path = choose_round_path(request);
  if (path == RoundPath::Plain) {
    StreamEventSink streaming{emit, true};
    co_return co_await run_http_model_turn(request, services, std::move(streaming), nullptr, cancel);
  }
  if (path == RoundPath::Native) {
    StreamEventSink streaming{emit, true};
    auto native = co_await run_http_model_turn(request, services, std::move(streaming), nullptr, cancel);
    if (!native) {
      // A cancelled round or an unrelated error goes back unchanged; falling back is for errors
      // that name missing tool support.
      if (cancel.is_cancelled() || !names_missing_tool_support(common::fmt_core_error(native.error()))) {
        co_return native;
      }
    } else if (!native->tool_calls.empty() || !prints_tool_call(native->text, request.tools)) {
      co_return native;
    }
    // Sent before the protocol starts over, since the native attempt may already have streamed
    // text.
    emit(recovery_event());
  }
  co_return co_await run_protocol_loop(request, services, emit, cancel);
}

}  // namespace brackmoor::providers
