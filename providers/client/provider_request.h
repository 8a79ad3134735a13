// Sending one request to a model provider.
#pragma once

#include "providers/api/model_api_error.h"
#include "providers/api/provider_endpoint.h"

#include "common/async/task.h"
#include "common/http/http_client.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::providers {

/// The shared client of the model client: built once per owner, used by all
/// of its requests.
using HttpClient = std::shared_ptr<common::http::Client>;

inline constexpr const char* kHttpClientText = "Could not initialise the HTTP client.";

/// A client that never follows a redirect and uses no proxy, with
/// certificate and host-name verification on.
std::expected<HttpClient, ModelApiError> build_http_client(common::http::ClientOptions options = {});

/// Checks the base address, the path and the credential, then sends one
/// request (POST with the compact JSON body when one is given, else GET) and
/// reads the status and headers. A 2xx response comes back unread; a 3xx is
/// refused unread; any other status reads up to `error_body_limit` bytes of
/// the body for its message. `credential` is what is sent (see
/// local_service_bearer); it is redacted from every message.
common::async::Task<std::expected<common::http::Response, ModelApiError>> send_provider_request(
    HttpClient client, ProviderEndpoint endpoint, std::optional<std::string> credential, std::string path,
    std::optional<boost::json::value> body, std::uint64_t error_body_limit);
/// The same with the body's compact JSON text already written (a POST
/// when there is one, else a GET).
common::async::Task<std::expected<common::http::Response, ModelApiError>> send_provider_request_text(
    HttpClient client, ProviderEndpoint endpoint, std::optional<std::string> credential, std::string path,
    std::optional<std::string> body_text, std::uint64_t error_body_limit);

}  // namespace brackmoor::providers
