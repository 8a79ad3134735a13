// The request bodies of the chat wire style ("/chat/completions") and the
// ollama wire style ("/api/chat"): one "messages" list of role and content
// objects, with ollama's own ways of carrying images, tool calls, tool
// names, reasoning text and run-time options.
#pragma once

#include "providers/api/model_api_error.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <string_view>

namespace brackmoor::providers {

struct ProviderEndpoint;
struct RequestModelSettings;
struct WireBodyInput;

/// Refusal of an ollama history whose stored tool call carries arguments
/// that are not one JSON value.
inline constexpr std::string_view kToolArgumentsNotJsonText =
    "A previous tool call has arguments that are not valid JSON.";

/// The body of the endpoint's style (chat or ollama): "model", "messages"
/// (the system message first), "stream", "tools" when offered, then for chat
/// "stream_options" and the reasoning effort, for ollama "options" with
/// "num_ctx" (local servers only) and "think". Only ollama fails, on stored
/// tool-call arguments that do not parse.
std::expected<boost::json::value, ModelApiError> build_chat_body(const WireBodyInput& input);

/// The working window asked of a local Ollama server ("num_ctx"): the
/// model's first stated context size, capped by the provider's own runtime
/// context when that is set by hand; 32768 when nothing is known.
std::uint64_t ollama_context_size(const ProviderEndpoint& endpoint, const RequestModelSettings& settings);

}  // namespace brackmoor::providers
