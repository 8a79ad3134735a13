// The failures of approved HTTPS requests and transfers, those sent with
// saved secrets. Each kind is shown by one fixed sentence, and only the
// download status adds a value to it: nothing the server, the URL, a header
// or the HTTP client said reaches the text, since any of them may echo a
// saved credential or the response's data.
#pragma once

#include <cstdint>
#include <string>

namespace brackmoor::secret_https {

/// The kinds, in their fixed order (the number is the kind's place).
enum class HttpsTransportErrorKind : std::uint16_t {
  InvalidRequest = 0,  // a target, URL, limit or header value the rules refuse
  ByteLimit = 1,
  RedirectBlocked = 2,
  Status = 3,  // the HTTP status of a refused download
  ActiveLimit = 4,
  TimedOut = 5,
  /// Never raised by the transport; for callers that stop a request themselves.
  Cancelled = 6,
  FileTransfer = 7,
  Transport = 8,
};

/// A failed request: its kind and, for Status, the HTTP status.
class HttpsTransportError {
 public:
  /// A kind without a value (Status then carries 0).
  HttpsTransportError(HttpsTransportErrorKind kind) noexcept : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  /// A download answered with a status the transfer does not accept.
  static HttpsTransportError download_status(std::uint16_t status) noexcept {
    return HttpsTransportError(HttpsTransportErrorKind::Status, status);
  }

  HttpsTransportErrorKind kind() const noexcept { return kind_; }
  /// Status's HTTP status.
  std::uint16_t status() const noexcept { return status_; }
  /// The kind's sentence; Status's with the status number in decimal.
  std::string text() const;

  friend bool operator==(const HttpsTransportError&, const HttpsTransportError&) = default;

 private:
  HttpsTransportError(HttpsTransportErrorKind kind, std::uint16_t status) noexcept : kind_(kind), status_(status) {}

  HttpsTransportErrorKind kind_;
  std::uint16_t status_ = 0;
};

}  // namespace brackmoor::secret_https
