// The one client the engine's updates are fetched with: files directly
// under the fixed base URL (the update origin followed by "updates/native/"),
// over verified HTTPS, without proxy or redirects, each wait bounded in time
// and given up at once when the running operation is cancelled. No failure
// text names the URL.
#pragma once

#include "common/async/task.h"
#include "common/http/http_client.h"
#include "engine/update/update_coordinator.h"
#include "updates/update_error.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::engine::update_unit {

/// The update origin of this build: an "https://host/" base.
std::string_view update_origin();
/// The folder under the origin that holds the update files.
inline constexpr std::string_view kUpdateFilesPath = "updates/native/";

/// The client's time limits.
struct UpdateClientLimits {
  /// Opening a connection. The HTTP client has no connect limit of its own,
  /// so the response-header limit, which runs from the send, bounds it.
  std::chrono::steady_clock::duration connect = std::chrono::seconds(15);
  /// From sending a request to having its response headers.
  std::chrono::steady_clock::duration response_headers = std::chrono::seconds(30);
  /// Each piece of a response body.
  std::chrono::steady_clock::duration response_body = std::chrono::seconds(30);
};

/// The fixed base URL, the limits and the HTTP client. Immutable.
class UpdateClient {
 public:
  UpdateClient(std::string base_url, std::string scheme, std::string host, std::optional<std::uint16_t> port,
               std::string base_path, UpdateClientLimits limits, std::shared_ptr<common::http::Client> http);

  /// The origin followed by "updates/native/".
  const std::string& base_url() const { return base_url_; }
  const UpdateClientLimits& limits() const { return limits_; }
  common::http::Client& http() const { return *http_; }

  /// The parsed base URL's parts the official-origin check compares.
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  const std::optional<std::uint16_t>& port() const { return port_; }
  const std::string& base_path() const { return base_path_; }

 private:
  std::string base_url_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string base_path_;
  UpdateClientLimits limits_;
  std::shared_ptr<common::http::Client> http_;
};

/// The client over `origin` ("https://host/" or "https://host:port/"; any
/// other form is InvalidMetadata "constant URL"): Network when the HTTP
/// client cannot be built. With `trust_store_reader` the system's trust
/// store is read there instead of here.
std::expected<std::shared_ptr<const UpdateClient>, updates::UpdateError> create_update_client(
    std::string_view origin, UpdateClientLimits limits = {}, common::async::BlockingPool* trust_store_reader = nullptr);

/// True for an update file name: 4 to 160 bytes of A-Z a-z 0-9 . _ -, not
/// beginning with ".", ending in ".zip" or ".json".
bool is_update_file_name(std::string_view name);
/// The URL of the update file `name`: the base URL followed by the name, or
/// InvalidMetadata "unsafe update file name".
std::expected<std::string, updates::UpdateError> update_file_url(const UpdateClient& client, std::string_view name);
/// InvalidMetadata "download is outside the fixed official origin" unless
/// `url` names one file directly under the base URL: same scheme, host and
/// port (the default port written or not), no credentials, query or
/// fragment.
std::expected<void, updates::UpdateError> check_official_download_url(const UpdateClient& client, std::string_view url);
inline std::expected<void, updates::UpdateError> ensure_within_update_origin(const UpdateClient& client,
                                                                             std::string_view url) {
  return check_official_download_url(client, url);
}
/// Network with the HTTP client's description (its causes joined by ": "),
/// every occurrence of `url` cut out.
updates::UpdateError update_network_error(const common::http::HttpError& failure, std::string_view url);

/// major.minor.patch of a strict version, or "version must be strict numeric semver".
struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};
std::expected<VersionTriple, updates::UpdateError> parse_version_triple(std::string_view version);
/// The order of `first` relative to `second`, by numbers; the error of the
/// first text that breaks the strict rule.
std::expected<std::strong_ordering, updates::UpdateError> compare_versions(std::string_view first,
                                                                           std::string_view second);
inline std::expected<std::strong_ordering, updates::UpdateError> compare_update_versions(std::string_view first,
                                                                                         std::string_view second) {
  return compare_versions(first, second);
}

/// Completes with true once the operation's flag is set (registering for the
/// wake-up before each look at the flag); false when the wait is cancelled.
common::async::Task<bool> wait_for_update_cancel(CancelWatch watch);

/// Sends a GET for `url` with "cache-control: no-cache" and waits for its
/// headers: Cancelled when the operation is cancelled first (a cancel and a
/// response at the same moment: Cancelled), Network "timed out waiting for
/// response headers" past the limit, Network "server returned HTTP {status}"
/// for any status but 200, the client's failure as Network, and the
/// official-origin check before sending and on the answer.
common::async::Task<std::expected<common::http::Response, updates::UpdateError>> send_update_request(
    const UpdateClient& client, std::string url, CancelWatch watch);
inline common::async::Task<std::expected<common::http::Response, updates::UpdateError>> get_update_resource(
    const UpdateClient& client, std::string url, CancelWatch watch) {
  return send_update_request(client, std::move(url), std::move(watch));
}

/// The next piece of the body, none at its end: Cancelled, Network "timed out
/// waiting for response body" when a piece takes longer than the limit, or
/// the client's failure as Network.
common::async::Task<std::expected<std::optional<std::string>, updates::UpdateError>> read_update_chunk(
    const UpdateClient& client, common::http::Response& response, CancelWatch watch);
inline common::async::Task<std::expected<std::optional<std::string>, updates::UpdateError>> read_update_body_chunk(
    const UpdateClient& client, common::http::Response& response, CancelWatch watch) {
  return read_update_chunk(client, response, std::move(watch));
}

/// What read_update_body hands each piece to, which may keep it; an error
/// stops the read.
using UpdateBodySink = std::function<std::expected<void, updates::UpdateError>(std::string&)>;

/// Reads the rest of the body, handing each piece to `take` in order, with
/// the outcomes of read_update_chunk for every piece: Cancelled (looked at
/// before each piece and once it is in), Network "timed out waiting for
/// response body" when a piece takes longer than the limit, the client's
/// failure as Network; or the first error `take` answers. One wait for the
/// cancel and one watch over the limit serve the whole body, so a piece
/// costs no race of its own.
common::async::Task<std::expected<void, updates::UpdateError>> read_update_body(const UpdateClient& client,
                                                                                common::http::Response& response,
                                                                                CancelWatch watch,
                                                                                const UpdateBodySink& take);

}  // namespace brackmoor::engine::update_unit
