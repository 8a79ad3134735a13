// The requests of the HTTP storage drivers: one request with the
// connection's bearer token to one of its kind's API hosts, at most one
// redirect to a storage host (sent without any of the request's headers),
// answers of at most 25 MiB, every wait raced against the operation's
// cancellation and the request's time limit, and the statuses mapped to
// cloud errors. Nothing here retries.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/records/cloud_config.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/http/http_client.h"
#include "common/url/url.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::cloud {

/// How long one HTTP exchange may take, its answer read to the end
/// included; a request that runs into it fails as a transport failure.
inline constexpr std::chrono::seconds kStorageExchangeLimit{60};

/// Request headers in their order; a later one replaces an earlier one of
/// the same name (compared without case).
using HeaderMap = std::vector<common::http::Header>;

/// A successful answer: its whole body and the revision of its "etag"
/// header (empty when there is none or it is not visible ASCII).
struct StorageResponse {
  std::string body;
  std::string revision;

  friend bool operator==(const StorageResponse&, const StorageResponse&) = default;
};

/// The request `send_request` sends for `connection`: `method` to `url`
/// (already checked), "authorization: Bearer <token>" when the token is
/// not empty, then `headers`, each replacing an earlier one of its name.
/// InvalidCredential when the token cannot be a header value; ProtocolFailed
/// when a caller's header name is not a token or its value holds a control
/// byte. Nothing is sent either way.
std::expected<common::http::Request, CloudError> build_storage_request(const CloudConfig& connection,
                                                                       std::string method, const common::url::Url& url,
                                                                       HeaderMap headers,
                                                                       std::optional<std::string> body);

/// One request of `connection` (its kind and token) through `client`,
/// which both outlive the task: Cancelled when `cancel` already is or
/// fires while waiting; InvalidEndpoint for a URL not on one of the kind's
/// API hosts; ProtocolFailed for a transport failure or the time limit.
/// With `follow_storage_redirect`, a redirect to an allowed storage host is
/// followed once with a bare GET (else RedirectBlocked); without it, a
/// redirect is an ordinary failed status. Answers over 25 MiB are
/// FileTooLarge, and the status errors are those of storage_status_error.
common::async::Task<std::expected<StorageResponse, CloudError>> send_request(
    const CloudConfig& connection, common::http::Client& client, std::string method, std::string url, HeaderMap headers,
    std::optional<std::string> body, common::async::CancellationToken cancel, bool follow_storage_redirect);

/// The JSON object an answer body holds: an empty object for an empty
/// body; UndecodableResponse for anything but one object (keys in the
/// answer's order, nesting at most 128 deep, no key twice) with only white
/// space after it.
std::expected<boost::json::object, CloudError> decode_json_answer(std::string_view body);

/// send_request without following redirects, its body decoded by
/// decode_json_answer; the revision is dropped.
common::async::Task<std::expected<boost::json::object, CloudError>> request_json(
    const CloudConfig& connection, common::http::Client& client, std::string method, std::string url, HeaderMap headers,
    std::optional<std::string> body, common::async::CancellationToken cancel);

/// What a call of a Dropbox files endpoint sends: POST to
/// "https://<API host>/2/files/<endpoint>", "content-type: application/json"
/// and an empty "dropbox-api-select-user", the argument as compact JSON.
struct DropboxCall {
  std::string url;
  HeaderMap headers;
  std::string body;
};
DropboxCall dropbox_rpc_call(std::string_view endpoint, const boost::json::object& argument);

/// The Dropbox files endpoint `endpoint` ("list_folder", "delete_v2")
/// called with `argument`, through request_json.
common::async::Task<std::expected<boost::json::object, CloudError>> dropbox_rpc(
    const CloudConfig& connection, common::http::Client& client, std::string endpoint, boost::json::object argument,
    common::async::CancellationToken cancel);

}  // namespace brackmoor::cloud
