/*
 * Applies one decoded stream event to the accumulator, with one entry function for each of four
 * wire styles. Text and reasoning go to the sink through emit_stream_text, while tool calls,
 * usage, the response id and the stop reason are gathered in the accumulator. Events have to
 * arrive in stream order, because later pieces are appended to calls and blocks that earlier
 * events opened. A returned error tells the caller that the event failed or that the model stopped
 * at its output limit. Event types that a style does not handle are accepted without effect.
 */
#include "providers/stream/wire_style_events.h"

#include "providers/api/stream_context.h"

#include "providers/api/json_fields.h"
#include "providers/stream/json_path.h"
#include "providers/stream/stream_parser.h"

#include "common/json/json.h"
#include "common/text/ids.h"
#include "common/text/text.h"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <string>
#include <utility>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;

constexpr std::string_view kResponseIncompleteText = "Response incomplete: {}.";
constexpr std::string_view kIncompleteDefaultReason = "output limit";
constexpr std::string_view kOutputItemWithoutContentText = "{}: output item without content.";
constexpr std::string_view kChatOutputLimitText = "The model reached its output limit. Try a smaller request.";
constexpr std::string_view kClaudeOutputLimitText = "Claude reached the output limit. Start a smaller request.";
constexpr std::string_view kBlockWithoutContentText = "{}: content block without content.";
constexpr std::string_view kUnknownBlockDeltaText = "{}: delta for an unknown content block.";
constexpr std::string_view kChatIndexKeyPrefix = "index:";
constexpr std::string_view kChatMissingIndexKey = "index:none";
/// Provider texts quoted in an error are cut to this many characters.
constexpr std::size_t kIncompleteReasonCharacters = 2000;

// The format is chosen at run time, so it needs fmt::runtime; its one placeholder takes the
// accumulator's label.
ModelApiError labelled_malformed(const StreamAccumulator& accumulator, std::string_view format) {
  return new_stream_error(ProviderErrorKind::MalformedJson, fmt::format(fmt::runtime(format), accumulator.label));
}

// A missing value and one that is not a string both read as empty. The view points into the JSON
// value, so it must not outlive the event.
std::string_view text_or_empty(const bj::value* value) {
  const bj::string* text = json_string_at(value);
  return text != nullptr ? std::string_view(*text) : std::string_view{};
}

// --- responses ---------------------------------------------------------------

std::expected<void, ModelApiError> responses_output_item(StreamAccumulator& accumulator, const bj::value& event) {
  // Each finished item is kept whole in output_items, in order of arrival. Items of type
  // function_call are also stored as tool calls, with call_id serving both as the key and as the
  // call's id.
  const bj::value* item = json_at(event, "item");
  if (item == nullptr || !item->is_object()) {
    return std::unexpected(labelled_malformed(accumulator, kOutputItemWithoutContentText));
  }
  const std::uint64_t item_limit = accumulator.limits.output_item_count;
  // Checked before the item is stored, so a limit of 3 accepts three items and the fourth gives
  // the error.
  if (accumulator.output_items.size() >= item_limit) {
    return std::unexpected(limit_exceeded_error(accumulator.label, kOutputItemCountSubject, item_limit));
  }
  accumulator.output_items.push_back(*item);
  if (text_or_empty(json_at(*item, "type")) != "function_call") return {};
  std::string call_id = json_str_field(*item, "call_id");
  ToolCall call{call_id, json_str_field(*item, "name"), json_str_field(*item, "arguments")};
  return upsert_tool_call(accumulator, call_id, std::move(call));
}

// --- chat ----------------------------------------------------------------------

std::string chat_tool_key(const bj::value& element) {
  // Pieces of one call share an index, so the key is built from it: index 0 gives "index:0".
  // Pieces with no index, or a null one, all share "index:none" and therefore join into one call.
  // The index is written as JSON, so a string "0" keeps its quotes and differs from the number 0.
  const bj::value* index = json_at(element, "index");
  if (index == nullptr || index->is_null()) return std::string(kChatMissingIndexKey);
  std::string key(kChatIndexKeyPrefix);
  common::json::write(key, *index);
  return key;
}

