/*
 * Maps each wire style to its protocol text and request path, and a protocol text back to its
 * style. Parsing compares against protocol_text itself, so both directions share one spelling.
 */
#include "providers/api/wire_style.h"

namespace brackmoor::providers {

namespace {
constexpr const char* kUnsupportedProtocolText = "Unsupported API provider protocol for the HTTP provider module.";
}  // namespace

std::string_view protocol_text(WireStyle style) {
  switch (style) {
    case WireStyle::Responses: return "responses";
    case WireStyle::Chat: return "chat";
    case WireStyle::Anthropic: return "anthropic";
    case WireStyle::Ollama: return "ollama";
  }
  return "chat";
}

std::string_view stream_path(WireStyle style) {
  switch (style) {
    case WireStyle::Responses: return "/responses";
    case WireStyle::Chat: return "/chat/completions";
    case WireStyle::Anthropic: return "/messages";
    case WireStyle::Ollama: return "/api/chat";
  }
  return "/chat/completions";
}

std::expected<WireStyle, ModelApiError> parse_http_protocol(std::string_view protocol) {
  // This list is separate from the switches: a new style must be added here too, or its text is
  // refused as an invalid request.
  for (const WireStyle style : {WireStyle::Responses, WireStyle::Chat, WireStyle::Anthropic, WireStyle::Ollama}) {
    if (protocol == protocol_text(style)) return style;
  }
  return std::unexpected(invalid_request(kUnsupportedProtocolText));
}

}  // namespace brackmoor::providers
