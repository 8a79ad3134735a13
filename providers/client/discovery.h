// Model discovery's JSON requests to HTTP model providers.
#pragma once

#include "providers/api/model_api_error.h"
#include "providers/api/provider_endpoint.h"
#include "providers/client/provider_request.h"
#include "providers/client/request_headers.h"

#include "common/async/cancellation_token.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brackmoor::providers {

/// The bounds of one discovery request.
struct ProviderFetchOptions {
  /// The caller's cancellation; none for a request nobody cancels.
  std::optional<common::async::CancellationToken> cancel_token;
  std::uint64_t response_byte_limit = 16'777'216;
  std::uint64_t send_limit = 65'536;  ///< the error-body limit of the sender
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(15);
};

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
