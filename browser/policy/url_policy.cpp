/*
 * Keeps two sets of origins, configured and granted, behind one shared mutex. Texts are parsed
 * before the lock is taken, and the sets hold what the parser returned, so a check has to parse
 * its text the same way before it looks it up.
 */
#include "browser/policy/url_policy.h"

#include "browser/policy/origins.h"

#include <mutex>

namespace brackmoor::browser {

UrlPolicy::UrlPolicy(std::shared_ptr<HostResolver> resolver, std::shared_ptr<PolicyClock> clock)
    : resolver_(std::move(resolver)), clock_(std::move(clock)) {}

std::expected<std::string, UrlPolicyError> UrlPolicy::allow_configured_origin(std::string_view text) {
  auto origin = parse_exact_origin(text);
  if (!origin) return origin;
  const std::unique_lock lock(grants_mutex_);
  allowed_.insert(*origin);
  return origin;
}

std::expected<std::string, UrlPolicyError> UrlPolicy::grant_local_preview_origin(std::string_view text) {
  auto origin = parse_loopback_origin(text);
  // Whatever the parser's reason was, the caller gets this one error.
  if (!origin) return std::unexpected(UrlPolicyError::NotLoopbackPreview);
  const std::unique_lock lock(grants_mutex_);
  granted_.insert(*origin);
  return std::move(*origin);
}

bool UrlPolicy::origin_is_granted(std::string_view text) const {
  const auto origin = parse_exact_origin(text);
  if (!origin) return false;
  const auto flags = lookup_origin_grants(*origin);
  return flags.allowed || flags.granted;
}

OriginGrantFlags UrlPolicy::lookup_origin_grants(std::string_view origin) const {
  const std::shared_lock lock(grants_mutex_);
  // Both sets are read under one lock, so the flags describe the same moment. The text is not
  // parsed here: one spelled differently from the stored origin is not found.
  return {allowed_.contains(origin), granted_.contains(origin)};
}

std::shared_ptr<UrlPolicy> new_browser_policy(std::shared_ptr<HostResolver> resolver,
                                              std::shared_ptr<PolicyClock> clock) {
  return std::make_shared<UrlPolicy>(std::move(resolver), std::move(clock));
}

}  // namespace brackmoor::browser
