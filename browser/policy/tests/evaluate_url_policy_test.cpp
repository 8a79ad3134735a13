// The evaluation of one URL over a strict table of names and a clock moved
// by hand: every refusal in its order, the grants, the address checks and
// the resolution cache.
#include "browser/policy/evaluate_url_policy.h"
#include "browser/policy/tests/support/policy_test_support.h"
#include "browser/policy/url_policy.h"
#include "common/async/tests/support/async_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::browser {
namespace {

using common::async::Task;
using common::async::testing::AsyncTest;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::is_ready;
using common::async::testing::start_here;
using testing::addresses;
using testing::ManualPolicyClock;
using testing::TableResolver;

// Puts single URLs through evaluate_url_policy and checks either the error or the validated target
// that comes back. The fixture joins one table of names and one hand-moved clock to a policy,
// evaluate runs the coroutine to its end, and refusal reduces the decision to its error. Grants,
// table answers and cached resolutions last for the whole test, so later lines depend on earlier
// ones. Two tests build their own subject: one a policy whose resolver changes the grants, the
// other a bare ResolutionCache that is given its times directly.
const std::vector<std::string> kPage(kPageSchemes.begin(), kPageSchemes.end());

class EvaluateUrlPolicyTest : public AsyncTest {
 protected:
  EvaluateUrlPolicyTest() {
    // Both addresses are public, one of each family with IPv4 first, so this name passes without a
    // grant.
    resolver->set("example.com", addresses({"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"}));
  }

  PolicyDecision evaluate(std::string url, std::vector<std::string> schemes = kPage) {
    return run(evaluate_url_policy(policy, std::move(url), std::move(schemes)));
  }
  // An accepted URL gives an empty optional, so comparing the result with an error fails cleanly
  // instead of reading an error that is not there.
  std::optional<UrlPolicyError> refusal(std::string url, std::vector<std::string> schemes = kPage) {
    const auto decision = evaluate(std::move(url), std::move(schemes));
    if (decision) return std::nullopt;
    return decision.error();
  }

