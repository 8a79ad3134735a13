/*
 * Turns an accumulator whose stream has ended into a result. On success, finish_block_inputs has
 * to come before build_assistant_result, which moves the content blocks into the message as they
 * stand. The usage report also has to be built first, because it reads the text, calls and usage
 * that build_assistant_result moves out. A failure goes through build_failure_result instead,
 * which copies from the accumulator and so still works after finish_block_inputs has failed.
 */
#include "providers/stream/response_assembly.h"

#include "providers/api/json_fields.h"
#include "providers/api/stream_context.h"

#include "providers/stream/usage_estimate.h"

#include "common/json/json.h"
#include "common/text/text.h"

#include <fmt/format.h>

#include <utility>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;

constexpr std::string_view kInvalidToolInputText = "{}: tool input was not valid JSON ({}).";
constexpr std::string_view kEmptyToolInput = "{}";

// The text is a view into the accumulator's own strings, so an entry is valid only while the tool
// calls and pending arguments stay unchanged.
struct BlockInput {
  std::uint64_t index = 0;
  std::string_view text;
};

// Sums answer, reasoning, and the name and arguments of each call; call ids are left out. The unit
// is the UTF-16 code unit, so a character outside the basic plane counts as two.
std::uint64_t output_characters(const StreamAccumulator& accumulator) {
  std::uint64_t characters = common::text::count_utf16_units(accumulator.text) +
                             common::text::count_utf16_units(accumulator.thinking);
  for (const KeyedToolCall& entry : accumulator.tool_calls) {
    characters += common::text::count_utf16_units(entry.call.name) +
                  common::text::count_utf16_units(entry.call.arguments);
  }
  return characters;
}

}  // namespace

std::expected<void, ModelApiError> finish_block_inputs(StreamAccumulator& accumulator) {
  if (accumulator.wire_style != WireStyle::Anthropic) return {};
  // Inputs of tool calls first, in call order, then inputs gathered for
  // blocks without a call, by index.
  std::vector<BlockInput> inputs;
  for (const KeyedToolCall& entry : accumulator.tool_calls) {
    // A key that yields no block index is passed over, so that call's arguments are not parsed
    // here.
    if (const auto index = parse_block_id(entry.key)) inputs.push_back({*index, entry.call.arguments});
  }
  for (const auto& [index, text] : accumulator.pending_block_arguments) inputs.push_back({index, text});

  for (const BlockInput& input : inputs) {
    auto parsed = common::json::parse(input.text.empty() ? kEmptyToolInput : input.text);
    if (!parsed) {
      // Stops at the first bad input; blocks handled earlier in the loop keep the "input" they
      // were given.
      return std::unexpected(new_stream_error(
          ProviderErrorKind::InvalidToolInput,
          fmt::format(kInvalidToolInputText, accumulator.label, parsed.error().display())));
    }
    const auto block = accumulator.content_blocks.find(input.index);
    // The lookup follows the parse, so malformed JSON fails the turn even when no block has that
    // index, while valid input without an object block is dropped.
    if (block == accumulator.content_blocks.end() || !block->second.is_object()) continue;
    // Replaces any "input" the block already had. If a call and a pending entry share an index,
    // the pending one wins because it comes later in the list.
    block->second.get_object().insert_or_assign("input", std::move(*parsed));
  }
  return {};
}

UsageReport build_usage_report(const StreamAccumulator& accumulator, const ModelStreamContext& context,
                               Outcome outcome) {
  UsageReport report;
  report.request_id = context.request_id;
  report.provider_id = context.endpoint.id;
  report.provider_name = context.endpoint.name;
  report.protocol = std::string(protocol_text(context.endpoint.wire_style));
  report.model_id = context.model_id;
  // The branch dereferences the optional, so it relies on has_token_counts returning false for a
  // null pointer.
  if (has_token_counts(accumulator.usage ? &*accumulator.usage : nullptr)) {
    report.usage = *accumulator.usage;
    report.estimated = false;
  } else {
    // Also reached when the provider sent usage without token counts; that value is left out of
    // the report but still reaches the result's own usage field.
    UsageEstimate estimate = estimate_usage(context.request_body, output_characters(accumulator));
    report.usage = std::move(estimate.usage);
    report.notes = std::move(estimate.notes);
    report.estimated = true;
  }
  report.outcome = outcome;
  report.response_id = accumulator.response_id;
  return report;
}

