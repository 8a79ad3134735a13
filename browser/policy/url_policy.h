// The URL policy of one browser session: its resolver and clock, the
// configured and granted origins, and the cache of recent resolutions. The
// session holds it behind a shared handle; its proxy's connections and the
// chat's navigations evaluate against it at once.
#pragma once

#include "browser/policy/host_resolver.h"
#include "browser/policy/policy_clock.h"
#include "browser/policy/resolution_cache.h"
#include "browser/policy/url_policy_error.h"

#include <chrono>
#include <expected>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace brackmoor::browser {

/// How long one resolution stays valid.
inline constexpr std::chrono::seconds kResolutionLifetime{60};

/// Whether an origin text is in the configured set and in the granted
/// local-preview set.
struct OriginGrantFlags {
  bool allowed = false;  ///< configured by the user ("allowedOrigins")
  bool granted = false;  ///< granted as a local preview for this session
};

class UrlPolicy {
 public:
  /// A policy with no grants, an empty cache and a cache lifetime of 60 s,
  /// measured by `clock`.
  explicit UrlPolicy(std::shared_ptr<HostResolver> resolver,
                     std::shared_ptr<PolicyClock> clock = steady_policy_clock());
  UrlPolicy(const UrlPolicy&) = delete;
  UrlPolicy& operator=(const UrlPolicy&) = delete;

  /// Adds the origin of an exact http or https origin text
  /// (`parse_exact_origin`) to the configured set and returns it; `Invalid`
  /// changes nothing.
  std::expected<std::string, UrlPolicyError> allow_configured_origin(std::string_view text);
  /// Adds the origin of a loopback http or https URL
  /// (`parse_loopback_origin`) to the granted set and returns it;
  /// `NotLoopbackPreview` changes nothing.
  std::expected<std::string, UrlPolicyError> grant_local_preview_origin(std::string_view text);
  /// Whether the exact origin text (`parse_exact_origin`; false when it
  /// fails) is configured or granted.
  bool origin_is_granted(std::string_view text) const;
  /// The flags of an origin text taken as given, under the read lock.
  OriginGrantFlags lookup_origin_grants(std::string_view origin) const;

  /// The resolver the evaluations ask.
  HostResolver& resolver() const { return *resolver_; }
  /// The clock of the cache and of the resolver's time limit.
  PolicyClock& clock() const { return *clock_; }
  /// The session's recent resolutions.
  ResolutionCache& cache() const { return cache_; }
  /// How long a cached resolution stays valid.
  std::chrono::steady_clock::duration cache_lifetime() const { return cache_lifetime_; }

 private:
  std::shared_ptr<HostResolver> resolver_;
  std::shared_ptr<PolicyClock> clock_;
  mutable std::shared_mutex grants_mutex_;
  std::set<std::string, std::less<>> allowed_;
  std::set<std::string, std::less<>> granted_;
  mutable ResolutionCache cache_;
  std::chrono::steady_clock::duration cache_lifetime_ = kResolutionLifetime;
};

/// A new shared policy over `resolver` (a session passes a shared
/// `SystemResolver`).
std::shared_ptr<UrlPolicy> new_browser_policy(std::shared_ptr<HostResolver> resolver,
                                              std::shared_ptr<PolicyClock> clock = steady_policy_clock());

}  // namespace brackmoor::browser
