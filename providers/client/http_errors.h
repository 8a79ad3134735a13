// The texts of failed provider requests.
#pragma once

#include "providers/api/model_api_error.h"
#include "providers/api/provider_endpoint.h"

#include "common/http/http_client.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::providers {

/// "{name}: HTTP {status} — {message}" with the message found in the first
/// 1,000 characters of a JSON error body ("error"."message", "error",
/// "message"), the key redacted; "{name}: HTTP {status}" when there is none.
std::string http_error_message(std::string_view name, std::uint16_t status, std::string_view body,
                               std::optional<std::string_view> api_key);

/// "{name}: {context} ({detail})." with the client's innermost cause, the key
/// redacted, cut to 300 characters; TimedOut when the client reported a
/// time-out, else TransportFailure.
ModelApiError transport_error_message(const ProviderEndpoint& endpoint, std::optional<std::string_view> api_key,
                                      const common::http::HttpError& error, std::string_view context);

}  // namespace brackmoor::providers
