// The HTTPS client of requests made with saved secrets: one request to
// exactly the approved URL, the secret as standard HTTP authentication, no
// redirect followed, bounded in time, in bytes and in the number of requests
// running at once, and every failure told by a fixed sentence that shows
// neither the secret nor anything the server answered.
#pragma once

#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "secret-https/rules/https_transport_error.h"
#include "secret-https/transport/approved_request.h"

#include <cstddef>
#include <expected>
#include <memory>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::common::http {
class Client;
struct HttpError;
}  // namespace brackmoor::common::http

namespace brackmoor::secret_https {

/// The permits of the transport that the secret actions share.
inline constexpr std::size_t kDefaultHttpsPermits = 8;

/// The client and the permits of active requests. Copies share both; a
/// request holding a permit shares the permits with the transport.
class HttpsTransport {
 public:
  HttpsTransport(std::shared_ptr<common::http::Client> client, common::async::Semaphore permits);

  /// The permits free right now.
  std::size_t free_permits() const;
  /// The number of permits it was made with.
  std::size_t permits() const;

 private:
  friend common::async::Task<std::expected<ApprovedHttpsResponse, HttpsTransportError>> send_secret_https_request(
      HttpsTransport transport, ApprovedHttpsRequest request);

  /// HTTPS only (the transport builds every URL itself), no proxy, no
  /// redirect followed, no idle connection kept, the system's trust store.
  std::shared_ptr<common::http::Client> client_;
  common::async::Semaphore permits_;
};

/// A transport with `permits` permits: InvalidRequest unless 1 to 64,
/// Transport when the HTTP client cannot be set up. With
/// `trust_store_reader` the system's trust store is read there at the first
/// request; without one it is read here.
std::expected<HttpsTransport, HttpsTransportError> new_https_transport(
    std::size_t permits, common::async::BlockingPool* trust_store_reader = nullptr);
/// new_https_transport with kDefaultHttpsPermits.
std::expected<HttpsTransport, HttpsTransportError> default_https_transport(
    common::async::BlockingPool* trust_store_reader = nullptr);

/// Sends `request`. Its checks, the permit (taken without waiting) and the
/// deadline come before the first wait; everything after runs under the
/// deadline. Abandoning the operation releases the connection, the upload's
/// source, the download sink and the permit. Never fails with Cancelled.
common::async::Task<std::expected<ApprovedHttpsResponse, HttpsTransportError>> send_secret_https_request(
    HttpsTransport transport, ApprovedHttpsRequest request);

/// The kind of a failure of the HTTP client: TimedOut for a time-out of the
/// client, FileTransfer for a failure of a message body, else Transport.
/// The client's own text is dropped.
HttpsTransportErrorKind classify_https_failure(const common::http::HttpError& failure);

}  // namespace brackmoor::secret_https
