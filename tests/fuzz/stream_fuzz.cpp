// Fuzz target: one streamed answer as the exchange handles it. The first
// byte picks the wire style (low two bits) and how the body is cut into
// chunks (the rest); the remaining bytes are the body. It is framed and
// parsed chunk by chunk within small limits, then assembled into the
// assistant result or the failure result and its usage record. Memory must
// stay within the limits and no error text may show the credential. Inputs
// longer than the fuzzer makes are replayed patterns of hostile streams:
// they run within the limits every request has, so their frames reach the
// parser whole.
#include "providers/api/stream_context.h"
#include "providers/stream/response_assembly.h"
#include "providers/stream/stream_framer.h"
#include "providers/stream/stream_parser.h"
#include "providers/stream/usage_report.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using namespace brackmoor::providers;

constexpr std::string_view kFuzzSecret = "sk-fuzz-secret";
// The longest input the fuzzer makes (scripts/fuzz's -max_len).
constexpr std::size_t kFuzzedInputMax = 65'536;

StreamLimits fuzz_limits() {
  StreamLimits limits;
  limits.stream_frame_bytes = 512;
  limits.response_bytes = 32'768;
  limits.output_bytes = 1'024;
  limits.tool_argument_bytes = 128;
  limits.total_tool_argument_bytes = 1'024;
  limits.tool_call_count = 8;
  limits.output_item_count = 16;
  return limits;
}

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// The chunk sizes of one split pattern: 0 feeds the body whole, 1 byte by
// byte, others cycle through sizes drawn from the pattern.
std::size_t chunk_size(unsigned pattern, std::size_t index, std::size_t rest) {
  if (pattern == 0) return rest;
  if (pattern == 1) return 1;
  return 1 + (pattern * 7 + index * (pattern | 1) * 13) % 97;
}

void check_bounds(const StreamAccumulator& accumulator, const StreamFramer& framer, const StreamLimits& limits) {
  check(framer.line_buffer.size() <= limits.stream_frame_bytes);
  check(framer.event_data.size() <= limits.stream_frame_bytes);
  check(accumulator.text.size() + accumulator.thinking.size() <= limits.output_bytes);
  check(accumulator.tool_calls.size() <= limits.tool_call_count);
  check(accumulator.output_items.size() <= limits.output_item_count);
  check(accumulator.content_blocks.empty() || accumulator.content_blocks.rbegin()->first < limits.output_item_count);
  // A piece is added before its bytes are checked, so one frame's text may
  // stand beyond a limit when the check fails; decoded, a frame's text is at
  // most three times its bytes (each ill-formed byte becomes U+FFFD).
  const std::size_t piece_bound = 3 * limits.stream_frame_bytes;
  std::size_t call_bytes = 0;
  for (const KeyedToolCall& entry : accumulator.tool_calls) {
    check(entry.call.arguments.size() <= limits.tool_argument_bytes + piece_bound);
    call_bytes += entry.call.id.size() + entry.call.name.size() + entry.call.arguments.size();
  }
  for (const auto& [index, text] : accumulator.pending_block_arguments) {
    check(text.size() <= limits.tool_argument_bytes + piece_bound);
    call_bytes += text.size();
  }
  check(call_bytes <= limits.total_tool_argument_bytes + piece_bound);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto style = static_cast<WireStyle>(data[0] & 3);
  const unsigned pattern = data[0] >> 2;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const StreamLimits limits = size > kFuzzedInputMax ? StreamLimits{} : fuzz_limits();

  ModelStreamContext context = new_model_stream_context(
      new_provider_endpoint("fuzz", "Fuzz", "vllm", false, style, "http://127.0.0.1:1/v1"), std::string(kFuzzSecret),
      "m", boost::json::object{{"model", "m"}, {"stream", true}, {"images", {"data:image/png;base64,AAAA"}}});
  context.limits = limits;
  StreamAccumulator accumulator = new_stream_accumulator("Fuzz", limits, style, std::string(kFuzzSecret));
  std::size_t sent = 0;
  const StreamEventSink sink{[&sent](boost::json::value) { ++sent; }, pattern % 2 == 0};
  StreamFramer framer = new_stream_framer(streams_ndjson(style), limits.stream_frame_bytes);
  std::vector<StreamItem> items;

  std::optional<ModelApiError> error;
  std::size_t received = 0;
  std::size_t index = 0;
  for (std::size_t at = 0; at < body.size() && !error && !framer.finished; ++index) {
    const std::size_t n = std::min(chunk_size(pattern, index, body.size() - at), body.size() - at);
    received += n;
    if (received > limits.response_bytes) {
      error = limit_exceeded_error("Fuzz", kResponseBytesSubject, limits.response_bytes);
      break;
    }
    const auto fed = feed_stream_bytes(framer, body.substr(at, n), items);
    at += n;
    if (auto parsed = parse_stream_events(accumulator, items, sink); !parsed) {
      error = parsed.error();
    } else if (!fed) {
      error = stream_frame_error("Fuzz", fed.error());
    }
    check_bounds(accumulator, framer, limits);
  }
  if (!error && !framer.finished) {
    if (const auto finished = finish_stream_frames(framer, items); !finished) {
      error = stream_frame_error("Fuzz", finished.error());
    } else if (auto parsed = parse_stream_events(accumulator, items, sink); !parsed) {
      error = parsed.error();
    }
    check_bounds(accumulator, framer, limits);
  }
  if (!error && !accumulator.completed) {
    error = new_stream_error(ProviderErrorKind::ConnectionEnded, "Provider connection ended before the response completed.");
  }
  if (!error) {
    if (auto finished = finish_block_inputs(accumulator); !finished) error = finished.error();
  }

  ProviderTurnRequest request;
  request.purpose = "chat";
  const StreamEventCallback record = [&sent](boost::json::value) { ++sent; };
  if (error) {
    check(error->message.find(kFuzzSecret) == std::string::npos);
    const FailedTurnResult failed =
        build_failure_result(accumulator, context, *error, build_usage_report(accumulator, context, Outcome::Failed));
    check(failed.error_message.find(kFuzzSecret) == std::string::npos);
    check(failed.text == accumulator.text && failed.thinking == accumulator.thinking);
    emit_usage_record(nullptr, request, *failed.usage_report, record);
  } else {
    UsageReport report = build_usage_report(accumulator, context, Outcome::Completed);
    const std::size_t calls = accumulator.tool_calls.size();
    const AssistantTurnResult result = build_assistant_result(std::move(accumulator), context, std::move(report));
    check(result.tool_calls.size() == calls);
    check(result.message.contains("tool_calls") == (calls > 0));
    emit_usage_record(nullptr, request, result.usage_report, record);
  }
  return 0;
}
