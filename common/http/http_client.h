// An HTTP/1.1 client over TCP and TLS for outside services: one client per
// owner, shared by many tasks, keeping idle connections for reuse. It reads no
// proxy settings and never follows a redirect; TLS always verifies the chain
// against the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR are
// honoured) and the host name.
//
// Nothing here times out by itself: callers race each wait against their own
// deadline and cancellation (common/async/race.h). Every wait honours the
// per-operation cancellation slot, so a lost race abandons the request and
// its connection is closed, never reused.
//
// Sockets belong to the run time's io_context: destroy the client and its
// responses before the run time.
#pragma once

#include "common/async/task.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::common::http {

/// One request or response header.
struct Header {
  std::string name;
  std::string value;
  /// A credential: the value never appears in an error text or a log line.
  bool sensitive = false;
};

/// A failure of the client. `causes` lists the error and what caused it,
/// outermost first, each as display text; the last entry is the innermost
/// cause. A failed send begins with "request failed" and the step that
/// failed ("connect", "TLS handshake", ...), a failed body read with
/// "response body failed"; the innermost cause is the system's text
/// ("Connection refused"), OpenSSL's ("certificate verify failed (hostname
/// mismatch)") or the client's own. No header value ever appears in it.
struct HttpError {
  std::vector<std::string> causes;
  /// The failure was a time-out reported by the system (not a caller's deadline).
  bool timed_out = false;
  /// The innermost cause's text.
  const std::string& innermost() const;
};

/// One request. `url` is an absolute "http" or "https" URL; the client sends
/// its path and query as the target and its host (and port, when not the
/// default) as "host", then the headers in their order (a "host" header of
/// the caller's replaces the client's). With a body, "content-length" is
/// set; the caller may not set it or "transfer-encoding". Names must be
/// HTTP tokens and values free of control characters other than tab.
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
};

class Response;

/// Settings of a client; the defaults are what every caller uses.
struct ClientOptions {
  /// Idle connections kept per host and port.
  std::size_t max_idle_per_host = 4;
  /// Most bytes handed out by one `Response::next_chunk`.
  std::size_t chunk_bytes = 65'536;
  /// Most bytes of the status line and headers together.
  std::size_t header_bytes = 65'536;
  /// Where the trust store is read. OpenSSL parses every certificate of the
  /// system's bundle, which takes tens of milliseconds and holds about a
  /// mebibyte: with a pool the store is read there at the client's first
  /// TLS request, and a new TLS connection waits until it is in (the pool
  /// must outlive the client); without one `create` reads it itself.
  async::BlockingPool* trust_store_reader = nullptr;
};

/// The client. Create it once per owner and share it; the idle connections
/// are the only state its requests share.
class Client : public std::enable_shared_from_this<Client> {
 public:
  /// A client, or the reason it could not be set up (the TLS context). A
  /// trust store read in the background that cannot be read fails each TLS
  /// request instead, with the same reason.
  static std::expected<std::shared_ptr<Client>, HttpError> create(ClientOptions options = {});
  virtual ~Client() = default;

  /// Connects (or reuses an idle connection), sends the request and reads
  /// the status line and headers. The body is read through the response.
  /// A reused connection that fails before any byte of the answer is
  /// replaced by a fresh one, once. Redirects are ordinary responses.
  /// Run it on the caller's strand or executor of the run time.
  virtual async::Task<std::expected<Response, HttpError>> send(Request request) = 0;
};

/// Loads what the first TLS context would (OpenSSL's configuration and
/// its TLS algorithms, a few milliseconds), for a program to run on a spare
/// thread while it has other work to do before it makes its first client.
/// Failures are left for that client to report.
void prepare_tls();

/// A response whose status line and headers have arrived (interim 1xx
/// answers are skipped). Dropping it before the body ended closes the
/// connection.
class Response {
 public:
  /// The connection and parser of one response (the client's own).
  struct State;
  /// A response over `state`; made by the client.
  explicit Response(std::unique_ptr<State> state);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  /// Closes the connection unless the body ended and it went back for reuse.
  ~Response();

  /// The status code.
  std::uint16_t status() const;
  /// The headers, in the order received (names as sent).
  const std::vector<Header>& headers() const;
  /// The first header of that name (compared without case), if any.
  std::optional<std::string> header(std::string_view name) const;

  /// The next piece of the body (at most `chunk_bytes`, at least one byte),
  /// none once the body has ended (fixed length, chunked, or closed by the
  /// server for a body without length), or the failure. A body that ends
  /// short of its announced length or chunking is a failure. After the end
  /// the connection is returned for reuse when the server allows it.
  /// Hands out the bytes that have arrived without waiting for more. A read
  /// abandoned by cancellation closes the connection; later calls fail.
  /// HEAD answers and 204 and 304 answers have no body.
  async::Task<std::expected<std::optional<std::string>, HttpError>> next_chunk();

 private:
  std::unique_ptr<State> state_;
};

}  // namespace brackmoor::common::http
