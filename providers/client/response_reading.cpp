#include "providers/client/response_reading.h"

#include "providers/client/http_errors.h"
#include "providers/client/json_body.h"

#include "common/json/json.h"

#include <fmt/format.h>

#include <utility>

namespace brackmoor::providers {

common::async::Task<std::expected<boost::json::value, ModelApiError>> read_provider_json_response(
    HttpClient client, ProviderEndpoint endpoint, std::optional<std::string> credential, std::string path,
    std::optional<boost::json::value> body, std::uint64_t response_byte_limit, std::uint64_t error_body_limit,
    boost::json::storage_ptr storage) {
  auto response = co_await send_provider_request(client, endpoint, credential, std::move(path), std::move(body),
                                                 error_body_limit);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Parsed as it arrives: the body is never held whole beside its value. A
  // fault is still reported only once the whole body is in, after the
  // byte limit and the read failures, as for a body read whole.
  JsonBodyParser parser(std::move(storage));
  std::uint64_t received = 0;
  while (true) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      const std::optional<std::string_view> secret =
          credential ? std::optional<std::string_view>(*credential) : std::nullopt;
      co_return std::unexpected(transport_error_message(endpoint, secret, chunk.error(), "response ended early"));
    }
    if (!*chunk) break;
    if (received + (*chunk)->size() > response_byte_limit) {
      co_return std::unexpected(new_stream_error(
          ProviderErrorKind::LimitExceeded,
          fmt::format("{}: response exceeded the {} byte limit.", endpoint.name, response_byte_limit)));
    }
    received += (*chunk)->size();
    parser.write(**chunk);
  }
  auto parsed = parser.finish();
  if (!parsed) {
    co_return std::unexpected(new_stream_error(
        ProviderErrorKind::MalformedJson,
        fmt::format("{}: provider returned invalid JSON ({}).", endpoint.name, parsed.error().display())));
  }
  co_return std::move(*parsed);
}

common::async::Task<RaceOutcome<std::expected<common::http::Response, ModelApiError>>> send_within_deadline(
    common::async::CancellationToken token, Deadline deadline, HttpClient client, ProviderEndpoint endpoint,
    std::optional<std::string> credential, std::string path, const boost::json::value& body,
    std::uint64_t error_body_limit) {
  return race_request(std::move(token), deadline,
                      send_provider_request_text(std::move(client), std::move(endpoint), std::move(credential),
                                                 std::move(path), common::json::to_string(body), error_body_limit));
}

common::async::Task<RaceOutcome<std::expected<std::optional<std::string>, common::http::HttpError>>>
next_chunk_within_deadline(common::async::CancellationToken token, Deadline deadline, common::http::Response& response) {
  return race_request(std::move(token), deadline, response.next_chunk());
}

}  // namespace brackmoor::providers
