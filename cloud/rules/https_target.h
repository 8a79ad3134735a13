// The rules of an approved HTTPS request: its target (host, port, path and
// method), the URL made from it, and the header values it carries. They keep
// a request, and the saved credential it carries, bound to exactly what the
// user approved: no other host, port or resource, and no header line of its
// own making.
#pragma once

#include "cloud/rules/https_error.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::cloud {

/// The target of an approved HTTPS request, as the secret actions build it.
struct ApprovedHttpsTarget {
  /// The host name or dotted IPv4 address, stored in ASCII lower case.
  std::string host;
  /// The path, from its leading "/", without query or fragment.
  std::string path;
  /// The HTTP method token. Methods are compared byte for byte: a standard
  /// method is only equal to itself, and "get" is an extension method.
  std::string method;
  std::uint16_t port = 0;
};

/// Whether the target may be sent: a port other than 0; a host of 1 to 253
/// ASCII letters, digits, "-" and "." that neither starts nor ends with "."
/// and holds no ".." (so no credentials, port, escapes, brackets or
/// non-ASCII names); a path starting with one "/", without "#", "?" or "\",
/// every byte above the space and not DEL, no "." or ".." segment; a method
/// token other than CONNECT, TRACE and OPTIONS in any letter case.
bool is_valid_https_target(const ApprovedHttpsTarget& target);

/// The URL "https://{host}:{port}{path}" of the target, once reading it back
/// by the web's URL rules gives the scheme https, the same host, the same
/// port (443 when the URL leaves it out) and the same path, and no user
/// name, password, query or fragment; InvalidRequest otherwise (a host the
/// reading lower-cases or rewrites as an address, a path it re-encodes or
/// whose dot segments it resolves).
std::expected<std::string, HttpsError> build_checked_https_url(const ApprovedHttpsTarget& target);

/// An absent value passes; a present one must be 1 to 256 bytes with no
/// byte below 0x20 but the tab, and no DEL (so it can never end its header
/// line); bytes of 0x80 and above pass. InvalidRequest otherwise.
std::expected<void, HttpsError> check_header_value(std::optional<std::string_view> value);

/// Whether the request's content type passes `check_header_value`.
bool is_valid_content_type(std::optional<std::string_view> content_type);

}  // namespace brackmoor::cloud