  std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
  std::shared_ptr<ManualPolicyClock> clock = std::make_shared<ManualPolicyClock>();
  // Built from the two members above, so it must follow them. The clock it shares with the test
  // drives both the cache's expiry and the time limit on a lookup.
  std::shared_ptr<UrlPolicy> policy = new_browser_policy(resolver, clock);
};

// Pairs a URL with its error and the error's wording; the wording is checked through
// fmt_url_policy_error, apart from the evaluation.
struct RefusalCase {
  std::string url;
  UrlPolicyError error;
  const char* text;
};

// Each refusal the evaluation gives, with its text; none of these reaches
// the resolver but the names the fixture or the case answers.
TEST_F(EvaluateUrlPolicyTest, EachRefusalWithItsText) {
  // Every address here is public, so it is their number that refuses the name and not their class.
  resolver->set("seventeen.example", addresses({"1.0.0.1", "1.0.0.2", "1.0.0.3", "1.0.0.4", "1.0.0.5", "1.0.0.6",
                                                "1.0.0.7", "1.0.0.8", "1.0.0.9", "1.0.0.10", "1.0.0.11", "1.0.0.12",
                                                "1.0.0.13", "1.0.0.14", "1.0.0.15", "1.0.0.16", "1.0.0.17"}));
  // A lookup that succeeds with no addresses is refused as UnpermittedResolution, unlike the
  // failed lookup on the next line, which gives ResolutionFailed.
  resolver->set("empty.example", std::vector<IpAddress>{});
  resolver->set("broken.example", std::unexpected(UrlPolicyError::ResolutionFailed));
  // One private address is enough to refuse the name, even with a public one listed before it.
  resolver->set("mixed.example", addresses({"93.184.216.34", "192.168.1.1"}));
  const RefusalCase kCases[] = {
      {"", UrlPolicyError::MissingOrTooLong, "URL is missing or exceeds the allowed length"},
      {"http://example.com/" + std::string(4097 - 19, 'a'), UrlPolicyError::MissingOrTooLong,
       "URL is missing or exceeds the allowed length"},
      {"not a url", UrlPolicyError::Invalid, "URL is invalid"},
      {"http://exa mple.com/", UrlPolicyError::Invalid, "URL is invalid"},
      {"ftp://example.com/", UrlPolicyError::Protocol, "URL protocol is not allowed"},
      {"file:///etc/passwd", UrlPolicyError::Protocol, "URL protocol is not allowed"},
      {"http://u@example.com/", UrlPolicyError::Credentials, "credentials embedded in URLs are never allowed"},
      {"http://:p@example.com/", UrlPolicyError::Credentials, "credentials embedded in URLs are never allowed"},
      {"http://u:p@127.0.0.1:8000/", UrlPolicyError::Credentials, "credentials embedded in URLs are never allowed"},
      {"http://./", UrlPolicyError::NoHost, "URL has no hostname"},
      {"http://app.local/", UrlPolicyError::PrivateHostname,
       "private or internal hostnames require exact origin approval"},
      {"http://localhost./", UrlPolicyError::PrivateHostname,
       "private or internal hostnames require exact origin approval"},
      {"http://App.LocalHost/", UrlPolicyError::PrivateHostname,
       "private or internal hostnames require exact origin approval"},
      {"https://site.test./", UrlPolicyError::PrivateHostname,
       "private or internal hostnames require exact origin approval"},
      {"http://192.168.1.20/", UrlPolicyError::BlockedAddress, "private, reserved, or non-unicast addresses are blocked"},
      {"http://127.0.0.1:3000/", UrlPolicyError::BlockedAddress,
       "private, reserved, or non-unicast addresses are blocked"},
      {"http://[::ffff:127.0.0.1]/", UrlPolicyError::BlockedAddress,
       "private, reserved, or non-unicast addresses are blocked"},
      {"http://0x7f.1/", UrlPolicyError::BlockedAddress, "private, reserved, or non-unicast addresses are blocked"},
      {"http://[fe80::1]/", UrlPolicyError::BlockedAddress, "private, reserved, or non-unicast addresses are blocked"},
      {"http://[::]/", UrlPolicyError::BlockedAddress, "private, reserved, or non-unicast addresses are blocked"},
      {"http://mixed.example/", UrlPolicyError::BlockedAddress,
       "private, reserved, or non-unicast addresses are blocked"},
      {"http://seventeen.example/", UrlPolicyError::UnpermittedResolution,
       "hostname did not resolve exclusively to permitted addresses"},
      {"http://empty.example/", UrlPolicyError::UnpermittedResolution,
       "hostname did not resolve exclusively to permitted addresses"},
      {"http://broken.example/", UrlPolicyError::ResolutionFailed, "hostname could not be resolved safely"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(refusal(c.url), c.error) << c.url;
    EXPECT_EQ(fmt_url_policy_error(c.error), c.text);
  }
  // The tenth: only a grant gives it.
  EXPECT_EQ(policy->grant_local_preview_origin("http://10.0.0.1/"),
            std::unexpected(UrlPolicyError::NotLoopbackPreview));
  EXPECT_EQ(fmt_url_policy_error(UrlPolicyError::NotLoopbackPreview),
            "only an exact loopback origin may be granted as a local preview");
  // A refused resolution is not cached.
  EXPECT_EQ(refusal("http://broken.example/"), UrlPolicyError::ResolutionFailed);
  // One lookup came from the loop and one from the repeat above; a cached failure would have left
  // the count at one.
  EXPECT_EQ(resolver->asked("broken.example"), 2u);
}

TEST_F(EvaluateUrlPolicyTest, TheOrderOfTheChecksDecides) {
  // Too long before anything is parsed; a scheme before credentials;
  // credentials before a private name; a private name before addresses.
  EXPECT_EQ(refusal("ftp://u:p@" + std::string(4100, 'a')), UrlPolicyError::MissingOrTooLong);
  // This URL has three faults, its scheme, its credentials and its private name, and the scheme is
  // the one reported.
  EXPECT_EQ(refusal("ftp://u:p@app.local/"), UrlPolicyError::Protocol);
  EXPECT_EQ(refusal("http://u:p@app.local/"), UrlPolicyError::Credentials);
  EXPECT_EQ(refusal("http://printer.local/"), UrlPolicyError::PrivateHostname);
  // The caller's schemes are compared after the parser lowered them.
  EXPECT_TRUE(evaluate("HTTP://EXAMPLE.COM/", {"http"}));
  // The same URL passes with the default list, so the refusal comes from the list handed in.
  EXPECT_EQ(refusal("https://example.com/", {"http"}), UrlPolicyError::Protocol);
  // The name was refused by its suffix, before any lookup was made.
  EXPECT_EQ(resolver->asked("printer.local"), 0u);
}

TEST_F(EvaluateUrlPolicyTest, APublicNameAnswersItsValidatedTarget) {
  // Nineteen characters of prefix and 4077 of path make exactly 4096, the longest URL accepted.
  const std::string url = "http://example.com/" + std::string(4096 - 19, 'a');
  const auto at_limit = evaluate(url);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->addresses, addresses({"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"}));
  EXPECT_EQ(at_limit->origin, "http://example.com");
  EXPECT_EQ(at_limit->host, "example.com");
  EXPECT_EQ(at_limit->port, 80);
  // The target holds addresses of both families, the IPv4 one first, and reports 4.
  EXPECT_EQ(at_limit->family(), 4);
  // A public name needs no grant, so none of the three marks is set.
  EXPECT_FALSE(at_limit->granted || at_limit->allowed || at_limit->preview);

  const auto tls = evaluate("wss://Example.COM./chat");
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->port, 443);
  // Case and the trailing dot are gone from the host, while the port came from the wss scheme.
  EXPECT_EQ(tls->host, "example.com");
  EXPECT_EQ(evaluate("https://example.com:8443/")->port, 8443);
  // A literal address is its own target; the table has no entry for it.
  EXPECT_EQ(evaluate("http://8.8.8.8:53/")->addresses, addresses({"8.8.8.8"}));
}

