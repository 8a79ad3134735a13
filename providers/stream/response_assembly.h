// What a streamed answer becomes once it has ended: the assistant message,
// its tool calls and usage report, or the failure with everything received
// before it.
#pragma once

#include "providers/api/model_api_error.h"
#include "providers/api/tool_call.h"
#include "providers/stream/stream_accumulator.h"
#include "providers/stream/usage_report.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::providers {

struct ModelStreamContext;

/// A completed request.
struct AssistantTurnResult {
  std::optional<OllamaContextCheck> ollama_context_check;  ///< the working-window check, as the exchange left it
  std::string request_id;                                  ///< the request's own UUID
  std::string text;                                        ///< the visible answer
  std::string thinking;                                    ///< the reasoning text
  /// In order of first appearance.
  std::vector<ToolCall> tool_calls;
  UsageReport usage_report;                ///< the request's usage, reported or estimated
  std::optional<std::string> response_id;  ///< the provider's id of the response
  std::optional<std::string> stop_reason;  ///< the provider's stop or finish reason
  /// The assistant message: "role", "content", "thinking", then "tool_calls"
  /// (Chat Completions shape) when there are calls, then the wire style's
  /// own record ("responseItems" or "anthropicContent").
  boost::json::object message;
  /// The provider's usage as it was last reported.
  std::optional<boost::json::value> usage;
};

/// A failed or cancelled request, with what arrived before the failure.
struct FailedTurnResult {
  std::optional<OllamaContextCheck> ollama_context_check;  ///< the working-window check, as the exchange left it
  /// The error's message with the request's credential redacted.
  std::string error_message;
  /// The error's HTTP status, when it has one.
  std::optional<std::uint16_t> error_detail;
  ProviderErrorKind error_kind = ProviderErrorKind::TransportFailure;  ///< the error's kind code
  std::string request_id;  ///< the request's own UUID
  std::string text;        ///< the visible text received before the failure
  std::string thinking;    ///< the reasoning text received before the failure
  /// Absent when the request failed before it was sent.
  std::optional<UsageReport> usage_report;
  std::optional<std::string> response_id;  ///< the provider's id of the response, if it sent one
  std::uint64_t tool_call_count = 0;       ///< tool calls received before the failure
};

/// Anthropic style: parses each tool input gathered for a content block
/// ("{}" when empty) and sets it as the block's "input"; the first input
/// that is not JSON fails (InvalidToolInput). Other styles: nothing.
std::expected<void, ModelApiError> finish_block_inputs(StreamAccumulator& accumulator);

/// The request's usage report: the provider's usage when it has token
/// counts, else an estimate from the request body and the received output.
UsageReport build_usage_report(const StreamAccumulator& accumulator, const ModelStreamContext& context,
                               Outcome outcome);

/// The completed request's result; takes the accumulator's content.
AssistantTurnResult build_assistant_result(StreamAccumulator&& accumulator, const ModelStreamContext& context,
                                           UsageReport report);

/// The failed request's result; the accumulator stays as it is.
FailedTurnResult build_failure_result(const StreamAccumulator& accumulator, const ModelStreamContext& context,
                                      const ModelApiError& error, std::optional<UsageReport> report);

/// Appends each call as {"id", "type": "function", "function": {"name",
/// "arguments"}} ("{}" for empty arguments).
void tool_call_json(const std::vector<ToolCall>& calls, boost::json::array& out);

}  // namespace brackmoor::providers
