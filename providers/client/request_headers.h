// The credential and headers of a provider request.
#pragma once

#include "providers/api/model_api_error.h"
#include "providers/api/provider_endpoint.h"

#include "common/http/http_client.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::providers {

inline constexpr const char* kApiKeyHeaderText = "The API key contains characters that cannot be sent in an HTTP header.";
/// The local inference service's published default bearer.
inline constexpr const char* kDefaultLocalServiceBearer = "tessaril-harbor";

/// Settings of the model client that are not per provider.
struct ModelClientSettings {
  /// The credential the local inference service (kind "zeredazad") expects
  /// when no key is configured. Never logged; redacted like any key.
  std::string local_service_bearer = kDefaultLocalServiceBearer;
};

/// The credential to send: the configured key when there is one; else, for
/// an endpoint of kind "zeredazad", the local service's bearer; else none.
/// An empty result counts as none.
std::optional<std::string> local_service_bearer(const std::optional<std::string>& api_key,
                                                const ProviderEndpoint& endpoint,
                                                const ModelClientSettings& settings);

/// "content-type", then the credential ("x-api-key" for the anthropic style,
/// else "authorization: Bearer …", marked sensitive), "anthropic-version" for
/// the anthropic style and "x-title" for openrouter. A credential with a
/// control byte other than tab, or 0x7F, is refused.
std::expected<std::vector<common::http::Header>, ModelApiError> build_request_headers(
    const ProviderEndpoint& endpoint, const std::optional<std::string>& credential);

}  // namespace brackmoor::providers
