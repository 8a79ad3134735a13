// Domain names to their ASCII form by Unicode IDNA compatibility processing
// (UTS #46), as web addresses need it. Internal to the URL parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::url {

/// The standard's "domain to ASCII" (not strict) of the UTF-8 `domain`:
/// UTS #46 ToASCII without hyphen or DNS length checks, with the Bidi and
/// joiner checks, non-transitional, without the STD3 rules. None when it
/// records an error, gives the empty string, or `domain` is not UTF-8.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace brackmoor::common::url
