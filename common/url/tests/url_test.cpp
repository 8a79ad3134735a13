#include "common/url/url.h"

#include "common/url/tests/support/url_cases.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::common::url {
namespace {

std::string printed(std::string_view text) { return ::testing::PrintToString(std::string(text)); }

// Every case of the table gives the browser's href or is refused, and a
// parsed URL's href parses back to itself.
TEST(ParseUrl, TableOfCases) {
  for (const auto& c : url_cases()) {
    const auto parsed = parse_url(c.input);
    if (!c.href) {
      EXPECT_FALSE(parsed.has_value()) << printed(c.input) << " gave " << (parsed ? parsed->href() : "");
      continue;
    }
    if (!parsed) {
      ADD_FAILURE() << printed(c.input) << " refused: " << parsed.error().message;
      continue;
    }
    EXPECT_EQ(parsed->href(), *c.href) << printed(c.input);
    const auto again = parse_url(parsed->href());
    ASSERT_TRUE(again.has_value()) << *c.href;
    EXPECT_EQ(again->href(), *c.href);
  }
}

TEST(ParseUrl, Components) {
  const auto http = parse_url("HTTPS://us%65r:pa ss@EXAMPLE.com:8443/a/../b?q=1&r=%zz#frag ment");
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(http->scheme, "https");
  EXPECT_EQ(http->username, "us%65r");
  EXPECT_EQ(http->password, "pa%20ss");
  EXPECT_EQ(http->host, "example.com");
  EXPECT_EQ(http->port, 8443);
  EXPECT_EQ(http->path, "/b");
  EXPECT_EQ(http->query, "q=1&r=%zz");
  EXPECT_EQ(http->fragment, "frag%20ment");
  EXPECT_TRUE(http->special());

  const auto bare = parse_url("http://example.com");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->path, "/");
  EXPECT_EQ(bare->port, std::nullopt);
  EXPECT_EQ(bare->query, std::nullopt);
  EXPECT_EQ(bare->fragment, std::nullopt);

  const auto empty_parts = parse_url("http://example.com:80?#");
  ASSERT_TRUE(empty_parts.has_value());
  EXPECT_EQ(empty_parts->port, std::nullopt);
  EXPECT_EQ(empty_parts->query, "");
  EXPECT_EQ(empty_parts->fragment, "");

  const auto opaque = parse_url("mailto:someone@example.com?subject=hi");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->host, std::nullopt);
  EXPECT_EQ(opaque->path, "someone@example.com");
  EXPECT_EQ(opaque->query, "subject=hi");
  EXPECT_FALSE(opaque->special());

  const auto no_authority = parse_url("sc:/a/b");
  ASSERT_TRUE(no_authority.has_value());
  EXPECT_EQ(no_authority->host, std::nullopt);
  EXPECT_EQ(no_authority->path, "/a/b");

  const auto empty_host = parse_url("sc://");
  ASSERT_TRUE(empty_host.has_value());
  EXPECT_EQ(empty_host->host, "");
  EXPECT_EQ(empty_host->path, "");

  const auto file = parse_url("file://localhost/C|/x");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->host, "");
  EXPECT_EQ(file->path, "/C:/x");

  const auto ipv6 = parse_url("ws://[0:0::FFFF:7f00:1]:80");
  ASSERT_TRUE(ipv6.has_value());
  EXPECT_EQ(ipv6->host, "[::ffff:7f00:1]");
  EXPECT_EQ(ipv6->port, std::nullopt);
}

