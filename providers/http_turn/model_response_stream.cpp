/*
 * Sends one model request and turns the byte stream into a turn result. Chunks go through a framer
 * into events, and the events into an accumulator that holds the text, calls and usage so far. One
 * deadline and one cancellation token cover sending, reading and the later window check. Once the
 * answer is complete, a local Ollama server is asked which context window it loaded, and a smaller
 * one than requested turns the answer into a failure.
 */
#include "providers/http_turn/model_response_stream.h"

#include "providers/client/http_errors.h"
#include "providers/client/response_reading.h"
#include "providers/client/stream_request.h"
#include "providers/stream/json_path.h"
#include "providers/stream/stream_framer.h"
#include "providers/stream/stream_parser.h"

#include "common/text/text.h"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;

constexpr const char* kConnectionEndedText = "Provider connection ended before the response completed.";
constexpr const char* kWorkingWindowTemplate =
    "Ollama loaded a {}-token working window, but Wrenhollow requested {}. No tool action from this response was "
    "executed. Choose an explicit smaller working limit or free enough memory for the model's full context.";

// The token is checked too, since a stop can surface as an ordinary transport error.
Outcome outcome_of(const ModelApiError& error, const ModelStreamContext& context) {
  if (error.kind == ProviderErrorKind::RequestCancelled || context.cancellation.is_cancelled()) {
    return Outcome::Cancelled;
  }
  return Outcome::Failed;
}

ModelApiError stopped_error(const ModelStreamContext& context, RaceStop stop) {
  return deadline_error(context.endpoint.name, stop == RaceStop::DeadlinePassed);
}

/// A count read with json_u64 that is present and not 0.
std::optional<std::uint64_t> nonzero_count(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  auto count = json_u64(*value);
  // An empty optional does not equal 0, so a value that is no count passes this test and is
  // returned as empty.
  if (count == 0) return std::nullopt;
  return count;
}

/// The context length /api/ps reports for the model: the first listed model
/// whose "name" (else "model") is the model id.
std::optional<std::uint64_t> loaded_context_length(const bj::value& reply, std::string_view model_id) {
  const auto* models = json_at(reply, "models");
  if (models == nullptr || !models->is_array()) return std::nullopt;
  for (const auto& entry : models->get_array()) {
    const auto* name = json_string_at(json_at(entry, "name"));
    const auto* model = json_string_at(json_at(entry, "model"));
    // A match on either field is enough; entries that match on neither are skipped.
    if (!((name != nullptr && *name == model_id) || (model != nullptr && *model == model_id))) continue;
    // The search ends at the first match, even if that entry has no usable length.
    return nonzero_count(json_at(entry, "context_length"));
  }
  return std::nullopt;
}

/// After a completed local Ollama answer: asks the server which working
/// window it loaded. A smaller one than requested fails the request (none of
/// its tool calls may run); a verified one is noted in the usage.
common::async::Task<std::optional<ModelApiError>> check_ollama_window(const ModelStreamContext& context,
                                                                      StreamAccumulator& accumulator,
                                                                      const StreamEventSink& sink,
                                                                      const ProviderRuntimeServices& services,
                                                                      Deadline request_deadline,
                                                                      const std::optional<std::string>& bearer) {
  // Empty when the request set no num_ctx or set it to 0; then there is nothing to compare and no
  // refusal.
  const std::optional<std::uint64_t> requested = nonzero_count(json_at(context.request_body, "options", "num_ctx"));
  // The probe has its own time limit but cannot run past the deadline of the whole request.
  const Deadline probe_deadline = std::min(request_deadline, std::chrono::steady_clock::now() + context.probe_time_limit);
  auto probe = co_await race_request(
      context.cancellation, probe_deadline,
      read_provider_json_response(services.client, context.endpoint, bearer, "/api/ps", std::nullopt,
                                  context.probe_reply_limit, context.error_body_limit));
  std::optional<std::uint64_t> loaded;
  if (const auto* stop = std::get_if<RaceStop>(&probe)) {
    // A probe that runs out of time leaves loaded empty and the answer stands unverified; a
    // cancelled one ends the request.
    if (*stop == RaceStop::Cancelled) co_return request_stopped_error(context.endpoint.name, false);
  } else {
    auto& reply = std::get<1>(probe);
    if (!reply) {
      // Other probe errors are dropped, because failing to learn the window is no reason to
      // discard a complete answer.
      if (reply.error().kind == ProviderErrorKind::RequestCancelled || context.cancellation.is_cancelled()) {
        co_return request_stopped_error(context.endpoint.name, false);
      }
    } else {
      loaded = loaded_context_length(*reply, context.model_id);
    }
  }
  OllamaContextCheck check;
  check.requested = requested;
  check.loaded = loaded;
  // With 32768 requested and 8192 loaded the effective window is 8192, and the request fails
  // below. With 65536 loaded it stays 32768, and with nothing loaded it is the requested value,
  // unverified.
  check.effective = requested && loaded ? std::min(*requested, *loaded) : requested;
  check.verified = loaded.has_value();
  // Stored ahead of the refusal, so the accumulator holds the check on both outcomes.
  accumulator.ollama_context_check = check;
  if (check.verified && requested && *loaded < *requested) {
    co_return new_stream_error(ProviderErrorKind::WorkingWindow,
                               fmt::format(kWorkingWindowTemplate, common::text::group_thousands(*loaded),
                                           common::text::group_thousands(*requested)));
  }
  if (requested && accumulator.usage && accumulator.usage->is_object()) {
    auto& usage = accumulator.usage->get_object();
    // A requested window guarantees an effective one, so the dereference has a value.
    usage["contextWindow"] = *check.effective;
    usage["requestedContextWindow"] = *requested;
    usage["contextVerified"] = check.verified;
    // Marks the added members for emit_usage_if_changed below.
    accumulator.usage_changed = true;
  }
  emit_usage_if_changed(accumulator, sink);
  co_return std::nullopt;
}

}  // namespace

