/*
 * Runs tables of hosts, paths, methods, ports and header values through the target rules and
 * compares each answer with the expected one. The validity check and the URL check are tested
 * apart because they refuse different things: an upper-case host or a raw non-ASCII path passes
 * the first and fails the second, while a request needs both. Rows hold owning strings, so a value
 * with a NUL byte reaches the rules at its full length.
 */
#include "secret-https/rules/https_target.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace brackmoor::secret_https {
namespace {

using namespace std::string_literals;
using Kind = HttpsTransportErrorKind;

// Takes host, path and method in that order, all three as strings, so swapped arguments still
// compile.
ApprovedHttpsTarget rules_target(std::string host, std::string path, std::string method, std::uint16_t port) {
  return ApprovedHttpsTarget{std::move(host), std::move(path), std::move(method), port};
}

// Boundary rows sit on both sides of a rule: ports 0 and 1, hosts of 253 and 254 bytes, "/a//b"
// against "//". Only the start of a path may not be doubled; an empty segment further in passes.
TEST(IsValidHttpsRequest, AdmitsOnlyPlainHostsPathsAndMethods) {
  struct Case {
    ApprovedHttpsTarget target;
    bool valid;
  };
  const std::string longest_dotted_host = std::string(249, 'a') + ".com";  // 253 bytes
  // A dot segment is refused only when the whole segment is "." or "..", which is why "..b", "..."
  // and "c." pass in one path. The s suffix on "/a\0b" keeps all 4 bytes; a plain literal would
  // end at the NUL and test the valid path "/a" instead.
  const Case cases[] = {
      {rules_target("api.example.com", "/v1/x", "GET", 443), true},
      {rules_target("10.0.0.1", "/", "POST", 8443), true},
      {rules_target("a", "/a/", "DELETE", 1), true},
      {rules_target("x-y.z9", "/a/..b/.../c.", "PUT", 65535), true},
      {rules_target("my-host", "/a//b", "PATCH", 1), true},
      // Letter case is kept; the URL check is the one that refuses it.
      {rules_target("API.Example.com", "/v1/x", "GET", 443), true},
      {rules_target(std::string(253, 'h'), "/%41~!$&'()*+,;=:@", "PATCH", 443), true},
      {rules_target(longest_dotted_host, "/", "GET", 443), true},
      {rules_target("h", "/caf\xc3\xa9", "HEAD", 443), true},
      // Extension methods pass. Methods compare byte for byte, so "get",
      // "trace", "Connect" and "options" are extension methods, not the
      // standard ones.
      {rules_target("h", "/x", "PURGE", 443), true},
      {rules_target("h", "/x", "get", 443), true},
      {rules_target("h", "/x", "M-SEARCH!#$%&'*+.^_`|~", 443), true},
      {rules_target("h", "/x", "trace", 443), true},
      {rules_target("h", "/x", "Connect", 443), true},
      {rules_target("h", "/x", "options", 443), true},
      // Port 0.
      {rules_target("api.example.com", "/v1/x", "GET", 0), false},
      // Hosts.
      {rules_target("", "/x", "GET", 443), false},
      {rules_target(std::string(254, 'h'), "/x", "GET", 443), false},
      {rules_target("a..b", "/x", "GET", 443), false},
      {rules_target(".a", "/x", "GET", 443), false},
      {rules_target("a.", "/x", "GET", 443), false},
      {rules_target("user@h", "/x", "GET", 443), false},
      {rules_target("h:8080", "/x", "GET", 443), false},
      {rules_target("[::1]", "/x", "GET", 443), false},
      {rules_target("h%2e", "/x", "GET", 443), false},
      {rules_target("h_x", "/x", "GET", 443), false},
      {rules_target("h x", "/x", "GET", 443), false},
      {rules_target("ex\xc3\xa4mple.com", "/x", "GET", 443), false},
      {rules_target("h/x", "/x", "GET", 443), false},
      {rules_target("http://127.0.0.1", "/x", "GET", 443), false},
      // Paths.
      {rules_target("h", "", "GET", 443), false},
      {rules_target("h", "v1/x", "GET", 443), false},
      {rules_target("h", "http://other.example/x", "GET", 443), false},
      {rules_target("h", "//", "GET", 443), false},
      {rules_target("h", "//evil.example/x", "GET", 443), false},
      {rules_target("h", "/a?b=1", "GET", 443), false},
      {rules_target("h", "/a#f", "GET", 443), false},
      {rules_target("h", "/a\\b", "GET", 443), false},
      {rules_target("h", "/a b", "GET", 443), false},
      {rules_target("h", "/a\tb", "GET", 443), false},
      {rules_target("h", "/a\r\nHost: evil", "GET", 443), false},
      {rules_target("h", "/a\0b"s, "GET", 443), false},
      {rules_target("h", "/a\x7f", "GET", 443), false},
      {rules_target("h", "/a/../b", "GET", 443), false},
      {rules_target("h", "/a/./b", "GET", 443), false},
      {rules_target("h", "/./a", "GET", 443), false},
      {rules_target("h", "/a/..", "GET", 443), false},
      {rules_target("h", "/a/.", "GET", 443), false},
      // Methods.
      {rules_target("h", "/x", "", 443), false},
      {rules_target("h", "/x", "CONNECT", 443), false},
      {rules_target("h", "/x", "TRACE", 443), false},
      {rules_target("h", "/x", "OPTIONS", 443), false},
      {rules_target("h", "/x", "GE T", 443), false},
      {rules_target("h", "/x", "GET\r\n", 443), false},
      {rules_target("h", "/x", "G(ET)", 443), false},
      {rules_target("h", "/x", "GET/1", 443), false},
      {rules_target("h", "/x", "G\xc3\x89T", 443), false},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(is_valid_https_request(row.target), row.valid)
        << row.target.host << " " << row.target.path << " " << row.target.method << " " << row.target.port;
  }
}

// CONNECT is a valid token here although is_valid_https_request refuses it: this function judges
// the characters only, and the ban on certain methods lies with the request check.
TEST(IsHttpMethodToken, TokenCharactersOnly) {
  struct Case {
    std::string method;
    bool token;
  };
  // "GET\0"s is four bytes long, so the last row catches a check that stops at the NUL.
  const Case cases[] = {
      {"GET", true},    {"CONNECT", true},     {"get", true},      {"M-SEARCH!#$%&'*+.^_`|~", true},
      {"", false},      {"GE T", false},       {"GET\r\n", false}, {"G(ET)", false},
      {"GET/1", false}, {"G\xc3\x89T", false}, {"GET\0"s, false},
  };
  for (const Case& row : cases) EXPECT_EQ(is_http_method_token(row.method), row.token) << row.method;
}

// Calls https_target_url directly, also with targets that is_valid_https_request refuses, so the
// read-back comparison has to refuse them by itself.
TEST(HttpsTargetUrl, GivesTheUrlOnlyWhenReadingItBackChangesNothing) {
  struct Case {
    ApprovedHttpsTarget target;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      // The port is always written, 443 too.
      {rules_target("api.example.com", "/v1/x", "GET", 443), "https://api.example.com:443/v1/x"},
      {rules_target("api.example.com", "/", "GET", 8443), "https://api.example.com:8443/"},
      {rules_target("api.example.com", "/v1/x%20y", "GET", 443), "https://api.example.com:443/v1/x%20y"},
      {rules_target("127.0.0.1", "/a//b", "GET", 8443), "https://127.0.0.1:8443/a//b"},
      {rules_target("10.0.0.1", "/a/%41", "GET", 1), "https://10.0.0.1:1/a/%41"},
      {rules_target("xn--mnchen-3ya.de", "/a-b_c~", "GET", 443), "https://xn--mnchen-3ya.de:443/a-b_c~"},
      // Hosts the reading lower-cases or reads as another address.
      {rules_target("API.example.com", "/v1/x", "GET", 443), std::nullopt},
      {rules_target("127.1", "/x", "GET", 443), std::nullopt},
      {rules_target("0x7f.0.0.1", "/x", "GET", 443), std::nullopt},
      {rules_target("010.0.0.1", "/x", "GET", 443), std::nullopt},
      {rules_target("exa\tmple.com", "/x", "GET", 443), std::nullopt},
      {rules_target("", "/x", "GET", 443), std::nullopt},
      // Credentials, a second port, a query or a fragment.
      {rules_target("user@h", "/x", "GET", 443), std::nullopt},
      {rules_target("user:pw@h", "/x", "GET", 443), std::nullopt},
      {rules_target("h:1", "/x", "GET", 443), std::nullopt},
      {rules_target("h", "/x?token=1", "GET", 443), std::nullopt},
      {rules_target("h", "/x#f", "GET", 443), std::nullopt},
      {rules_target("h", "/x?", "GET", 443), std::nullopt},
      // Paths the reading resolves, re-encodes or strips.
      {rules_target("h", "/a/%2e%2E/b", "GET", 443), std::nullopt},
      {rules_target("h", "/a/%2e/b", "GET", 443), std::nullopt},
      {rules_target("h", "/a/../b", "GET", 443), std::nullopt},
      {rules_target("h", "/a/./b", "GET", 443), std::nullopt},
      {rules_target("h", "/a\\b", "GET", 443), std::nullopt},
      {rules_target("h", "/a b", "GET", 443), std::nullopt},
      {rules_target("h", "/a\nb", "GET", 443), std::nullopt},
      {rules_target("h", "/caf\xc3\xa9", "GET", 443), std::nullopt},
      {rules_target("h", "", "GET", 443), std::nullopt},
      {rules_target("h", "x", "GET", 443), std::nullopt},
  };
  for (const Case& row : cases) {
    const auto url = https_target_url(row.target);
    if (row.url) {
      EXPECT_EQ(url, *row.url) << row.target.host << row.target.path;
    } else {
      EXPECT_EQ(url, std::unexpected(HttpsTransportError(Kind::InvalidRequest))) << row.target.host << row.target.path;
    }
  }
}

// The content type is checked as any other header value.
TEST(CheckHeaderValue, AllowsOneLineOfAtMost256Bytes) {
  // An absent value and an empty one are separate rows with opposite answers, hence the optional.
  struct Case {
    std::optional<std::string> value;
    bool allowed;
  };
  // Length is counted in bytes: 256 pass and 257 do not. The lone 0xFF is not valid UTF-8 and
  // still passes, so no encoding is checked. 0x1F is the last control byte below the space, and
  // 0x7F is refused on its own.
  const Case cases[] = {
      {std::nullopt, true},
      {"application/json; charset=utf-8", true},
      {"text/plain;\tcharset=utf-8", true},
      {std::string(256, 'a'), true},
      {" leading and trailing ", true},
      {"caf\xc3\xa9 \xff", true},
      {std::string(257, 'a'), false},
      {"", false},
      {"text/plain\nX-Injected: 1", false},
      {"text/plain\r", false},
      {"a\0b"s, false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"\x01", false},
  };
  for (const Case& row : cases) {
    // The view points into the row's string, which outlives both calls below.
    const std::optional<std::string_view> value =
        row.value ? std::optional<std::string_view>(*row.value) : std::nullopt;
    // Both functions get the same value and must agree, so the content type cannot drift from the
    // general header rule.
    for (const auto& checked : {check_header_value(value), validate_https_content_type(value)}) {
      EXPECT_EQ(checked.has_value(), row.allowed) << row.value.value_or("<absent>");
      // Reading error() on a success is undefined behaviour, so it is asked for only after a
      // refusal.
      if (!checked) {
        EXPECT_EQ(checked.error(), HttpsTransportError(Kind::InvalidRequest));
      }
    }
  }
}

}  // namespace
}  // namespace brackmoor::secret_https
