// Model discovery's JSON requests to HTTP model providers.
#pragma once

#include "providers/api/model_api_error.h"
#include "providers/api/provider_endpoint.h"
#include "providers/client/provider_request.h"
#include "providers/client/request_headers.h"
#include "providers/client/response_reading.h"

#include "common/async/cancellation_token.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace brackmoor::providers {

/// Discovery's name for the bounds of one fetch (model discovery passes
/// 16,777,216 response bytes, 65,536 error-body bytes and 15 seconds).
using ProviderFetchOptions = FetchLimits;

/// Sends one JSON request (GET, or POST with `body`) to the endpoint's base
/// address plus `path` with the credential local_service_bearer picks, and
/// reads its reply as one JSON value, raced against the token ("{name}:
/// request cancelled.") and the timeout ("{name}: request timed out.").
common::async::Task<std::expected<boost::json::value, ModelApiError>> fetch_discovery_json(
    HttpClient client, ProviderEndpoint endpoint, std::optional<std::string> configured_key, std::string path,
    std::optional<boost::json::value> body, ProviderFetchOptions options, ModelClientSettings settings);
/// fetch_discovery_json with the default client settings. (A coroutine takes
/// no default arguments: g++ 12 destroys such a parameter twice.)
inline common::async::Task<std::expected<boost::json::value, ModelApiError>> fetch_discovery_json(
    HttpClient client, ProviderEndpoint endpoint, std::optional<std::string> configured_key, std::string path,
    std::optional<boost::json::value> body, ProviderFetchOptions options) {
  return fetch_discovery_json(std::move(client), std::move(endpoint), std::move(configured_key), std::move(path),
                              std::move(body), std::move(options), ModelClientSettings{});
}

}  // namespace brackmoor::providers
