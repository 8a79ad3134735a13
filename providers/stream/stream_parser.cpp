#include "providers/stream/stream_parser.h"

#include "providers/api/stream_context.h"

#include "providers/api/json_fields.h"
#include "providers/stream/json_path.h"
#include "providers/stream/wire_style_events.h"

#include "common/text/text.h"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <string>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;

constexpr std::string_view kProviderStreamFailedText = "Provider stream failed.";
constexpr std::string_view kInvalidBlockIndexText = "{}: invalid content block index.";
/// Provider messages are cut to this many characters.
constexpr std::size_t kProviderMessageCharacters = 2000;

// The provider's own message for an error event, redacted and cut, else the
// fixed text. For "response.failed" without an "error" member only the
// response's error message qualifies; the candidates below give exactly that,
// since a member that is not truthy has no message of its own.
ModelApiError provider_stream_error(const StreamAccumulator& accumulator, const bj::value& event,
                                    std::string_view type) {
  const bj::value* error = json_at(event, "error");
  const bj::string* candidates[] = {
      json_string_at(json_step(error, "message")),
      json_string_at(error),
      json_string_at(json_at(event, "response", "error", "message")),
      type == "error" ? json_string_at(json_at(event, "message")) : nullptr,
  };
  std::string_view message = kProviderStreamFailedText;
  for (const bj::string* candidate : candidates) {
    if (candidate != nullptr && !candidate->empty()) {
      message = *candidate;
      break;
    }
  }
  const std::string redacted = redact_secret(accumulator.secret, message);
  return new_stream_error(ProviderErrorKind::ProviderError,
                          std::string(common::text::truncate_scalars(redacted, kProviderMessageCharacters)));
}

bj::value usage_event_json(const bj::value& usage) {
  bj::object event;
  event.reserve(2);
  event.emplace("type", "usage");
  event.emplace("usage", usage);
  return event;
}

}  // namespace

bj::value stream_event_json(const StreamEvent& event) {
  switch (event.kind) {
    case StreamEvent::Kind::Delta:
    case StreamEvent::Kind::Thinking: {
      bj::object json;
      json.reserve(2);
      json.emplace("type", event.kind == StreamEvent::Kind::Delta ? "delta" : "thinking");
      json.emplace("delta", event.piece);
      return json;
    }
    case StreamEvent::Kind::Usage: break;
  }
  return usage_event_json(event.usage != nullptr ? *event.usage : bj::value());
}

void send_stream_event(const StreamEventSink& sink, const StreamEvent& event) {
  if (sink.emit) sink.emit(stream_event_json(event));
}

std::expected<void, ModelApiError> parse_stream_event(StreamAccumulator& accumulator, const bj::value& event,
                                                      const StreamEventSink& sink) {
  if (!event.is_object()) return {};
  const bj::string* type_text = json_string_at(json_at(event, "type"));
  const std::string_view type = type_text != nullptr ? std::string_view(*type_text) : std::string_view{};

  const bj::value* response = json_at(event, "response");
  if (const bj::value* usage = json_step(response, "usage"); usage != nullptr && json_truthy(*usage)) {
    set_usage(accumulator, *usage);
  }
  if (const bj::value* usage = json_at(event, "usage"); usage != nullptr && usage->is_object()) {
    merge_usage(accumulator, usage->get_object());
  }
  if (const bj::string* id = json_string_at(json_step(response, "id")); id != nullptr) {
    accumulator.response_id = std::string(*id);
  }
  const bj::value* error = json_at(event, "error");
  if ((error != nullptr && json_truthy(*error)) || type == "error" || type == "response.failed") {
    return std::unexpected(provider_stream_error(accumulator, event, type));
  }

  switch (accumulator.wire_style) {
    case WireStyle::Responses: return parse_responses_event(accumulator, event, type, sink);
    case WireStyle::Chat: return parse_chat_event(accumulator, event, sink);
    case WireStyle::Anthropic: return parse_anthropic_event(accumulator, event, type, sink);
    case WireStyle::Ollama: return parse_ollama_event(accumulator, event, sink);
  }
  return {};
}

std::expected<void, ModelApiError> emit_stream_text(StreamAccumulator& accumulator, const bj::value* piece,
                                                    bool thinking, const StreamEventSink& sink) {
  const bj::string* text = json_string_at(piece);
  if (text == nullptr || text->empty()) return {};
  const std::uint64_t output_bytes = accumulator.limits.output_bytes;
  if (accumulator.text.size() + accumulator.thinking.size() + text->size() > output_bytes) {
    return std::unexpected(limit_exceeded_error(accumulator.label, kOutputBytesSubject, output_bytes));
  }
  if (thinking) {
    accumulator.thinking.append(text->data(), text->size());
    send_stream_event(sink, StreamEvent{StreamEvent::Kind::Thinking, *text, nullptr});
  } else {
    accumulator.text.append(text->data(), text->size());
    if (sink.forward_text) send_stream_event(sink, StreamEvent{StreamEvent::Kind::Delta, *text, nullptr});
  }
  return {};
}

std::expected<std::uint64_t, ModelApiError> read_block_index(const StreamAccumulator& accumulator,
                                                             const bj::value& event) {
  const bj::value* index = json_at(event, "index");
  std::optional<std::uint64_t> read;
  if (index != nullptr && index->is_uint64()) read = index->get_uint64();
  if (index != nullptr && index->is_int64() && index->get_int64() >= 0) {
    read = static_cast<std::uint64_t>(index->get_int64());
  }
  if (!read || *read >= accumulator.limits.output_item_count) {
    return std::unexpected(
        new_stream_error(ProviderErrorKind::MalformedJson, fmt::format(kInvalidBlockIndexText, accumulator.label)));
  }
  return *read;
}

void merge_usage(StreamAccumulator& accumulator, const bj::object& usage) {
  if (!accumulator.usage || !accumulator.usage->is_object()) accumulator.usage = bj::object();
  bj::object& stored = accumulator.usage->get_object();
  for (const auto& member : usage) stored[member.key()] = member.value();
  accumulator.usage_changed = true;
}

void append_block_field(StreamAccumulator& accumulator, std::uint64_t index, std::string_view field,
                        const bj::value* piece) {
  const bj::string* text = json_string_at(piece);
  if (text == nullptr) return;
  const auto block = accumulator.content_blocks.find(index);
  if (block == accumulator.content_blocks.end() || !block->second.is_object()) return;
  bj::object& object = block->second.get_object();
  if (bj::value* current = object.if_contains(field); current != nullptr && current->is_string()) {
    current->get_string().append(*text);
  } else {
    object[field] = *text;
  }
}

std::expected<void, ModelApiError> parse_stream_events(StreamAccumulator& accumulator,
                                                       std::vector<StreamItem>& events,
                                                       const StreamEventSink& sink) {
  std::expected<void, ModelApiError> result;
  for (const StreamItem& item : events) {
    if (!item) continue;
    result = parse_stream_event(accumulator, *item, sink);
    emit_usage_if_changed(accumulator, sink);
    if (!result) break;
  }
  events.clear();
  return result;
}

void emit_usage_if_changed(StreamAccumulator& accumulator, const StreamEventSink& sink) {
  if (!accumulator.usage_changed) return;
  accumulator.usage_changed = false;
  if (accumulator.usage) send_stream_event(sink, StreamEvent{StreamEvent::Kind::Usage, {}, &*accumulator.usage});
}

}  // namespace brackmoor::providers
