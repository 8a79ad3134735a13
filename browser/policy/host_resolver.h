// The seam through which the policy turns a host name into addresses: the
// system's lookup in the product, a strict table in the component tests
// (public names cannot resolve inside the tests' private network).
#pragma once

#include "browser/policy/ip_address.h"
#include "browser/policy/url_policy_error.h"
#include "common/async/task.h"

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace brackmoor::browser {

/// The most addresses one name may resolve to; one more refuses the answer.
inline constexpr std::size_t kMaxResolvedAddresses = 16;

/// A resolver's answer: the addresses in the resolver's order, or
/// `UnpermittedResolution` or `ResolutionFailed`.
using ResolvedAddresses = std::expected<std::vector<IpAddress>, UrlPolicyError>;

/// Turns a normalised host name (never an IP literal) into addresses.
/// Shared by the evaluations of every connection of a session, so an
/// implementation is safe to call from several threads at once.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  /// The host's addresses; a failed lookup is `ResolutionFailed`, an answer
  /// of more than `kMaxResolvedAddresses` is `UnpermittedResolution`. Has no
  /// time limit of its own: the caller bounds it and may abandon it.
  virtual common::async::Task<ResolvedAddresses> resolve_host(std::string host) = 0;
};

}  // namespace brackmoor::browser
