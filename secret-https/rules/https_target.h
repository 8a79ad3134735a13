// The rules of an approved HTTPS request: its target (host, port, path and
// method), the one URL made from it, and the header values it carries. They
// keep the request, and the saved credential it carries, bound to exactly
// what the user approved: no other host, port or resource, and no header
// line of its own making.
#pragma once

#include "secret-https/rules/https_transport_error.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::secret_https {

/// The target of an approved HTTPS request, as the secret actions build it.
struct ApprovedHttpsTarget {
  /// The host name or dotted IPv4 address, stored in ASCII lower case.
  std::string host;
  /// The percent-encoded path, from its leading "/", without query or
  /// fragment.
  std::string path;
  /// The HTTP method token. Methods are compared byte for byte: a standard
  /// method is only equal to itself, and "get" or "trace" is an extension
  /// method.
  std::string method;
  std::uint16_t port = 0;
};

/// Whether `method` is an HTTP method token (RFC 9110, section 5.6.2).
bool is_http_method_token(std::string_view method);

/// Whether the target may be sent: a port other than 0; a host of 1 to 253
/// ASCII letters, digits, "-" and "." that neither starts nor ends with "."
/// and holds no ".." (so no credentials, port, escapes, brackets or
/// non-ASCII names); a path starting with one "/" (never "//"), without
/// "#", "?" or "\", every byte above the space and not DEL, and no "." or
/// ".." segment; a method token other than CONNECT, TRACE and OPTIONS.
/// Callers answer false with InvalidRequest.
bool is_valid_https_request(const ApprovedHttpsTarget& target);

/// The URL "https://{host}:{port}{path}" of the target (the port always
/// written), once reading it back by the web's URL rules gives the scheme
/// https, the same host, the same port (443 when the URL leaves it out) and
/// the same path, and no user name, password, query or fragment;
/// InvalidRequest otherwise (a host the reading lower-cases or rewrites as
/// an address, a path it re-encodes or whose dot segments it resolves).
std::expected<std::string, HttpsTransportError> https_target_url(const ApprovedHttpsTarget& target);

/// An absent value passes; a present one must be 1 to 256 bytes with no
/// byte below 0x20 but the tab, and no DEL (so it can never end its header
/// line); bytes of 0x80 and above pass. InvalidRequest otherwise.
std::expected<void, HttpsTransportError> check_header_value(std::optional<std::string_view> value);

/// The request's "Content-Type" value, which must pass
/// `check_header_value`.
std::expected<void, HttpsTransportError> validate_https_content_type(std::optional<std::string_view> content_type);

}  // namespace brackmoor::secret_https
