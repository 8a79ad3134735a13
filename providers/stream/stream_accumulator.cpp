/*
 * Maintains the tool calls, usage and byte totals of one streamed answer. A complete call enters
 * through upsert_tool_call, which counts its bytes by way of account_stream_bytes and
 * count_tool_argument_bytes before it touches the list, so a call over a byte limit is not stored.
 * Both counting functions add to the same running total, which never goes down.
 */
#include "providers/stream/stream_accumulator.h"

#include "common/text/text.h"

#include <utility>

namespace brackmoor::providers {

namespace {
constexpr std::string_view kBlockKeyPrefix = "block:";
}  // namespace

StreamAccumulator new_stream_accumulator(std::string label, const StreamLimits& limits, WireStyle wire_style,
                                         std::optional<std::string> secret) {
  StreamAccumulator accumulator;
  accumulator.label = std::move(label);
  accumulator.limits = limits;
  accumulator.wire_style = wire_style;
  // An empty secret is stored as absent, so later code sees one form of "no credential".
  if (secret && !secret->empty()) accumulator.secret = std::move(secret);
  return accumulator;
}

// The pointer refers into the vector, so appending another call can invalidate it; use it before
// the next upsert.
ToolCall* find_tool_call(StreamAccumulator& accumulator, std::string_view key) {
  for (auto& entry : accumulator.tool_calls) {
    if (entry.key == key) return &entry.call;
  }
  return nullptr;
}

const ToolCall* find_tool_call(const StreamAccumulator& accumulator, std::string_view key) {
  for (const auto& entry : accumulator.tool_calls) {
    if (entry.key == key) return &entry.call;
  }
  return nullptr;
}

std::expected<void, ModelApiError> upsert_tool_call(StreamAccumulator& accumulator, std::string_view key,
                                                    ToolCall call) {
  // Each upsert counts the whole call again, even when it replaces one: storing a 50-byte call
  // twice under one key adds 100 to the total.
  if (auto counted = account_stream_bytes(accumulator, call); !counted) return counted;
  if (ToolCall* stored = find_tool_call(accumulator, key)) {
    *stored = std::move(call);
    return {};
  }
  // Checked only for a new key, so replacing a call still works when the list is full. With a
  // limit of 2, the third distinct key is refused.
  if (accumulator.tool_calls.size() >= accumulator.limits.tool_call_count) {
    return std::unexpected(
        limit_exceeded_error(accumulator.label, kToolCallCountSubject, accumulator.limits.tool_call_count));
  }
  accumulator.tool_calls.push_back(KeyedToolCall{std::string(key), std::move(call)});
  return {};
}

void set_stream_usage(StreamAccumulator& accumulator, boost::json::value usage) {
  accumulator.usage = std::move(usage);
  accumulator.usage_changed = true;
}

std::expected<void, ModelApiError> count_tool_argument_bytes(StreamAccumulator& accumulator,
                                                             std::uint64_t added,
                                                             std::uint64_t call_argument_bytes) {
  accumulator.tool_argument_bytes += added;
  const StreamLimits& limits = accumulator.limits;
  // Tested before the total, so this error is the one reported when both limits are passed.
  // Reaching a limit exactly is allowed.
  if (call_argument_bytes > limits.tool_argument_bytes) {
    return std::unexpected(limit_exceeded_error(accumulator.label, kToolArgumentSubject, limits.tool_argument_bytes));
  }
  if (accumulator.tool_argument_bytes > limits.total_tool_argument_bytes) {
    return std::unexpected(
        limit_exceeded_error(accumulator.label, kTotalToolArgumentSubject, limits.total_tool_argument_bytes));
  }
  return {};
}

std::expected<void, ModelApiError> account_stream_bytes(StreamAccumulator& accumulator, const ToolCall& call) {
  // With an id of 4 bytes, a name of 6 and arguments of 10, the total grows by 20 while 10 is held
  // against the per-call limit.
  return count_tool_argument_bytes(accumulator, call.id.size() + call.name.size() + call.arguments.size(),
                                   call.arguments.size());
}

std::string block_tool_key(std::uint64_t index) { return std::string(kBlockKeyPrefix) + std::to_string(index); }

}  // namespace brackmoor::providers