// The error names the rule that stopped the parse.
TEST(ParseUrl, FailuresNameTheRule) {
  const struct {
    std::string_view input;
    std::string_view message;
  } cases[] = {
      {"", "missing scheme"},
      {"example.com/a", "missing scheme"},
      {"/relative", "missing scheme"},
      {"http://user:pass@/x", "host missing"},
      {"http://:80", "host missing"},
      {"https://?q", "host missing"},
      {"http://h:8o", "invalid port"},
      {"http://h:65536", "port out of range"},
      {"http://[::1", "unclosed IPv6 address"},
      {"http://[1::2::3]", "invalid IPv6 address"},
      {"http://1.2.3.4.5", "invalid IPv4 address"},
      {"http://0x100000000", "invalid IPv4 address"},
      {"http://xn--a.com", "invalid domain"},
      {"http://a\u200db.com", "invalid domain"},
      {"http://a b/", "invalid domain code point"},
      {"http://a%3Cb/", "invalid domain code point"},
      {"sc://a^b/", "invalid host code point"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_url(c.input);
    ASSERT_FALSE(parsed.has_value()) << printed(c.input);
    EXPECT_EQ(parsed.error().message, c.message) << printed(c.input);
  }
}

// Bytes that are not UTF-8 read as U+FFFD, as a browser decoding them would:
// percent-encoded in a path, query or fragment, refused in a domain.
TEST(ParseUrl, IllFormedUtf8ReadsAsReplacementCharacter) {
  const auto path = parse_url(
      "http://example.com/a\xFF"
      "b?\xC3#\xED\xA0\x80");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->href(), "http://example.com/a%EF%BF%BDb?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  // A tab between the halves of a character does not join them.
  const auto split = parse_url("sc:\xC3\t\xA9");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->href(), "sc:%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(parse_url("http://ex\xFF"
                         "ample.com/")
                   .has_value());
  EXPECT_FALSE(parse_url("http://ex%FFample.com/").has_value());
}

// Long inputs take one pass: each of these would take minutes if a step
// rescanned or copied what came before it.
TEST(ParseUrl, LongInputsStayLinear) {
  constexpr std::size_t kRepeats = 200'000;
  std::string climbing = "http://h";
  for (std::size_t i = 0; i < kRepeats; ++i) climbing += "/a/../%2e%2E/.";
  const auto climbed = parse_url(climbing + "/end");
  ASSERT_TRUE(climbed.has_value());
  EXPECT_EQ(climbed->href(), "http://h/end");

  std::string at_signs = "http://";
  for (std::size_t i = 0; i < kRepeats; ++i) at_signs += "u:p@";
  const auto credentials = parse_url(at_signs + "h/");
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->username, "u");
  EXPECT_EQ(credentials->password.size(), 1 + (kRepeats - 1) * std::string_view("%40u%3Ap").size());

  const auto slashes = parse_url("http:" + std::string(kRepeats, '/') + "h" + std::string(kRepeats, '/'));
  ASSERT_TRUE(slashes.has_value());
  EXPECT_EQ(slashes->host, "h");
  EXPECT_EQ(slashes->path.size(), kRepeats);

  const auto labels = parse_url("http://" + std::string(kRepeats, 'a') + std::string(kRepeats, '.') + "1/");
  EXPECT_FALSE(labels.has_value());

  std::string long_idn = "http://";
  for (std::size_t i = 0; i < 20'000; ++i) long_idn += "\u00fc.";
  const auto idn = parse_url(long_idn);
  ASSERT_TRUE(idn.has_value());
  EXPECT_TRUE(idn->host->starts_with("xn--tda.xn--tda."));
}

TEST(UrlHref, SerializesComponents) {
  Url url;
  url.scheme = "https";
  url.username = "me";
  url.password = "secret";
  url.host = "example.com";
  url.port = 8443;
  url.path = "/v1";
  url.query = "";
  url.fragment = "top";
  EXPECT_EQ(url.href(), "https://me:secret@example.com:8443/v1?#top");

  url.password.clear();
  url.query.reset();
  url.fragment.reset();
  EXPECT_EQ(url.href(), "https://me@example.com:8443/v1");

  url.username.clear();
  url.password = "only";
  EXPECT_EQ(url.href(), "https://:only@example.com:8443/v1");

  // Without a host a path that starts with an empty segment keeps "/." so
  // that it does not read back as a host.
  Url no_host;
  no_host.scheme = "sc";
  no_host.path = "//x";
  EXPECT_EQ(no_host.href(), "sc:/.//x");
  Url opaque;
  opaque.scheme = "sc";
  opaque.path = "a b";
  opaque.query = "q";
  EXPECT_EQ(opaque.href(), "sc:a b?q");
}

TEST(DefaultPort, SpecialSchemes) {
  EXPECT_EQ(default_port("http"), 80);
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("file"), std::nullopt);
  EXPECT_EQ(default_port("gopher"), std::nullopt);
  EXPECT_EQ(default_port("HTTP"), std::nullopt);  // schemes are stored lower-case
  for (const auto scheme : {"http", "https", "ws", "wss", "ftp", "file"}) EXPECT_TRUE(is_special_scheme(scheme));
  for (const auto scheme : {"", "https:", "HTTP", "sftp", "mailto"}) EXPECT_FALSE(is_special_scheme(scheme));
}

}  // namespace
}  // namespace brackmoor::common::url
