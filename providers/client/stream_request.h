// The checks a streamed model request passes before it is sent.
#pragma once

#include "providers/api/model_api_error.h"
#include "providers/api/provider_endpoint.h"
#include "providers/api/stream_context.h"

#include <boost/json/fwd.hpp>

#include <expected>
#include <string_view>

namespace brackmoor::providers {

inline constexpr const char* kBodyObjectText = "The request body must be a JSON object.";
inline constexpr const char* kBodyModelText = "The request body model does not match the selected model.";
inline constexpr const char* kBodyStreamText = "The request body must request a streamed response.";

/// The endpoint's base address passes normalize_base_url; the body is an
/// object whose "model" is exactly `model_id` and whose "stream" is true.
std::expected<void, ModelApiError> validate_stream_request(const ProviderEndpoint& endpoint, std::string_view model_id,
                                                           const boost::json::value& body);
/// validate_stream_request of a stream context.
std::expected<void, ModelApiError> validate_model_request(const ModelStreamContext& context);

}  // namespace brackmoor::providers