// Adds one fragment of a call to what came before under the same key. Missing fields read as empty
// and append nothing, so arguments sent as {"a" and then :1} end up as {"a":1}.
std::expected<void, ModelApiError> chat_tool_call_piece(StreamAccumulator& accumulator, const bj::value& element) {
  const std::string key = chat_tool_key(element);
  const std::string_view id = text_or_empty(json_at(element, "id"));
  const std::string_view name = text_or_empty(json_at(element, "function", "name"));
  const std::string_view arguments = text_or_empty(json_at(element, "function", "arguments"));
  // The first piece opens an empty call, so that first and later pieces are appended the same way.
  // The lookup is repeated afterwards to reach the stored call.
  if (find_tool_call(accumulator, key) == nullptr) {
    if (auto stored = upsert_tool_call(accumulator, key, ToolCall{}); !stored) return stored;
  }
  ToolCall& call = *find_tool_call(accumulator, key);
  call.id.append(id);
  call.name.append(name);
  call.arguments.append(arguments);
  // The id and name bytes are counted too, so a stream cannot grow those fields without being
  // measured.
  return count_tool_argument_bytes(accumulator, id.size() + name.size() + arguments.size(), call.arguments.size());
}

// --- anthropic -------------------------------------------------------------------

std::expected<void, ModelApiError> anthropic_block_start(StreamAccumulator& accumulator, const bj::value& event) {
  // Opens a block under its index. This has to come before the block's deltas, which are refused
  // for an index that is not in content_blocks.
  const auto index = read_block_index(accumulator, event);
  if (!index) return std::unexpected(index.error());
  const bj::value* block = json_at(event, "content_block");
  if (block == nullptr || !block->is_object()) {
    return std::unexpected(labelled_malformed(accumulator, kBlockWithoutContentText));
  }
  // A tool_use block also opens a tool call with its id and name. The arguments start empty
  // because they are built from the input_json_delta pieces that follow.
  if (text_or_empty(json_at(*block, "type")) == "tool_use") {
    ToolCall call{json_str_field(*block, "id"), json_str_field(*block, "name"), {}};
    if (auto stored = upsert_tool_call(accumulator, block_tool_key(*index), std::move(call)); !stored) return stored;
  }
  // Reached only after the tool call was stored, so a refused call leaves no new block behind. A
  // second start with the same index replaces the earlier block.
  accumulator.content_blocks[*index] = *block;
  return {};
}

std::expected<void, ModelApiError> anthropic_input_piece(StreamAccumulator& accumulator, std::uint64_t index,
                                                         const bj::value* delta) {
  // Appends to the block's tool call if it has one; otherwise the piece is held in
  // pending_block_arguments under the same index. Both paths report the length reached, so the
  // limit applies to either.
  const std::string_view piece = text_or_empty(json_step(delta, "partial_json"));
  std::size_t grown = 0;
  if (ToolCall* call = find_tool_call(accumulator, block_tool_key(index))) {
    call->arguments.append(piece);
    grown = call->arguments.size();
  } else {
    std::string& pending = accumulator.pending_block_arguments[index];
    pending.append(piece);
    grown = pending.size();
  }
  const std::uint64_t per_call = accumulator.limits.tool_argument_bytes;
  // The piece is already appended when the length is compared. Reaching the limit exactly is
  // accepted, and one byte more is an error.
  if (grown > per_call) return std::unexpected(limit_exceeded_error(accumulator.label, kToolArgumentSubject, per_call));
  // Counts the size of this piece alone; the length of the single call was compared just above.
  return count_tool_argument_bytes(accumulator, piece.size(), 0);
}

std::expected<void, ModelApiError> anthropic_block_delta(StreamAccumulator& accumulator, const bj::value& event,
                                                         const StreamEventSink& sink) {
  // Routes a delta by its type once its block is known to be open. Text and thinking go to the
  // sink and into the stored block, a signature goes into the block only, and tool input goes to
  // the call. A delta of another type changes nothing.
  const auto index = read_block_index(accumulator, event);
  if (!index) return std::unexpected(index.error());
  if (!accumulator.content_blocks.contains(*index)) {
    return std::unexpected(labelled_malformed(accumulator, kUnknownBlockDeltaText));
  }
  const bj::value* delta = json_at(event, "delta");
  const std::string_view delta_type = text_or_empty(json_step(delta, "type"));
  if (delta_type == "text_delta") {
    const bj::value* text = json_step(delta, "text");
    // Sent before it is added to the block, so text that emit_stream_text refuses is not stored
    // there.
    if (auto sent = emit_stream_text(accumulator, text, false, sink); !sent) return sent;
    append_block_field(accumulator, *index, "text", text);
  } else if (delta_type == "thinking_delta") {
    const bj::value* thinking = json_step(delta, "thinking");
    if (auto sent = emit_stream_text(accumulator, thinking, true, sink); !sent) return sent;
    append_block_field(accumulator, *index, "thinking", thinking);
  } else if (delta_type == "signature_delta") {
    const bj::value* signature = json_step(delta, "signature");
    // A signature does not pass through emit_stream_text, so its bytes are counted here, together
    // with the tool argument bytes.
    if (auto counted = count_tool_argument_bytes(accumulator, text_or_empty(signature).size(), 0); !counted) {
      return counted;
    }
    append_block_field(accumulator, *index, "signature", signature);
  } else if (delta_type == "input_json_delta") {
    return anthropic_input_piece(accumulator, *index, delta);
  }
  return {};
}

}  // namespace

