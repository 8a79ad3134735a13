#include "providers/client/discovery.h"

#include "providers/client/response_reading.h"

#include <fmt/format.h>

#include <utility>

namespace brackmoor::providers {

common::async::Task<std::expected<boost::json::value, ModelApiError>> fetch_discovery_json(
    HttpClient client, ProviderEndpoint endpoint, std::optional<std::string> configured_key, std::string path,
    std::optional<boost::json::value> body, ProviderFetchOptions options, ModelClientSettings settings) {
  const Deadline deadline = std::chrono::steady_clock::now() + options.time_limit;
  common::async::CancellationToken token =
      options.cancellation ? *options.cancellation : common::async::CancellationToken();
  std::optional<std::string> credential = local_service_bearer(configured_key, endpoint, settings);
  const std::string label = endpoint.name;
  auto outcome = co_await race_request(
      std::move(token), deadline,
      read_provider_json_response(std::move(client), std::move(endpoint), std::move(credential), std::move(path),
                                  std::move(body), options.response_bytes, options.error_body_bytes,
                                  std::move(options.storage)));
  if (const auto* stop = std::get_if<RaceStop>(&outcome)) {
    if (*stop == RaceStop::Cancelled) {
      co_return std::unexpected(
          new_stream_error(ProviderErrorKind::RequestCancelled, fmt::format("{}: request cancelled.", label)));
    }
    co_return std::unexpected(new_stream_error(ProviderErrorKind::TimedOut, fmt::format("{}: request timed out.", label)));
  }
  co_return std::move(std::get<1>(outcome));
}

}  // namespace brackmoor::providers
