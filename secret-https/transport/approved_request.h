// An HTTPS request that the user approved, as the transport sends it, and
// what it answers.
#pragma once

#include "secret-https/rules/https_authorization.h"
#include "secret-https/rules/https_target.h"
#include "secret-https/transport/https_io.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace brackmoor::secret_https {

/// An upload's body: its open source and the length the user approved.
struct HttpsUpload {
  std::unique_ptr<UploadSource> source;
  std::uint64_t approved_length = 0;
};

/// No body.
struct NoHttpsBody {};

/// The body of a request: none, text bytes sent as they are, or an upload.
using HttpsBody = std::variant<NoHttpsBody, std::string, HttpsUpload>;

/// Where a download's body goes. The sink is shared with the caller, who
/// publishes what it received once the request succeeded.
struct HttpsDownloadTarget {
  std::shared_ptr<DownloadSink> sink;
  std::uint64_t byte_limit = 0;
};

/// A request ready to send, owned by the operation that sends it.
struct ApprovedHttpsRequest {
  HttpsBody body;
  ApprovedHttpsTarget target;
  /// The "Content-Type" value.
  std::optional<std::string> content_type;
  HttpsAuthorization authorization;
  /// The whole exchange's time limit.
  std::chrono::nanoseconds time_limit{0};
  /// Absent when the response is kept in memory.
  std::optional<HttpsDownloadTarget> download_target;
  /// The largest body this request may send.
  std::uint64_t byte_limit = 0;
};

/// The answer to an approved request.
struct ApprovedHttpsResponse {
  /// The "Content-Type" value when it holds only bytes 0x20 to 0x7E and tabs;
  /// empty when the header is absent or holds any other byte.
  std::string content_type;
  /// The body; none when it went to a download target.
  std::optional<std::string> body;
  /// The body bytes kept in memory or written to the download target.
  std::uint64_t bytes = 0;
  std::uint16_t status = 0;
  /// The status is 200 to 299.
  bool success = false;
};

}  // namespace brackmoor::secret_https