TEST_F(EvaluateUrlPolicyTest, ADuplicateAnswerIsKeptOnceInCanonicalForm) {
  resolver->set("twice.example", addresses({"1.2.3.4", "::ffff:1.2.3.4", "1.2.3.4", "2a00::1"}));
  const auto decision = evaluate("http://twice.example/");
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->addresses, addresses({"1.2.3.4", "2a00::1"}));
}

TEST_F(EvaluateUrlPolicyTest, AConfiguredOriginMayBePrivateButNotMixed) {
  resolver->set("db.internal", addresses({"10.0.0.5"}));
  resolver->set("split.example", addresses({"10.0.0.5", "93.184.216.34"}));
  // The port is part of what is configured: 8080 is let in here, and 8081 on the same host is
  // refused further down.
  ASSERT_TRUE(policy->allow_configured_origin("http://db.internal:8080"));
  ASSERT_TRUE(policy->allow_configured_origin("http://split.example"));
  ASSERT_TRUE(policy->allow_configured_origin("http://192.168.1.20"));
  const auto configured = evaluate("http://db.internal:8080/x?y");
  ASSERT_TRUE(configured);
  // A configured origin is marked both allowed and granted, but it is no preview.
  EXPECT_TRUE(configured->allowed && configured->granted);
  EXPECT_FALSE(configured->preview);
  EXPECT_EQ(configured->addresses, addresses({"10.0.0.5"}));
  // Without the configuration a mixed answer gives BlockedAddress, as mixed.example does above.
  // With it, private addresses may pass, but not alongside public ones.
  EXPECT_EQ(refusal("http://split.example/"), UrlPolicyError::UnpermittedResolution);
  EXPECT_TRUE(evaluate("http://192.168.1.20/"));
  // The grant is the exact origin: another port or scheme is not it.
  EXPECT_EQ(refusal("http://db.internal:8081/"), UrlPolicyError::PrivateHostname);
  // The grant was for http, so the same address under https is judged as if nothing had been
  // configured.
  EXPECT_EQ(refusal("https://192.168.1.20/"), UrlPolicyError::BlockedAddress);
}

