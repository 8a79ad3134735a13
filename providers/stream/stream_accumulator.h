// What one streamed answer has brought so far, and the helpers that keep its
// tool calls, its usage and its byte counts within the request's limits.
#pragma once

#include "providers/api/model_api_error.h"
#include "providers/api/stream_limits.h"
#include "providers/api/tool_call.h"
#include "providers/api/wire_style.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::providers {

/// The working window a local Ollama server actually ran a request with.
struct OllamaContextCheck {
  std::optional<std::uint64_t> requested;  ///< the num_ctx the request asked for
  std::optional<std::uint64_t> loaded;     ///< the context length the server reports
  /// The smaller of requested and loaded when both are known; else requested.
  std::optional<std::uint64_t> effective;
  bool verified = false;  ///< loaded is known
  friend bool operator==(const OllamaContextCheck&, const OllamaContextCheck&) = default;
};

/// A streamed tool call and the key that finds it across events.
struct KeyedToolCall {
  std::string key;  ///< chosen by the wire style ("index:0", "block:2", the call id)
  ToolCall call;    ///< the call as received so far
};

/// The state of one streamed answer: created empty before the first event,
/// fed every event, then handed to response assembly.
struct StreamAccumulator {
  /// Written only by the exchange's working-window check; carried into the results.
  std::optional<OllamaContextCheck> ollama_context_check;
  std::string text;      ///< visible answer text received so far
  std::string thinking;  ///< reasoning text received so far
  /// Tool calls in order of first appearance.
  std::vector<KeyedToolCall> tool_calls;
  /// Responses style: every completed output item, in arrival order.
  boost::json::array output_items;
  /// The request's credential; never shown in a provider's text.
  std::optional<std::string> secret;
  std::optional<std::string> response_id;  ///< the provider's id of this response
  std::optional<std::string> stop_reason;  ///< the provider's stop or finish reason
  /// The token usage reported so far.
  std::optional<boost::json::value> usage;
  /// The provider's display name; starts most error texts.
  std::string label;
  StreamLimits limits;  ///< the request's limits
  /// Bytes added to tool calls (and anthropic signatures) so far.
  std::uint64_t tool_argument_bytes = 0;
  /// Anthropic style: each content block as started, with its accumulated fields.
  std::map<std::uint64_t, boost::json::value> content_blocks;
  /// Anthropic style: tool input for a block that has no tool call.
  std::map<std::uint64_t, std::string> pending_block_arguments;
  /// Usage was replaced or merged since the last usage event.
  bool usage_changed = false;
  /// The stream reported a regular end.
  bool completed = false;
  WireStyle wire_style = WireStyle::Chat;  ///< how the events are read
};

/// An empty accumulator; an empty secret counts as none.
StreamAccumulator new_stream_accumulator(std::string label, const StreamLimits& limits, WireStyle wire_style,
                                         std::optional<std::string> secret);

/// The call stored under exactly this key, or null.
ToolCall* find_tool_call(StreamAccumulator& accumulator, std::string_view key);
const ToolCall* find_tool_call(const StreamAccumulator& accumulator, std::string_view key);

/// Counts the call's bytes, then replaces the call stored under the key or
/// appends a new one within the "tool call count" limit. A refused call
/// leaves the list as it was; its bytes stay counted.
std::expected<void, ModelApiError> upsert_tool_call(StreamAccumulator& accumulator, std::string_view key,
                                                    ToolCall call);

/// Replaces the stored usage and marks it changed.
void set_stream_usage(StreamAccumulator& accumulator, boost::json::value usage);
/// The parser's name for set_stream_usage.
inline void set_usage(StreamAccumulator& accumulator, boost::json::value usage) {
  set_stream_usage(accumulator, std::move(usage));
}

/// Adds `added` to the running total (kept even on failure), then fails
/// with the "tool argument" limit when `call_argument_bytes` is above the
/// per-call limit, else with the "total tool argument" limit when the total
/// is above its limit.
std::expected<void, ModelApiError> count_tool_argument_bytes(StreamAccumulator& accumulator,
                                                             std::uint64_t added,
                                                             std::uint64_t call_argument_bytes);
/// Counts one tool-call record: its id, name and arguments together added to
/// the total, its arguments against the per-call limit.
std::expected<void, ModelApiError> account_stream_bytes(StreamAccumulator& accumulator, const ToolCall& call);

/// The key of the tool call an anthropic content block starts ("block:1").
std::string block_tool_key(std::uint64_t index);

}  // namespace brackmoor::providers
