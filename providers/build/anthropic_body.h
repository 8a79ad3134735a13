// The request body of the anthropic wire style ("/messages").
#pragma once

#include "providers/api/model_api_error.h"

#include <boost/json/fwd.hpp>

#include <expected>
#include <string_view>

namespace brackmoor::providers {

struct WireBodyInput;

/// Refusal of a message whose stored content blocks are not a list.
inline constexpr std::string_view kAnthropicContentNotArrayText = "anthropicContent must be an array.";

/// "model", "system", "messages" (consecutive messages of one role merged,
/// each a list of typed content blocks), "max_tokens" 16384, "stream", then
/// "tools", "thinking" and "output_config" as they apply. Fails when a
/// message's "anthropicContent" is truthy but not an array.
std::expected<boost::json::value, ModelApiError> build_anthropic_body(const WireBodyInput& input);

}  // namespace brackmoor::providers
