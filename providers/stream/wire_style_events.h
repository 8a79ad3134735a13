// The part of event parsing that differs by wire style; parse_stream_event
// runs the shared steps first, then one of these.
#pragma once

#include "providers/api/model_api_error.h"
#include "providers/stream/stream_accumulator.h"

#include <boost/json/fwd.hpp>

#include <expected>
#include <string_view>

namespace brackmoor::providers {

struct StreamEventSink;

/// OpenAI Responses events, by their "type".
std::expected<void, ModelApiError> parse_responses_event(StreamAccumulator& accumulator,
                                                         const boost::json::value& event, std::string_view type,
                                                         const StreamEventSink& sink);
/// OpenAI Chat Completions chunks.
std::expected<void, ModelApiError> parse_chat_event(StreamAccumulator& accumulator, const boost::json::value& event,
                                                    const StreamEventSink& sink);
/// Anthropic Messages events, by their "type".
std::expected<void, ModelApiError> parse_anthropic_event(StreamAccumulator& accumulator,
                                                         const boost::json::value& event, std::string_view type,
                                                         const StreamEventSink& sink);
/// Ollama chat lines.
std::expected<void, ModelApiError> parse_ollama_event(StreamAccumulator& accumulator, const boost::json::value& event,
                                                      const StreamEventSink& sink);

}  // namespace brackmoor::providers
