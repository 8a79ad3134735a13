/*
 * Maps each refusal to a fixed English text.
 */
#include "browser/policy/url_policy_error.h"

namespace brackmoor::browser {

// The views point at string literals, so they stay valid for the whole run and callers need not
// copy them.
std::string_view fmt_url_policy_error(UrlPolicyError error) {
  switch (error) {
    case UrlPolicyError::MissingOrTooLong:
      return "URL is missing or exceeds the allowed length";
    case UrlPolicyError::Invalid:
      return "URL is invalid";
    case UrlPolicyError::Protocol:
      return "URL protocol is not allowed";
    case UrlPolicyError::Credentials:
      return "credentials embedded in URLs are never allowed";
    case UrlPolicyError::NoHost:
      return "URL has no hostname";
    case UrlPolicyError::PrivateHostname:
      return "private or internal hostnames require exact origin approval";
    case UrlPolicyError::BlockedAddress:
      return "private, reserved, or non-unicast addresses are blocked";
    case UrlPolicyError::UnpermittedResolution:
      return "hostname did not resolve exclusively to permitted addresses";
    case UrlPolicyError::ResolutionFailed:
      return "hostname could not be resolved safely";
    case UrlPolicyError::NotLoopbackPreview:
      return "only an exact loopback origin may be granted as a local preview";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. The switch has no
  // default, which lets compilers warn when a new enumerator lacks its text.
  return "URL is invalid";
}

}  // namespace brackmoor::browser
