// The failures of approved HTTPS requests and transfers. Each kind is shown
// by one fixed sentence, and only the download status adds a value to it:
// nothing a server or the HTTP client said reaches the user, since it may
// echo a saved credential or the response's data.
#pragma once

#include <cstdint>
#include <string>

namespace brackmoor::cloud {

/// The kinds, in their fixed order (the number is the kind's place).
enum class HttpsErrorKind : std::uint16_t {
  InvalidRequest,   // 0: a target, URL or header value the rules refuse
  ByteLimit,        // 1
  RedirectBlocked,  // 2
  Status,           // 3: the HTTP status of a refused download
  ActiveLimit,      // 4
  TimedOut,         // 5
  Cancelled,        // 6
  FileTransfer,     // 7
  Transport,        // 8
};

/// An approved HTTPS request's failure: its kind and, for Status, the status.
class HttpsError {
 public:
  /// A kind without a value (Status then carries 0).
  HttpsError(HttpsErrorKind kind) noexcept : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  /// A download answered with a status the transfer does not accept.
  static HttpsError download_status(std::uint16_t status) noexcept {
    return HttpsError(HttpsErrorKind::Status, status);
  }

  HttpsErrorKind kind() const noexcept { return kind_; }
  /// Status's HTTP status.
  std::uint16_t status() const noexcept { return status_; }

  friend bool operator==(const HttpsError&, const HttpsError&) = default;

 private:
  HttpsError(HttpsErrorKind kind, std::uint16_t status) noexcept : kind_(kind), status_(status) {}

  HttpsErrorKind kind_;
  std::uint16_t status_ = 0;
};

/// The kind's sentence; Status's with the status number in decimal.
std::string https_error_text(const HttpsError& error);

}  // namespace brackmoor::cloud