std::expected<void, ModelApiError> parse_responses_event(StreamAccumulator& accumulator, const bj::value& event,
                                                         std::string_view type, const StreamEventSink& sink) {
  // Marks the stream complete and takes the usage from the nested response. A usage that is null
  // or otherwise falsy is skipped, so it does not reach set_usage.
  if (type == "response.completed") {
    accumulator.completed = true;
    accumulator.stop_reason = "completed";
    if (const bj::value* usage = json_at(event, "response", "usage"); usage != nullptr && json_truthy(*usage)) {
      set_usage(accumulator, *usage);
    }
    return {};
  }
  // Ends with an output limit error and leaves completed as it was. Without a reason the text
  // reads "Response incomplete: output limit."
  if (type == "response.incomplete") {
    accumulator.stop_reason = "incomplete";
    std::string_view reason = text_or_empty(json_at(event, "response", "incomplete_details", "reason"));
    if (reason.empty()) reason = kIncompleteDefaultReason;
    // The secret is removed before the text is cut. The other way round, the cut could fall inside
    // the secret and leave a part that no longer matches it.
    const std::string redacted = redact_secret(accumulator.secret, reason);
    return std::unexpected(new_stream_error(
        ProviderErrorKind::OutputLimit,
        fmt::format(kResponseIncompleteText, common::text::truncate_scalars(redacted, kIncompleteReasonCharacters))));
  }
  if (type == "response.output_item.done") return responses_output_item(accumulator, event);
  if (type == "response.output_text.delta") return emit_stream_text(accumulator, json_at(event, "delta"), false, sink);
  if (type == "response.reasoning_summary_text.delta") {
    return emit_stream_text(accumulator, json_at(event, "delta"), true, sink);
  }
  return {};
}

std::expected<void, ModelApiError> parse_chat_event(StreamAccumulator& accumulator, const bj::value& event,
                                                    const StreamEventSink& sink) {
  // The first string id is kept, and ids in later events are ignored.
  if (!accumulator.response_id) {
    if (const bj::string* id = json_string_at(json_at(event, "id")); id != nullptr) {
      accumulator.response_id = std::string(*id);
    }
  }
  // Only the first choice is read. An event without choices skips this block and can still deliver
  // its usage below.
  if (const bj::value* choice = json_at(event, "choices", 0); choice != nullptr) {
    const bj::value* delta = json_at(*choice, "delta");
    if (auto sent = emit_stream_text(accumulator, json_step(delta, "content"), false, sink); !sent) return sent;
    const bj::value* reasoning = json_step(delta, "reasoning_content");
    // Reasoning may come under either of two names. An empty reasoning_content counts as absent,
    // so the text under reasoning is used then.
    if (reasoning == nullptr || !json_truthy(*reasoning)) reasoning = json_step(delta, "reasoning");
    if (auto sent = emit_stream_text(accumulator, reasoning, true, sink); !sent) return sent;

    if (const bj::value* calls = json_step(delta, "tool_calls"); calls != nullptr && calls->is_array()) {
      for (const bj::value& element : calls->get_array()) {
        if (auto added = chat_tool_call_piece(accumulator, element); !added) return added;
      }
    }
    // Read after the text and tool calls, so content sent in the same event as the finish reason
    // is still delivered.
    if (const bj::value* finish = json_at(*choice, "finish_reason"); finish != nullptr && json_truthy(*finish)) {
      accumulator.completed = true;
      // A finish reason that is not a string is kept as its JSON text, so the number 7 becomes
      // "7".
      accumulator.stop_reason = finish->is_string() ? std::string(finish->get_string()) : common::json::to_string(*finish);
      // The stop reason is stored before the error is returned, so the accumulator still shows why
      // the stream ended.
      if (*accumulator.stop_reason == "length") {
        return std::unexpected(new_stream_error(ProviderErrorKind::OutputLimit, std::string(kChatOutputLimitText)));
      }
    }
  }
  if (const bj::value* usage = json_at(event, "usage"); usage != nullptr && json_truthy(*usage)) {
    set_usage(accumulator, *usage);
  }
  return {};
}