AssistantTurnResult build_assistant_result(StreamAccumulator&& accumulator, const ModelStreamContext& context,
                                           UsageReport report) {
  AssistantTurnResult result;
  result.ollama_context_check = accumulator.ollama_context_check;
  result.request_id = context.request_id;
  result.tool_calls.reserve(accumulator.tool_calls.size());
  // Only the calls move on; their keys served to match stream events and are not part of the
  // result.
  for (KeyedToolCall& entry : accumulator.tool_calls) result.tool_calls.push_back(std::move(entry.call));

  bj::object& message = result.message;
  message.reserve(6);
  message.emplace("role", "assistant");
  // Text and thinking are copied into the message here because the originals are moved into the
  // result further down; moving them now would leave those fields empty.
  message.emplace("content", accumulator.text);
  message.emplace("thinking", accumulator.thinking);
  if (!result.tool_calls.empty()) {
    bj::array calls;
    tool_call_json(result.tool_calls, calls);
    message.emplace("tool_calls", std::move(calls));
  }
  if (accumulator.wire_style == WireStyle::Responses) {
    message.emplace("responseItems", std::move(accumulator.output_items));
  } else if (accumulator.wire_style == WireStyle::Anthropic) {
    bj::array blocks;
    blocks.reserve(accumulator.content_blocks.size());
    // The map iterates by ascending index, so blocks that arrived as 2, 0, 1 are written as 0, 1,
    // 2.
    for (auto& [index, block] : accumulator.content_blocks) blocks.push_back(std::move(block));
    message.emplace("anthropicContent", std::move(blocks));
  }

  result.text = std::move(accumulator.text);
  result.thinking = std::move(accumulator.thinking);
  result.usage_report = std::move(report);
  result.response_id = std::move(accumulator.response_id);
  result.stop_reason = std::move(accumulator.stop_reason);
  result.usage = std::move(accumulator.usage);
  // What is left of the answer goes with the accumulator, the secret first.
  accumulator.secret.reset();
  accumulator.tool_calls.clear();
  accumulator.content_blocks.clear();
  accumulator.pending_block_arguments.clear();
  accumulator.output_items.clear();
  return result;
}

FailedTurnResult build_failure_result(const StreamAccumulator& accumulator, const ModelStreamContext& context,
                                      const ModelApiError& error, std::optional<UsageReport> report) {
  FailedTurnResult result;
  result.ollama_context_check = accumulator.ollama_context_check;
  // The credential is taken out before the message leaves the accumulator's scope, so the result
  // needs no access to the secret.
  result.error_message = redact_secret(accumulator.secret, error.message);
  result.error_detail = error.status;
  result.error_kind = error.kind;
  result.request_id = context.request_id;
  result.text = accumulator.text;
  result.thinking = accumulator.thinking;
  result.usage_report = std::move(report);
  result.response_id = accumulator.response_id;
  result.tool_call_count = accumulator.tool_calls.size();
  return result;
}

void tool_call_json(const std::vector<ToolCall>& calls, bj::array& out) {
  out.reserve(out.size() + calls.size());
  for (const ToolCall& call : calls) {
    bj::object function;
    function.reserve(2);
    function.emplace("name", call.name);
    // Arguments stay a JSON string holding the text, not a nested object. The explicit string_view
    // gives both arms of the conditional one type and avoids a temporary string.
    function.emplace("arguments", call.arguments.empty() ? kEmptyToolInput : std::string_view(call.arguments));
    bj::object json;
    json.reserve(3);
    json.emplace("id", call.id);
    json.emplace("type", "function");
    json.emplace("function", std::move(function));
    out.push_back(std::move(json));
  }
}

}  // namespace brackmoor::providers
