#include "providers/client/provider_request.h"

#include "providers/client/base_url.h"
#include "providers/client/http_errors.h"
#include "providers/client/request_headers.h"

#include "common/json/json.h"

#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <utility>

namespace brackmoor::providers {

namespace {

constexpr const char* kRedirectTemplate =
    "{}: HTTP {} \u2014 redirects are not followed. Configure the final API base URL.";

/// Up to `limit` bytes of the body; empty when a read fails (the message
/// then has no detail).
common::async::Task<std::string> read_error_body(common::http::Response& response, std::uint64_t limit) {
  std::string body;
  while (body.size() < limit) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::string();
    if (!*chunk) break;
    const std::size_t room = static_cast<std::size_t>(limit - body.size());
    body.append(std::string_view(**chunk).substr(0, room));
  }
  co_return body;
}

}  // namespace

std::expected<HttpClient, ModelApiError> build_http_client(common::http::ClientOptions options) {
  auto client = common::http::Client::create(options);
  if (!client) return std::unexpected(invalid_request(kHttpClientText));
  return std::move(*client);
}

common::async::Task<std::expected<common::http::Response, ModelApiError>> send_provider_request(
    HttpClient client, ProviderEndpoint endpoint, std::optional<std::string> credential, std::string path,
    std::optional<boost::json::value> body, std::uint64_t error_body_limit) {
  std::optional<std::string> text;
  if (body) text = common::json::to_string(*body);
  co_return co_await send_provider_request_text(std::move(client), std::move(endpoint), std::move(credential),
                                                std::move(path), std::move(text), error_body_limit);
}

common::async::Task<std::expected<common::http::Response, ModelApiError>> send_provider_request_text(
    HttpClient client, ProviderEndpoint endpoint, std::optional<std::string> credential, std::string path,
    std::optional<std::string> body_text, std::uint64_t error_body_limit) {
  auto base = endpoint_base_url(endpoint);
  if (!base) co_return std::unexpected(std::move(base.error()));
  if (auto checked = validate_api_path(path); !checked) co_return std::unexpected(std::move(checked.error()));
  auto headers = build_request_headers(endpoint, credential);
  if (!headers) co_return std::unexpected(std::move(headers.error()));

  common::http::Request request;
  request.url = *base + path;
  request.headers = std::move(*headers);
  if (body_text) {
    request.method = "POST";
    request.body = std::move(*body_text);
  }
  const std::optional<std::string_view> secret =
      credential ? std::optional<std::string_view>(*credential) : std::nullopt;

  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(transport_error_message(endpoint, secret, response.error(), "request failed"));
  const std::uint16_t status = response->status();
  if (status >= 200 && status <= 299) co_return std::move(*response);
  if (status >= 300 && status <= 399) {
    ModelApiError error = new_stream_error(ProviderErrorKind::Redirected, fmt::format(kRedirectTemplate, endpoint.name, status));
    error.status = status;
    co_return std::unexpected(std::move(error));
  }
  // (No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.)
  std::string error_body;
  if (error_body_limit > 0) error_body = co_await read_error_body(*response, error_body_limit);
  ModelApiError error =
      new_stream_error(ProviderErrorKind::HttpStatus, http_error_message(endpoint.name, status, error_body, secret));
  error.status = status;
  co_return std::unexpected(std::move(error));
}

}  // namespace brackmoor::providers
