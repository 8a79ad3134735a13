// The refusals of the URL policy: ten kinds without data, each with its
// display text.
#pragma once

#include <cstdint>
#include <string_view>

namespace brackmoor::browser {

/// Why the policy refuses a URL, an origin or an answer of the resolver, in
/// their fixed order. An evaluation gives the first nine; a local-preview
/// grant gives the last.
enum class UrlPolicyError : std::uint8_t {
  MissingOrTooLong,       ///< "URL is missing or exceeds the allowed length"
  Invalid,                ///< "URL is invalid"
  Protocol,               ///< "URL protocol is not allowed"
  Credentials,            ///< "credentials embedded in URLs are never allowed"
  NoHost,                 ///< "URL has no hostname"
  PrivateHostname,        ///< "private or internal hostnames require exact origin approval"
  BlockedAddress,         ///< "private, reserved, or non-unicast addresses are blocked"
  UnpermittedResolution,  ///< "hostname did not resolve exclusively to permitted addresses"
  ResolutionFailed,       ///< "hostname could not be resolved safely"
  NotLoopbackPreview,     ///< "only an exact loopback origin may be granted as a local preview"
};

/// The display text of a refusal (the texts above).
std::string_view fmt_url_policy_error(UrlPolicyError error);

}  // namespace brackmoor::browser
