/*
 * Carries one model request from provider settings to a finished turn. The provider is checked and
 * the body built before the credential is revealed, so a bad setup fails without touching the key.
 * The endpoint, key and body then move into a stream context, which the response stream consumes.
 * Its result is either a completed or a failed turn; in both cases the usage goes to the sink
 * before the turn or the error is returned.
 */
#include "providers/http_turn/http_model_turn.h"

#include "providers/api/json_fields.h"
#include "providers/api/request_model_settings.h"
#include "providers/build/request_body.h"
#include "providers/client/cancel_link.h"
#include "providers/http_turn/model_response_stream.h"
#include "providers/stream/model_catalog.h"
#include "providers/stream/usage_report.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;

// Falls back to the standard stop text when the token carries no reason.
common::CoreError cancelled_round_error(const common::async::CancellationToken& cancel) {
  return common::CoreError::cancelled(cancel.reason().value_or(common::async::kStoppedByYouReason));
}

// Gives nothing when the member is absent or is not a positive whole number, so a caller need not
// tell the two apart.
std::optional<std::uint64_t> detail_count(const bj::object& details, std::string_view key) {
  const auto* value = details.if_contains(key);
  return value != nullptr ? positive_whole_number(*value) : std::nullopt;
}

// The window and output counts come from the resolved details, while the id and efforts are taken
// from the requested model itself.
RequestModelSettings hints_of(const bj::object& details, const ModelInfo& model) {
  RequestModelSettings hints;
  hints.context_override = detail_count(details, "contextOverride");
  hints.model_context_window = detail_count(details, "modelContextWindow");
  hints.catalog_context = detail_count(details, "catalogContext");
  hints.context_window = detail_count(details, "contextWindow");
  hints.max_output_tokens = detail_count(details, "maxOutputTokens");
  hints.model_id = model.id;
  hints.efforts = model.efforts;
  // A value of another type is ignored and leaves the field at its default.
  if (const auto* structured = details.if_contains("structuredOutputs"); structured != nullptr && structured->is_bool()) {
    hints.structured_outputs = structured->get_bool();
  }
  return hints;
}

}  // namespace

common::async::Task<common::Result<ProviderTurnResult>> run_http_model_turn(
    const ProviderTurnRequest& request, const ProviderRuntimeServices& services, StreamEventSink sink,
    const boost::json::value* response_format, common::async::CancellationToken cancel) {
  // A round that is already cancelled ends here, ahead of the configuration errors below.
  if (cancel.is_cancelled()) co_return std::unexpected(cancelled_round_error(cancel));
  const Provider& provider = request.provider;
  auto style = parse_http_protocol(provider.protocol);
  if (!style) co_return std::unexpected(common::CoreError::service(style.error().message));
  if (provider.mode != "local" && provider.mode != "cloud") {
    co_return std::unexpected(common::new_user_error(kInvalidConnectionModeText));
  }
  ProviderEndpoint endpoint =
      new_provider_endpoint(provider.id, provider.name, provider.kind, provider.mode == "cloud", *style, provider.url);
  if (const auto* mode = provider.extra.if_contains("runtimeContextMode"); mode != nullptr && mode->is_string()) {
    endpoint.runtime_context_mode = std::string(mode->get_string());
  }
  // A context that is not a positive whole number clears the setting instead of failing the turn.
  if (const auto* context = provider.extra.if_contains("runtimeContext")) {
    endpoint.runtime_context = positive_whole_number(*context);
  }
  const bj::object details = resolve_model_details(services.catalog.get(), provider, request.model);
  const RequestModelSettings hints = hints_of(details, request.model);
  auto body = build_request_body(endpoint, hints, request.messages, request.instructions, request.tools,
                                 request.effort, request.output_limit, response_format);
  if (!body) co_return std::unexpected(common::CoreError::service(body.error().message));

  std::optional<std::string> credential;
  // Without a credential service the request goes on with no key.
  if (services.credentials) {
    auto revealed = co_await services.credentials->reveal_provider_credential(provider);
    if (!revealed) co_return std::unexpected(std::move(revealed.error()));
    credential = std::move(*revealed);
    // An empty key is treated as no key, so later code has one case to handle.
    if (credential && credential->empty()) credential.reset();
  }
  // Revealing the key can suspend for a while, so the token is looked at again before the exchange
  // starts.
  if (cancel.is_cancelled()) co_return std::unexpected(cancelled_round_error(cancel));

  // Kept as a named local so that the link lives until the awaited stream has ended.
  const CancelLink link = link_cancel_token(cancel);
  // Endpoint, credential and body are moved from here and must not be used below this call.
  ModelStreamContext context =
      new_model_stream_context(std::move(endpoint), std::move(credential), request.model.id, std::move(body->body));
  context.cancellation = link.token();
  // The sink is passed as a copy because its emit callback is still needed for the usage record.
  ModelStreamResult result = co_await stream_model_response(std::move(context), sink, services);

  if (auto* completed = std::get_if<AssistantTurnResult>(&result)) {
    emit_usage_record(services.catalog.get(), request, completed->usage_report, sink.emit);
    ProviderTurnResult turn;
    turn.text = std::move(completed->text);
    turn.tool_calls = std::move(completed->tool_calls);
    turn.message = std::move(completed->message);
    co_return turn;
  }
  auto& failed = std::get<FailedTurnResult>(result);
  // The report is absent when the request was refused by validation, and then no usage is
  // recorded.
  if (failed.usage_report) emit_usage_record(services.catalog.get(), request, *failed.usage_report, sink.emit);
  // Cancellation wins over whatever error the stream reported, so a connection broken by the stop
  // does not surface as a service failure.
  if (cancel.is_cancelled() || failed.error_kind == ProviderErrorKind::RequestCancelled) {
    co_return std::unexpected(cancelled_round_error(cancel));
  }
  co_return std::unexpected(common::CoreError::service(std::move(failed.error_message)));
}

}  // namespace brackmoor::providers
