// Where a request goes and what its request line and head say: the URL
// taken apart with Boost.URL, and the head written from the caller's
// headers. Only the client's own sources include this.
#pragma once

#include "common/http/http_client.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::common::http::detail {

/// The origin and target of one request.
struct RequestTarget {
  /// Whether the scheme is "https".
  bool tls = false;
  /// The host to connect to: a name, or an IPv4 or IPv6 address without brackets.
  std::string host;
  /// Whether `host` is an IP address (no SNI; the certificate must name the address).
  bool ip_literal = false;
  /// The port to connect to (the scheme's default when the URL gives none).
  std::uint16_t port = 0;
  /// The "host" header: the host (IPv6 in brackets) and the port when not the default.
  std::string host_header;
  /// The path and query, as sent on the request line.
  std::string target;
  /// Idle connections are kept and reused per this key (scheme, host, port).
  std::string pool_key;
};

/// Takes an absolute "http" or "https" URL apart; the error is the reason
/// as display text (never the URL, whose query may hold a secret).
std::expected<RequestTarget, std::string> parse_request_target(std::string_view url);

/// The request line and headers, ending with the empty line; the error is
/// the reason as display text (never a header value).
std::expected<std::string, std::string> build_request_head(const Request& request, const RequestTarget& target);

/// Whether the caller asked the server to close the connection after this request.
bool request_asks_to_close(const Request& request);

}  // namespace brackmoor::common::http::detail
