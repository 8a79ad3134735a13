/*
 * Judges one URL in stages, and the first stage that fails supplies the refusal.
 * `evaluate_url_policy` reads the text, looks up the origin's grants, refuses ungranted private
 * names, gathers candidate addresses and hands them to `validate_addresses`, whose output the
 * target carries. A literal host is its own candidate; another name goes through
 * `resolve_host_addresses`, which consults the policy's cache before it races the resolver against
 * the clock. The cache holds resolver answers, not verdicts, so cached addresses are still
 * classified under the grants of the current evaluation.
 */
#include "browser/policy/evaluate_url_policy.h"

#include "browser/policy/host_names.h"
#include "browser/policy/origins.h"
#include "browser/policy/url_policy.h"
#include "common/async/race.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace brackmoor::browser {
namespace {

using common::async::Task;
using common::url::Url;
using Addresses = std::vector<IpAddress>;

// Steps 1 to 5: the URL text on its own.
std::expected<Url, UrlPolicyError> read_url(std::string_view text, const std::vector<std::string>& schemes) {
  // Checked before the parse, so the parser gets at most 4096 bytes; a text of exactly 4096 still
  // passes.
  if (text.empty() || text.size() > kMaxPolicyUrlBytes) return std::unexpected(UrlPolicyError::MissingOrTooLong);
  auto url = common::url::parse_url(text);
  if (!url) return std::unexpected(UrlPolicyError::Invalid);
  if (std::find(schemes.begin(), schemes.end(), url->scheme) == schemes.end()) {
    return std::unexpected(UrlPolicyError::Protocol);
  }
  if (!url->username.empty() || !url->password.empty()) return std::unexpected(UrlPolicyError::Credentials);
  // A host that normalises to nothing, such as one made only of dots, counts as no host. Past this
  // line the caller may dereference `url.host`.
  if (!url->host || normalize_host(*url->host).empty()) return std::unexpected(UrlPolicyError::NoHost);
  return std::move(*url);
}

// Either flag lifts the private-name and blocked-address refusals, but `validate_addresses` still
// holds an origin with `flags.granted` to loopback.
bool is_granted(const OriginGrantFlags& flags) { return flags.allowed || flags.granted; }

std::optional<UrlPolicyError> private_name_refusal(const OriginGrantFlags& flags, std::string_view host) {
  if (!is_granted(flags) && is_private_hostname(host)) return UrlPolicyError::PrivateHostname;
  return std::nullopt;
}

// Steps 10 to 12: every candidate's class against the grants.
std::expected<Addresses, UrlPolicyError> validate_addresses(const Addresses& candidates,
                                                            const OriginGrantFlags& flags) {
  // An empty list would pass the loop below untouched and leave `first_address()` without an
  // element to return.
  if (candidates.empty() || candidates.size() > kMaxResolvedAddresses) {
    return std::unexpected(UrlPolicyError::UnpermittedResolution);
  }
  Addresses validated;
  bool some_permitted = false;
  bool some_blocked = false;
  for (const auto& candidate : candidates) {
    const IpAddress address = canonical_address(candidate);
    const bool permitted = is_permitted_address(address);
    (permitted ? some_permitted : some_blocked) = true;
    if (!permitted && !is_granted(flags)) return std::unexpected(UrlPolicyError::BlockedAddress);
    if (flags.granted && !is_loopback_address(address)) return std::unexpected(UrlPolicyError::UnpermittedResolution);
    if (std::find(validated.begin(), validated.end(), address) == validated.end()) validated.push_back(address);
  }
  if (some_permitted && some_blocked) return std::unexpected(UrlPolicyError::UnpermittedResolution);
  return validated;
}

// Takes both parameters by value so that the coroutine frame owns them: the policy stays alive for
// as long as the lookup's frame does.
Task<ResolvedAddresses> ask_resolver(std::shared_ptr<const UrlPolicy> policy, std::string host) {
  co_return co_await policy->resolver().resolve_host(std::move(host));
}

}  // namespace

Task<std::expected<Addresses, UrlPolicyError>> resolve_host_addresses(std::shared_ptr<const UrlPolicy> policy,
                                                                      std::string host) {
  if (auto cached = policy->cache().find(host, policy->clock().now())) co_return std::move(*cached);
  auto answer = co_await common::async::detail::first_or_stop(ask_resolver(policy, host),
                                                              policy->clock().sleep_quietly(kResolveTimeLimit));
  // Two levels of failure: an empty `answer` means the lookup did not win the race, an error
  // inside it is the resolver's own.
  if (!answer) co_return std::unexpected(UrlPolicyError::ResolutionFailed);
  if (!*answer) co_return std::unexpected(answer->error());
  if (answer->value().empty() || answer->value().size() > kMaxResolvedAddresses) {
    co_return std::unexpected(UrlPolicyError::UnpermittedResolution);
  }
  // The clock is read again, so the lifetime runs from the answer's arrival and not from the
  // question. Failures have returned above and are not cached; the next call asks the resolver
  // again.
  policy->cache().insert(host, answer->value(), policy->clock().now(), policy->cache_lifetime());
  co_return std::move(answer->value());
}

Task<PolicyDecision> evaluate_url_policy(std::shared_ptr<const UrlPolicy> policy, std::string text,
                                         std::vector<std::string> schemes) {
  auto url = read_url(text, schemes);
  if (!url) co_return std::unexpected(url.error());
  EvaluatedUrl target;
  target.url = std::move(*url);
  target.host = normalize_host(*target.url.host);
  target.origin = origin_text(target.url);
  OriginGrantFlags flags = policy->lookup_origin_grants(target.origin);
  if (const auto refusal = private_name_refusal(flags, target.host)) co_return std::unexpected(*refusal);
  Addresses candidates;
  if (const auto literal = parse_ip_address(target.host)) {
    candidates.push_back(*literal);
  } else {
    auto resolved = co_await resolve_host_addresses(policy, target.host);
    if (!resolved) co_return std::unexpected(resolved.error());
    candidates = std::move(*resolved);
    // The grants may have changed while the resolver ran.
    flags = policy->lookup_origin_grants(target.origin);
    // A grant withdrawn during the lookup must not carry a name like app.test through, so the
    // check repeats on the fresh flags, which `validate_addresses` then uses too.
    if (const auto refusal = private_name_refusal(flags, target.host)) co_return std::unexpected(*refusal);
  }
  auto validated = validate_addresses(candidates, flags);
  if (!validated) co_return std::unexpected(validated.error());
  const auto port = target.url.port ? target.url.port : common::url::default_port(target.url.scheme);
  if (!port) co_return std::unexpected(UrlPolicyError::Invalid);
  target.port = *port;
  target.addresses = std::move(*validated);
  target.allowed = flags.allowed;
  // Wider than the flag of the same name: flags with only `allowed` set give `granted` true and
  // `preview` false.
  target.granted = is_granted(flags);
  target.preview = flags.granted;
  co_return target;
}

}  // namespace brackmoor::browser
