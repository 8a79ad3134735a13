// The judgement of one URL by a session's policy: the refusal, or the
// target with the exact addresses that were checked. A connection goes to
// those addresses only, so a name that resolves differently later cannot
// take the browser anywhere the policy did not see.
#pragma once

#include "browser/policy/ip_address.h"
#include "browser/policy/url_policy_error.h"
#include "common/async/task.h"
#include "common/url/url.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::browser {

class UrlPolicy;

/// The longest URL text the policy reads, in bytes.
inline constexpr std::size_t kMaxPolicyUrlBytes = 4096;
/// How long the resolver may take before the lookup is abandoned.
inline constexpr std::chrono::seconds kResolveTimeLimit{5};
/// The schemes of a page a chat opens (navigation, the inspector, the
/// agent's authorization); the proxy passes one scheme per route.
inline constexpr std::array<std::string_view, 4> kPageSchemes = {"http", "https", "ws", "wss"};

/// A URL the policy let through.
struct EvaluatedUrl {
  common::url::Url url;  ///< as the WHATWG parser read it; it has a host
  std::string origin;    ///< the ASCII serialisation of its origin
  std::string host;      ///< the normalised host (no brackets, no trailing dot)
  std::uint16_t port = 0;  ///< the URL's port, else the scheme's default
  /// The validated addresses, 1 to 16: canonical, each once, in the
  /// resolver's order (or the one literal). The only ones to connect to.
  std::vector<IpAddress> addresses;
  bool allowed = false;  ///< the origin is configured
  bool granted = false;  ///< the origin is configured or granted
  bool preview = false;  ///< the origin is a granted local preview

  /// The first validated address.
  const IpAddress& first_address() const { return addresses.front(); }
  /// 4 or 6, the family of the first validated address.
  std::uint8_t family() const { return first_address().family(); }
};

/// What an evaluation answers.
using PolicyDecision = std::expected<EvaluatedUrl, UrlPolicyError>;

/// Judges `url` against `policy` for a caller that accepts `schemes`
/// (lower case): the length, the parse, the scheme, credentials, the host,
/// the grants, private names, the addresses (the literal, the cache, or the
/// resolver within 5 s), the grants again, the count, each address's class,
/// mixed answers and the port, in that order; the first failure decides.
/// Suspends only on the resolver; changes nothing but the cache. It races
/// the resolver against its limit, so it runs on a strand.
common::async::Task<PolicyDecision> evaluate_url_policy(std::shared_ptr<const UrlPolicy> policy, std::string url,
                                                        std::vector<std::string> schemes);

/// The addresses of a normalised host that is no IP literal: the cached
/// answer while it is valid, else the resolver's within 5 s, cached.
/// `ResolutionFailed` when the limit passes or the lookup fails,
/// `UnpermittedResolution` for no answer or more than 16.
common::async::Task<std::expected<std::vector<IpAddress>, UrlPolicyError>> resolve_host_addresses(
    std::shared_ptr<const UrlPolicy> policy, std::string host);

}  // namespace brackmoor::browser
