// Reading provider answers: whole JSON replies within a byte limit, and the
// raced steps of a streamed answer.
#pragma once

#include "providers/api/model_api_error.h"
#include "providers/api/provider_endpoint.h"
#include "providers/client/provider_request.h"
#include "providers/client/request_race.h"

#include "common/async/cancellation_token.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brackmoor::providers {

/// The bounds of one whole-JSON fetch, given by its caller.
struct FetchLimits {
  /// Cancelling it ends the fetch; none for a fetch nobody cancels.
  std::optional<common::async::CancellationToken> cancellation;
  std::uint64_t response_bytes = 16'777'216;   ///< most body bytes read
  std::uint64_t error_body_bytes = 65'536;     ///< passed to send_provider_request
  std::chrono::steady_clock::duration time_limit = std::chrono::seconds(15);
  /// Where the parsed reply's memory comes from; the default resource when
  /// empty.
  boost::json::storage_ptr storage;
};

/// Sends one request and reads its whole reply as one JSON value: "{label}:
/// response exceeded the {limit} byte limit." past the limit (a reply of
/// exactly the limit is read), "response ended early" when a read fails,
/// "{label}: provider returned invalid JSON ({detail})." when it does not
/// parse. The value's memory comes from `storage` (the default resource
/// when empty). Not raced here: callers race it.
common::async::Task<std::expected<boost::json::value, ModelApiError>> read_provider_json_response(
    HttpClient client, ProviderEndpoint endpoint, std::optional<std::string> credential, std::string path,
    std::optional<boost::json::value> body, std::uint64_t response_byte_limit, std::uint64_t error_body_limit,
    boost::json::storage_ptr storage);
/// read_provider_json_response into the default resource. (A coroutine takes
/// no default arguments: g++ 12 destroys such a parameter twice.)
inline common::async::Task<std::expected<boost::json::value, ModelApiError>> read_provider_json_response(
    HttpClient client, ProviderEndpoint endpoint, std::optional<std::string> credential, std::string path,
    std::optional<boost::json::value> body, std::uint64_t response_byte_limit, std::uint64_t error_body_limit) {
  return read_provider_json_response(std::move(client), std::move(endpoint), std::move(credential), std::move(path),
                                     std::move(body), response_byte_limit, error_body_limit, {});
}

/// send_provider_request raced against the token and the deadline; the
/// body is written out at the call, so the caller keeps its value.
common::async::Task<RaceOutcome<std::expected<common::http::Response, ModelApiError>>> send_within_deadline(
    common::async::CancellationToken token, Deadline deadline, HttpClient client, ProviderEndpoint endpoint,
    std::optional<std::string> credential, std::string path, const boost::json::value& body,
    std::uint64_t error_body_limit);

/// The next chunk of a response body (none at its end) raced against the
/// token and the deadline.
common::async::Task<RaceOutcome<std::expected<std::optional<std::string>, common::http::HttpError>>>
next_chunk_within_deadline(common::async::CancellationToken token, Deadline deadline, common::http::Response& response);

/// The turn's words for a stopped race (see request_stopped_error).
inline ModelApiError deadline_error(std::string_view label, bool deadline_passed) {
  return request_stopped_error(label, deadline_passed);
}

}  // namespace brackmoor::providers
