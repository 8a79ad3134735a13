// Host names, origins and address classes: the tables the policy stands
// on, each URL read by the tree's WHATWG parser and checked against Node's
// `new URL(...).origin`.
#include "browser/policy/host_names.h"
#include "browser/policy/ip_address.h"
#include "browser/policy/origins.h"
#include "browser/policy/tests/support/policy_test_support.h"
#include "common/url/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::browser {
namespace {

using testing::node_origins;

// Checks the text and address functions beneath the policy, row by row from tables. URLs go
// through parse_url, then origin_text and normalize_host; address literals go through
// parse_ip_address before they are classed. Origins are held to two standards, the text in the
// table and the answer of node_origins for the same input. Those answers come back in the order of
// the request, so the tests match them to their rows by position.
struct HostCase {
  const char* url;
  const char* origin;  // the URL's origin, as Node gives it
  const char* host;    // normalize_host of the URL's host
};

// Mixed case, trailing dots, brackets, the WHATWG IPv4 forms, IDN names and
// an IPv4-mapped IPv6 address.
constexpr HostCase kHosts[] = {
    {"http://ExAmPlE.CoM/", "http://example.com", "example.com"},
    {"HTTPS://Example.com:443/x", "https://example.com", "example.com"},
    {"http://example.com./", "http://example.com.", "example.com"},
    {"http://example.com../", "http://example.com..", "example.com"},
    {"http://LOCALHOST.:8080/", "http://localhost.:8080", "localhost"},
    {"http://[::1]:5173/", "http://[::1]:5173", "::1"},
    {"http://[0:0::1]/", "http://[::1]", "::1"},
    {"http://127.1/", "http://127.0.0.1", "127.0.0.1"},
    {"http://0x7f.1/", "http://127.0.0.1", "127.0.0.1"},
    {"http://0177.0.0.1/", "http://127.0.0.1", "127.0.0.1"},
    {"http://2130706433/", "http://127.0.0.1", "127.0.0.1"},
    {"http://127.0.0.1./", "http://127.0.0.1", "127.0.0.1"},
    {"http://m\u00fcnchen.de/", "http://xn--mnchen-3ya.de", "xn--mnchen-3ya.de"},
    {"http://B\u00fccher.example/", "http://xn--bcher-kva.example", "xn--bcher-kva.example"},
    {"http://\uff21\uff22\uff23.com/", "http://abc.com", "abc.com"},
    {"http://[::ffff:10.0.0.1]/", "http://[::ffff:a00:1]", "::ffff:a00:1"},
    {"ws://Example.com:80/chat", "ws://example.com", "example.com"},
    {"wss://example.com:8443/", "wss://example.com:8443", "example.com"},
};

TEST(PolicyHosts, OriginsAndNormalHostsAgreeWithNode) {
  std::vector<std::string> urls;
  // Keeps the table's order, which lets one index serve the URLs, Node's answers and the expected
  // values.
  for (const auto& c : kHosts) urls.emplace_back(c.url);
  const auto nodes = node_origins(urls);
  // Stops the test here on a short reply, since the loop below indexes nodes by row.
  ASSERT_EQ(nodes.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    const auto url = common::url::parse_url(urls[i]);
    ASSERT_TRUE(url);
    EXPECT_EQ(nodes[i], std::optional<std::string>(kHosts[i].origin));
    EXPECT_EQ(origin_text(*url), kHosts[i].origin);
    // The parser has already rewritten numeric hosts, so 2130706433, which is 127 * 2^24 + 1,
    // arrives here as 127.0.0.1.
    EXPECT_EQ(normalize_host(*url->host), kHosts[i].host);
  }
}

TEST(PolicyHosts, NormalizeTrimsBracketsDotsAndCase) {
  EXPECT_EQ(normalize_host("  [::1]  "), "::1");
  // Repeated brackets are all removed, not just the outer pair.
  EXPECT_EQ(normalize_host("[[::1]]"), "::1");
  EXPECT_EQ(normalize_host("LocalHost..."), "localhost");
  // Unicode spaces are trimmed as well, and they must go before the dots: here the final dot is
  // reached only once the space after it is gone.
  EXPECT_EQ(normalize_host("\u00a0Example.COM.\u2003"), "example.com");
  // Only ASCII letters are lowered.
  EXPECT_EQ(normalize_host("\u00c4B"), "\u00c4b");
  EXPECT_EQ(normalize_host("..."), "");
}

TEST(PolicyHosts, PrivateNamesAreTheEightSuffixesAndLocalhost) {
  struct Case {
    const char* host;
    bool is_private;
  };
  // A suffix matches with its leading dot, so "nas.lan" is private while "mylan" and the bare
  // "local" are not. Only localhost is also private as a whole name, and "localhost.example" shows
  // that the match is made at the end.
  constexpr Case kCases[] = {
      {"localhost", true},          {"app.localhost", true},  {"printer.local", true},   {"db.internal", true},
      {"router.home.arpa", true},   {"nas.lan", true},        {"box.localdomain", true}, {"site.test", true},
      {"x.invalid", true},          {".lan", true},           {"localhostx", false},     {"mylan", false},
      {"notlocal", false},          {"example.com", false},   {"local", false},          {"home.arpa", false},
      {"test", false},              {"x.testing", false},     {"localhost.example", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(is_private_hostname(c.host), c.is_private) << c.host;
  // Through the parser and the normaliser, a trailing dot does not hide a suffix.
  const auto url = common::url::parse_url("http://Site.TEST./");
  ASSERT_TRUE(url);
  // The normaliser turns "Site.TEST." into "site.test", which then matches the suffix.
  EXPECT_TRUE(is_private_hostname(normalize_host(*url->host)));
}

struct AddressCase {
  // Written without brackets, as parse_ip_address expects.
  const char* address;
  // False covers private, reserved and multicast addresses alike; the class itself is not
  // reported.
  bool permitted;
};

// One address inside and one just outside each class where the class has
// an edge that matters.
constexpr AddressCase kAddresses[] = {
    {"0.0.0.0", false},         {"0.255.255.255", false},   {"1.0.0.0", true},
    {"10.0.0.1", false},        {"10.255.255.255", false},  {"11.0.0.1", true},
    {"100.63.255.255", true},   {"100.64.0.1", false},      {"100.127.255.255", false}, {"100.128.0.1", true},
    {"127.0.0.1", false},       {"127.255.255.254", false}, {"128.0.0.1", true},
    {"169.253.255.255", true},  {"169.254.169.254", false}, {"169.255.0.1", true},
    {"172.15.255.255", true},   {"172.16.0.1", false},      {"172.31.255.255", false},  {"172.32.0.1", true},
    {"192.0.0.8", false},       {"192.0.1.1", true},        {"192.0.2.1", false},       {"192.88.99.1", false},
    {"192.88.100.1", true},     {"192.167.255.255", true},  {"192.168.1.20", false},    {"192.169.0.1", true},
    {"198.17.255.255", true},   {"198.18.0.1", false},      {"198.19.255.255", false},  {"198.20.0.1", true},
    {"198.51.100.7", false},    {"203.0.113.9", false},     {"203.0.114.1", true},
    {"223.255.255.255", true},  {"224.0.0.1", false},       {"239.255.255.255", false},
    {"240.0.0.1", false},       {"255.255.255.255", false}, {"8.8.8.8", true},
    {"::", false},              {"::1", false},             {"fc00::1", false},         {"fdff:ffff::1", false},
    {"fe80::1", false},         {"febf::1", false},         {"ff02::1", false},         {"ff00::", false},
    {"2001::1", false},         {"2001:1ff:ffff::1", false}, {"2001:200::1", true},     {"2001:db8::1", false},
    {"2001:db9::1", true},      {"2002::1", false},         {"3fff::1", false},         {"3fff:1000::1", true},
    {"2a00::1", true},          {"2000::1", true},          {"1fff::1", false},         {"4000::1", false},
    {"64:ff9b::808:808", false},
    // IPv4-mapped and IPv4-compatible forms are judged as their IPv4 address.
    {"::ffff:10.0.0.1", false}, {"::ffff:11.0.0.1", true},  {"::ffff:127.0.0.1", false},
    {"::10.0.0.1", false},      {"::11.0.0.1", true},       {"::0.0.0.2", false},
};

TEST(PolicyAddresses, ClassesAsTheBlocksSay) {
  for (const auto& c : kAddresses) {
    const auto address = parse_ip_address(c.address);
    // A literal that does not parse ends the test, because the next line dereferences the result.
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(is_permitted_address(*address), c.permitted) << c.address;
  }
}

TEST(PolicyAddresses, CanonicalFormsAndLoopback) {
  // The last two groups hold the IPv4 bytes: 7f00 is 127 and 0, and 1 is 0 and 1, giving
  // 127.0.0.1.
  const auto mapped = parse_ip_address("::ffff:7f00:1");
  ASSERT_TRUE(mapped);
  // The canonical form changes family, so a mapped address compares equal to the plain IPv4 one.
  // This is what lets duplicates fold together and IPv4 rules apply to it.
  EXPECT_EQ(canonical_address(*mapped), *parse_ip_address("127.0.0.1"));
  EXPECT_EQ(canonical_address(*parse_ip_address("::11.0.0.1")).text(), "11.0.0.1");
  // :: and ::1 are addresses of their own, not IPv4 forms.
  EXPECT_EQ(canonical_address(*parse_ip_address("::1")).text(), "::1");
  EXPECT_EQ(canonical_address(*parse_ip_address("::")).text(), "::");
  EXPECT_EQ(canonical_address(*parse_ip_address("2a00::1")).text(), "2a00::1");
  EXPECT_TRUE(is_loopback_address(*parse_ip_address("127.8.9.10")));
  EXPECT_TRUE(is_loopback_address(*parse_ip_address("::1")));
  EXPECT_FALSE(is_loopback_address(*parse_ip_address("::2")));
  EXPECT_FALSE(is_loopback_address(*parse_ip_address("128.0.0.1")));
  EXPECT_EQ(parse_ip_address("127.0.0.1")->family(), 4);
  EXPECT_EQ(parse_ip_address("::1")->family(), 6);
  // Only the forms the URL parser writes are literals; a name is not.
  EXPECT_FALSE(parse_ip_address("example.com"));
  EXPECT_FALSE(parse_ip_address("127.1"));
  // Brackets have to be removed first, which normalize_host does.
  EXPECT_FALSE(parse_ip_address("[::1]"));
  EXPECT_FALSE(parse_ip_address(""));
}

// Serves the tables of both origin parsers.
struct OriginCase {
  const char* text;
  const char* origin;  // nullptr: refused
};

constexpr OriginCase kExactOrigins[] = {
    {"http://127.0.0.1:5173", "http://127.0.0.1:5173"},
    {"http://127.0.0.1:5173/", "http://127.0.0.1:5173"},
    {"HTTPS://Example.COM:443", "https://example.com"},
    {"https://example.com:8443/", "https://example.com:8443"},
    {"http://[::1]:80/", "http://[::1]"},
    {"http://app.local", "http://app.local"},
    {"http://example.com/a", nullptr},
    {"http://example.com/?", nullptr},
    {"http://example.com/?a", nullptr},
    {"http://example.com/#", nullptr},
    {"http://u@example.com/", nullptr},
    {"http://:p@example.com/", nullptr},
    {"ws://example.com/", nullptr},
    {"ftp://example.com/", nullptr},
    {"example.com", nullptr},
    {"http://exa mple.com/", nullptr},
};

constexpr OriginCase kLoopbackOrigins[] = {
    {"http://localhost:3000/app?x=1#top", "http://localhost:3000"},
    {"http://LOCALHOST./", "http://localhost."},
    {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
    {"https://127.200.3.4/", "https://127.200.3.4"},
    {"http://127.1:4000/", "http://127.0.0.1:4000"},
    {"http://[::1]:5173/", "http://[::1]:5173"},
    {"http://localhostx:3000/", nullptr},
    {"http://localhost.example/", nullptr},
    {"http://10.0.0.1/", nullptr},
    {"http://[::ffff:127.0.0.1]/", nullptr},
    {"http://[::2]/", nullptr},
    {"ws://localhost:3000/", nullptr},
    {"wss://127.0.0.1/", nullptr},
    {"http://u:p@127.0.0.1/", nullptr},
    {"http://app.localhost/", nullptr},
};

// Each accepted text's origin is Node's origin of the same text.
void expect_origins(const std::vector<std::pair<std::string, std::optional<std::string>>>& results) {
  std::vector<std::string> accepted;
  for (const auto& [text, origin] : results) {
    if (origin) accepted.push_back(text);
  }
  const auto nodes = node_origins(accepted);
  // A failed assertion leaves this helper alone; the calling test carries on, with the failure
  // recorded.
  ASSERT_EQ(nodes.size(), accepted.size());
  // Counts accepted rows only. It moves when an answer is used, so a skipped row must not advance
  // it or every later comparison would be off by one.
  std::size_t i = 0;
  for (const auto& [text, origin] : results) {
    if (!origin) continue;
    EXPECT_EQ(*origin, nodes[i++]) << text;
  }
}

TEST(PolicyOrigins, ExactOriginsAreSchemeHostAndPortOnly) {
  std::vector<std::pair<std::string, std::optional<std::string>>> results;
  for (const auto& c : kExactOrigins) {
    const auto origin = parse_exact_origin(c.text);
    if (c.origin) {
      // The extra parentheses keep the comma between the template arguments from splitting the
      // macro's arguments.
      EXPECT_EQ(origin, (std::expected<std::string, UrlPolicyError>(c.origin))) << c.text;
    } else {
      // Every refusal is the same Invalid here, even for credentials or a scheme that the
      // evaluation of a URL reports by name.
      EXPECT_EQ(origin, std::unexpected(UrlPolicyError::Invalid)) << c.text;
    }
    // Stores what the parser returned and not the table's text, so that Node's answer checks the
    // parser itself.
    results.emplace_back(c.text, origin ? std::optional(*origin) : std::nullopt);
  }
  expect_origins(results);
}

TEST(PolicyOrigins, LoopbackOriginsAreLocalhostLoopbackV4AndV6Only) {
  std::vector<std::pair<std::string, std::optional<std::string>>> results;
  for (const auto& c : kLoopbackOrigins) {
    const auto origin = parse_loopback_origin(c.text);
    // A null in the table becomes an empty optional, as this parser gives no reason for a refusal.
    EXPECT_EQ(origin, c.origin ? std::optional<std::string>(c.origin) : std::nullopt) << c.text;
    results.emplace_back(c.text, origin);
  }
  // Runs after the loop so that Node is asked once for all accepted rows together.
  expect_origins(results);
}

}  // namespace
}  // namespace brackmoor::browser