common::async::Task<ModelStreamResult> stream_model_response(ModelStreamContext context, StreamEventSink sink,
                                                             const ProviderRuntimeServices& services) {
  // Fixed once at the start, so time spent sending also counts against reading.
  const Deadline deadline = std::chrono::steady_clock::now() + context.request_time_limit;
  const std::optional<std::string> bearer = local_service_bearer(context.credential, context.endpoint, services.settings);
  StreamAccumulator accumulator =
      new_stream_accumulator(context.endpoint.name, context.limits, context.endpoint.wire_style, bearer);
  std::vector<StreamItem> events;

  // Nothing has been sent yet, so this failure carries no usage report.
  if (auto checked = validate_model_request(context); !checked) {
    co_return build_failure_result(accumulator, context, checked.error(), std::nullopt);
  }

  // Every way out below is one of these two endings.
  const auto fail = [&](const ModelApiError& error) -> ModelStreamResult {
    UsageReport report = build_usage_report(accumulator, context, outcome_of(error, context));
    return build_failure_result(accumulator, context, error, std::move(report));
  };

  if (context.cancellation.is_cancelled()) co_return fail(request_stopped_error(context.endpoint.name, false));

  auto sent = co_await send_within_deadline(context.cancellation, deadline, services.client, context.endpoint, bearer,
                                            std::string(stream_path(context.endpoint.wire_style)),
                                            context.request_body, context.error_body_limit);
  if (const auto* stop = std::get_if<RaceStop>(&sent)) co_return fail(stopped_error(context, *stop));
  auto& response = std::get<1>(sent);
  if (!response) co_return fail(response.error());

  StreamFramer framer =
      new_stream_framer(streams_ndjson(context.endpoint.wire_style), context.limits.stream_frame_bytes);
  std::uint64_t received = 0;
  // A view into bearer, which therefore has to stay in place for the whole loop; it is handed on
  // for building transport errors.
  const std::optional<std::string_view> secret = bearer ? std::optional<std::string_view>(*bearer) : std::nullopt;
  while (true) {
    auto next = co_await next_chunk_within_deadline(context.cancellation, deadline, *response);
    if (const auto* stop = std::get_if<RaceStop>(&next)) co_return fail(stopped_error(context, *stop));
    // Two levels to unwrap: an error means the transport failed, while a success without bytes
    // means the body has ended.
    auto& chunk = std::get<1>(next);
    if (!chunk) {
      co_return fail(transport_error_message(context.endpoint, secret, chunk.error(),
                                             "connection ended before the response completed"));
    }
    if (!*chunk) {
      // The end of the body can complete a last frame that had no terminator, so the framer is
      // flushed before the final parse.
      if (auto finished = finish_stream_frames(framer, events); !finished) {
        co_return fail(malformed_stream_error(context.endpoint.name, finished.error()));
      }
      if (auto parsed = parse_stream_events(accumulator, events, sink); !parsed) co_return fail(parsed.error());
      break;
    }
    received += (*chunk)->size();
    // The total is checked before the chunk is framed; a body of exactly the limit still passes.
    if (received > context.limits.response_bytes) {
      co_return fail(limit_exceeded_error(context.endpoint.name, kResponseBytesSubject, context.limits.response_bytes));
    }
    // A framing error is held back until the events framed before it are parsed, so their content
    // reaches the sink and the accumulator. If parsing fails as well, the parse error is the one
    // reported.
    auto pushed = feed_stream_bytes(framer, **chunk, events);
    if (auto parsed = parse_stream_events(accumulator, events, sink); !parsed) co_return fail(parsed.error());
    if (!pushed) co_return fail(malformed_stream_error(context.endpoint.name, pushed.error()));
    // The framer can recognise the end of the stream itself, without waiting for the server to
    // close the connection.
    if (framer.finished) break;
  }
  // The rest of the body is never read; the connection goes with the response.
  { auto released = std::move(*response); }

  // The end of the body is not proof of a whole answer; the parsed events must have marked it
  // complete.
  if (!accumulator.completed) co_return fail(new_stream_error(ProviderErrorKind::ConnectionEnded, kConnectionEndedText));
  // Cloud endpoints and other wire styles skip the probe.
  if (context.endpoint.wire_style == WireStyle::Ollama && !context.endpoint.cloud) {
    if (auto refused = co_await check_ollama_window(context, accumulator, sink, services, deadline, bearer)) {
      co_return fail(*refused);
    }
  }
  // Comes after the window check, so a refused answer does not get its collected inputs finished.
  if (auto finished = finish_block_inputs(accumulator); !finished) co_return fail(finished.error());
  // Built before the accumulator is moved into the result on the next line.
  UsageReport report = build_usage_report(accumulator, context, Outcome::Completed);
  co_return build_assistant_result(std::move(accumulator), context, std::move(report));
}

}  // namespace brackmoor::providers
