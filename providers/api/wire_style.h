// The four dialects of HTTP model APIs.
#pragma once

#include "providers/api/model_api_error.h"

#include <cstdint>
#include <expected>
#include <string_view>

namespace brackmoor::providers {

/// How a provider's API is spoken; the numbers are part of the system's form.
enum class WireStyle : std::uint8_t {
  Responses = 0,  ///< OpenAI Responses, server-sent events, "/responses"
  Chat = 1,       ///< OpenAI Chat Completions, server-sent events, "/chat/completions"
  Anthropic = 2,  ///< Anthropic Messages, server-sent events, "/messages"
  Ollama = 3,     ///< Ollama chat, newline-delimited JSON, "/api/chat"
};

/// The protocol text a provider names the style with ("responses", "chat",
/// "anthropic", "ollama").
std::string_view protocol_text(WireStyle style);
/// The path a streamed turn request is sent to.
std::string_view stream_path(WireStyle style);
/// Whether the style streams newline-delimited JSON rather than server-sent events.
inline bool streams_ndjson(WireStyle style) { return style == WireStyle::Ollama; }

/// The style of a provider's protocol text, compared exactly; anything else
/// is refused (InvalidRequest).
std::expected<WireStyle, ModelApiError> parse_http_protocol(std::string_view protocol);

}  // namespace brackmoor::providers