TEST_F(EvaluateUrlPolicyTest, ALocalPreviewReachesLoopbackOnly) {
  resolver->set("localhost", addresses({"127.0.0.1", "::1"}));
  resolver->set("dev.localhost", addresses({"127.0.0.1", "10.0.0.1"}));
  // The path, query and fragment are dropped, and the origin that was granted is returned.
  ASSERT_EQ(policy->grant_local_preview_origin("http://127.0.0.1:3000/app?x#y"), "http://127.0.0.1:3000");
  ASSERT_TRUE(policy->grant_local_preview_origin("http://[::1]:5173"));
  ASSERT_TRUE(policy->grant_local_preview_origin("http://localhost:4000/"));
  // A name below localhost cannot be granted as a preview, even though one of its table addresses
  // is loopback.
  ASSERT_FALSE(policy->grant_local_preview_origin("http://dev.localhost/"));

  const auto v4 = evaluate("http://127.0.0.1:3000/");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->preview && v4->granted);
  EXPECT_EQ(v4->addresses, addresses({"127.0.0.1"}));
  const auto v6 = evaluate("http://[::1]:5173/");
  ASSERT_TRUE(v6);
  // The host comes without the brackets it has in the URL.
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->family(), 6);
  EXPECT_EQ(evaluate("http://localhost:4000/")->addresses, addresses({"127.0.0.1", "::1"}));
  // A preview that is also configured is held to loopback all the same.
  ASSERT_TRUE(policy->allow_configured_origin("http://localhost:4000"));
  // The evaluation above has cached the old answer, so this one is not seen until the clock has
  // moved a full lifetime.
  resolver->set("localhost", addresses({"127.0.0.1", "192.168.1.1"}));
  clock->advance(kResolutionLifetime);
  EXPECT_EQ(refusal("http://localhost:4000/"), UrlPolicyError::UnpermittedResolution);
}

// A resolver that configures the origin it is asked about while it answers.
class GrantingResolver final : public HostResolver {
 public:
  // Weak, because the policy is built with this resolver and a shared pointer back could keep both
  // alive for good.
  std::weak_ptr<UrlPolicy> policy;
  Task<ResolvedAddresses> resolve_host(std::string host) override {
    // Adds the origin in the middle of the lookup. It has no port, so it matches a plain http URL
    // on the default port.
    if (auto held = policy.lock()) (void)held->allow_configured_origin("http://" + host);
    co_return addresses({"10.0.0.7"});
  }
};

TEST_F(EvaluateUrlPolicyTest, TheGrantsAreReadAgainAfterTheResolver) {
  auto granting = std::make_shared<GrantingResolver>();
  auto late = new_browser_policy(granting, clock);
  // Must be set before the evaluation, or the resolver finds no policy to change and the private
  // address is refused.
  granting->policy = late;
  const auto decision = run(evaluate_url_policy(late, "http://dev.example/", kPage));
  ASSERT_TRUE(decision);
  EXPECT_TRUE(decision->allowed);
  EXPECT_EQ(decision->addresses, addresses({"10.0.0.7"}));
}

TEST_F(EvaluateUrlPolicyTest, ACachedNameIsAskedAgainOnlyAtItsExpiry) {
  ASSERT_TRUE(evaluate("http://example.com/"));
  ASSERT_TRUE(evaluate("https://example.com/other"));
  // The two URLs differ in scheme and path but share one entry, because the cache goes by host
  // name.
  EXPECT_EQ(resolver->asked("example.com"), 1u);
  // Stops one nanosecond short of the expiry, the last moment at which the entry may still be
  // used.
  clock->advance(kResolutionLifetime - std::chrono::nanoseconds(1));
  // The cached answer is used as it was, whatever the resolver says now.
  resolver->set("example.com", addresses({"192.168.0.1"}));
  ASSERT_TRUE(evaluate("http://example.com/"));
  EXPECT_EQ(resolver->asked("example.com"), 1u);
  // At exactly the full lifetime the entry has expired, so the next evaluation asks the resolver
  // again.
  clock->advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(refusal("http://example.com/"), UrlPolicyError::BlockedAddress);
  EXPECT_EQ(resolver->asked("example.com"), 2u);
  // The new answer replaced the old one; every use checks it again, so a
  // grant made now counts at once.
  ASSERT_TRUE(policy->allow_configured_origin("http://example.com"));
  EXPECT_EQ(evaluate("http://example.com/")->addresses, addresses({"192.168.0.1"}));
  // The answer that was refused a moment ago had been cached all the same, so the new grant could
  // use it without a third lookup. A failed lookup, by contrast, leaves no entry.
  EXPECT_EQ(resolver->asked("example.com"), 2u);
}

