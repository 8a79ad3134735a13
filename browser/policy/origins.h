// Origins: the ASCII serialisation of a URL's origin, the exact origins a
// user configures and the loopback origins a session may grant.
#pragma once

#include "browser/policy/url_policy_error.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::url {
struct Url;
}  // namespace brackmoor::common::url

namespace brackmoor::browser {

/// The ASCII serialisation of a parsed URL's origin: scheme, "://", host and
/// ":" port when the port is not the scheme's default ("null" for a URL
/// without a tuple origin).
std::string origin_text(const common::url::Url& url);

/// The origin of an exact http or https origin text: no user name or
/// password, path "/" only, no query (not even an empty one), no fragment.
/// Anything else is `Invalid`.
std::expected<std::string, UrlPolicyError> parse_exact_origin(std::string_view text);

/// The origin of an http or https URL without credentials whose normalised
/// host is "localhost", an IPv4 address in 127.0.0.0/8 or ::1 (path, query
/// and fragment are not examined); none for anything else.
std::optional<std::string> parse_loopback_origin(std::string_view text);

}  // namespace brackmoor::browser
