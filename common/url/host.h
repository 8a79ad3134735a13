// The host of a web address: domains, IPv4 and IPv6 addresses and opaque
// hosts, parsed and serialized by the standard. Internal to the URL parser.
#pragma once

#include "common/url/url.h"

#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::common::url {

/// Parses the host text of a URL (between "//" or "@" and the port or path)
/// and returns its serialization: for a special scheme a lower-case ASCII
/// domain or a dotted IPv4 address, for other schemes an opaque host
/// (percent-encoded); an IPv6 address in brackets for both. `input` may be
/// empty only when `special` is false.
std::expected<std::string, UrlError> parse_host(std::string_view input, bool special);

/// Whether a domain's last label (a trailing "." left out) is a number, which
/// makes the host an IPv4 address.
bool domain_ends_in_number(std::string_view domain);

/// A failed parse whose reason is `message`; the URL parser's and the host
/// parser's failures alike.
std::unexpected<UrlError> url_failure(std::string_view message);

}  // namespace brackmoor::common::url