TEST_F(EvaluateUrlPolicyTest, AResolverThatHangsIsAbandonedAtFiveSeconds) {
  resolver->hang("slow.example");
  const std::string url = "http://slow.example/";
  run([&]() -> Task<void> {
    auto pending = co_await start_here(evaluate_url_policy(policy, url, kPage));
    // The time limit must already be sleeping on the clock before it is moved; otherwise the
    // advance would pass before the limit began to count.
    CO_ASSERT_TRUE(co_await eventually([&] { return clock->sleepers() == 1; }));
    clock->advance(kResolveTimeLimit - std::chrono::milliseconds(1));
    // Still one sleeper a millisecond before the limit, so the advance did not wake it.
    CO_ASSERT_TRUE(co_await eventually([&] { return clock->sleepers() == 1; }));
    EXPECT_FALSE(is_ready(pending));
    clock->advance(std::chrono::milliseconds(1));
    const auto decision = co_await finish(pending);
    EXPECT_EQ(decision, std::unexpected(UrlPolicyError::ResolutionFailed));
  }());
  // An abandoned lookup leaves nothing behind, so the next request for the name would start
  // afresh.
  EXPECT_EQ(policy->cache().size(), 0u);
}

TEST(ResolutionCacheTest, TheFullCacheDropsTheEntryThatExpiresFirst) {
  ResolutionCache cache;
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  const auto answer = addresses({"1.2.3.4"});
  // Inserted in a shuffled order of expiry: name i expires at start + i s.
  for (std::size_t k = 0; k < kResolutionCacheEntries; ++k) {
    // Stepping by 7919, a prime, visits every index once as long as the capacity is not a multiple
    // of it. A repeated index would refresh an entry instead of adding one, and the size check
    // below would fail.
    const std::size_t i = (k * 7919) % kResolutionCacheEntries;
    // The lifetime is 100 + i seconds, so n0 ends first at 100 s and n3 ends at 103 s.
    cache.insert("n" + std::to_string(i), answer, start, std::chrono::seconds(100 + i));
  }
  ASSERT_EQ(cache.size(), kResolutionCacheEntries);
  // A name already held is refreshed without dropping another.
  cache.insert("n5", answer, start, std::chrono::seconds(5000));
  EXPECT_EQ(cache.size(), kResolutionCacheEntries);
  // Refreshing n5 in a full cache did not cost n0 its place, although n0 is next to expire.
  EXPECT_TRUE(cache.find("n0", start));
  // A new one drops exactly the first to expire.
  cache.insert("new", answer, start, std::chrono::seconds(60));
  EXPECT_EQ(cache.size(), kResolutionCacheEntries);
  EXPECT_FALSE(cache.find("n0", start));
  EXPECT_TRUE(cache.find("n1", start));
  // With 60 s the new entry ends before all the others, so room has to be made before it goes in,
  // or it would be the one dropped.
  EXPECT_TRUE(cache.find("new", start));
  // An insertion first drops every expired entry ("new", n1, n2 and n3
  // at 103 s), and then has room.
  const auto later = start + std::chrono::seconds(103);
  cache.insert("later", answer, later, std::chrono::seconds(60));
  // Four expired entries leave and one arrives, a net loss of three. The entry ending at exactly
  // 103 s counts as expired.
  EXPECT_EQ(cache.size(), kResolutionCacheEntries - 3);
  // Asked as of start, when n3 would still be valid, so a miss shows that it was removed and not
  // merely out of date.
  EXPECT_FALSE(cache.find("n3", start));
  // Ends at 104 s, one second after the insertion, so it survives.
  EXPECT_TRUE(cache.find("n4", later));
  EXPECT_TRUE(cache.find("later", later));
}

}  // namespace
}  // namespace brackmoor::browser