std::expected<void, ModelApiError> parse_anthropic_event(StreamAccumulator& accumulator, const bj::value& event,
                                                         std::string_view type, const StreamEventSink& sink) {
  // Carries the response id and the first usage. An id found here replaces one that is already
  // stored.
  if (type == "message_start") {
    if (const bj::value* usage = json_at(event, "message", "usage"); usage != nullptr && json_truthy(*usage)) {
      set_usage(accumulator, *usage);
    }
    if (const bj::string* id = json_string_at(json_at(event, "message", "id")); id != nullptr) {
      accumulator.response_id = std::string(*id);
    }
    return {};
  }
  if (type == "message_delta") {
    // The usage of this event was merged by the shared steps, so its output
    // counts join the input counts of "message_start".
    if (const bj::string* reason = json_string_at(json_at(event, "delta", "stop_reason")); reason != nullptr) {
      accumulator.stop_reason = std::string(*reason);
      if (*reason == "max_tokens") {
        return std::unexpected(new_stream_error(ProviderErrorKind::OutputLimit, std::string(kClaudeOutputLimitText)));
      }
    }
    return {};
  }
  if (type == "message_stop") {
    accumulator.completed = true;
    return {};
  }
  if (type == "content_block_start") return anthropic_block_start(accumulator, event);
  if (type == "content_block_delta") return anthropic_block_delta(accumulator, event, sink);
  // Other event types, such as ping, need no action and are not errors.
  return {};
}

std::expected<void, ModelApiError> parse_ollama_event(StreamAccumulator& accumulator, const bj::value& event,
                                                      const StreamEventSink& sink) {
  // Content is sent before thinking when one event holds both. The fields are read before the done
  // check, so text in the closing event is not lost.
  if (auto sent = emit_stream_text(accumulator, json_at(event, "message", "content"), false, sink); !sent) return sent;
  if (auto sent = emit_stream_text(accumulator, json_at(event, "message", "thinking"), true, sink); !sent) return sent;
  if (const bj::value* calls = json_at(event, "message", "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const bj::value& element : calls->get_array()) {
      // Ollama sends each call whole and without an id: every element is a
      // call of its own.
      ToolCall call;
      call.id = common::text::new_uuid_v4();
      call.name = std::string(text_or_empty(json_at(element, "function", "name")));
      if (const bj::value* arguments = json_at(element, "function", "arguments"); arguments != nullptr) {
        // Arguments arrive as a JSON value and are stored as text, so the object {"a":1} becomes
        // that same compact text. Without arguments the text stays empty.
        call.arguments = common::json::to_string(*arguments);
      }
      // Copied before the call is moved from, because the key and the call are passed together.
      const std::string key = call.id;
      if (auto stored = upsert_tool_call(accumulator, key, std::move(call)); !stored) return stored;
    }
  }
  // The closing event sets the stop reason anew: without a done_reason string, the stop reason is
  // cleared.
  if (const bj::value* done = json_at(event, "done"); done != nullptr && json_truthy(*done)) {
    accumulator.completed = true;
    const bj::string* reason = json_string_at(json_at(event, "done_reason"));
    accumulator.stop_reason = reason != nullptr ? std::optional<std::string>(std::string(*reason)) : std::nullopt;
    // The counts are renamed to the keys used for input and output tokens: prompt_eval_count 26
    // and eval_count 5 become input_tokens 26 and output_tokens 5. A count that is absent is left
    // out and not written as zero.
    bj::object usage;
    if (const bj::value* prompt = json_at(event, "prompt_eval_count")) usage.emplace("input_tokens", *prompt);
    if (const bj::value* eval = json_at(event, "eval_count")) usage.emplace("output_tokens", *eval);
    set_usage(accumulator, std::move(usage));
  }
  return {};
}

}  // namespace brackmoor::providers
