// Checks of a provider's API base address and of the paths sent to it.
#pragma once

#include "providers/api/model_api_error.h"
#include "providers/api/provider_endpoint.h"

#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::providers {

inline constexpr const char* kBaseUrlText = "Use an HTTP(S) API base URL without credentials or query parameters.";
inline constexpr const char* kCloudHttpsText = "Cloud API connections require HTTPS.";
inline constexpr const char* kInvalidApiPathText = "Invalid provider API path.";

/// The base address as a browser would write it, with one trailing "/"
/// removed; refused when it is not an absolute http(s) URL with a host and
/// without credentials, query or fragment, or when a cloud endpoint is not on
/// https.
std::expected<std::string, ModelApiError> normalize_base_url(std::string_view base_url, bool cloud);
/// normalize_base_url of the endpoint's base address and cloud flag.
std::expected<std::string, ModelApiError> endpoint_base_url(const ProviderEndpoint& endpoint);
/// Refuses a path that does not start with one "/", holds "#", a ".."
/// segment, a space, a control byte or 0x7F.
std::expected<void, ModelApiError> validate_api_path(std::string_view path);

}  // namespace brackmoor::providers
