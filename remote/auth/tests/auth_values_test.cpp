/*
 * Checks the rules behind the authentication values: digests, minted bearer values, pairing codes,
 * failure texts, cookie parsing, CSRF comparison and the checks on a token request. Most tests are
 * a table of cases run by one loop, where SCOPED_TRACE names the row that failed. The tests share
 * no state, so their order does not matter. Limits are tested in pairs, one row on the limit and
 * one just past it, so change such rows together.
 */
#include "remote/auth/auth_state.h"

#include "common/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::remote {
namespace {

using namespace std::chrono_literals;
using ProjectIds = std::set<std::string, std::less<>>;

// Takes the 32 digits without hyphens. The result of parse is unwrapped unchecked, so the literals
// in the tables must be UUIDs that parse.
Uuid uuid_of(std::string_view hex) { return Uuid::parse(hex).value(); }

// Counts pieces, not bytes: the two-byte "\xC3\xA9" taken 40 times gives 80 bytes. A count of zero
// gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Upper-case digits fail. Empty text passes, since there is no wrong character to find, so the
// length has to be checked separately.
bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The expected digests are written out rather than computed, so a salt, a hashed terminator or
// another algorithm would show up here.
TEST(AuthValues, DigestIsSha256OfTheTextsBytes) {
  EXPECT_EQ(common::crypto::to_hex(credential_digest("12345678")),
            "ef797c8118f02dfb649607dd5d3f8c7623048c9c063d532cc95c5ed7a898a64f");
  EXPECT_EQ(common::crypto::to_hex(credential_digest("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(AuthValues, BearerValuesAreThePrefixAndTwoFreshVersion4Uuids) {
  for (std::string_view prefix : {kTokenPrefix, kSessionPrefix, kCsrfPrefix}) {
    SCOPED_TRACE(prefix);
    const std::string value = mint_bearer_value(prefix);
    // These two are asserts because the slicing below relies on them: in a shorter value, substr
    // or the index 16 could reach past the end.
    ASSERT_EQ(value.size(), prefix.size() + 64);
    ASSERT_TRUE(value.starts_with(prefix));
    // A view into value, which is why the minted string is kept in a named variable for the whole
    // loop body.
    const std::string_view digits = std::string_view(value).substr(prefix.size());
    EXPECT_TRUE(is_lower_hex(digits));
    for (std::string_view half : {digits.substr(0, 32), digits.substr(32)}) {
      // Without hyphens, digit 12 is the high half of byte 6, where a UUID keeps its version.
      // Digit 16 is the high half of byte 8, whose top bits 10 leave 8, 9, a or b.
      EXPECT_EQ(half[12], '4') << half;                                   // version 4
      EXPECT_NE(std::string_view("89ab").find(half[16]), std::string_view::npos) << half;  // RFC variant
    }
    // Equal halves would mean one UUID written twice; an equal second value would mean the UUIDs
    // are not drawn anew for each call.
    EXPECT_NE(digits.substr(0, 32), digits.substr(32));
    EXPECT_NE(mint_bearer_value(prefix), value);
  }
  // The totals pin the prefix lengths as well: 68 - 64 leaves 4 characters, 76 - 64 leaves 12 and
  // 73 - 64 leaves 9.
  EXPECT_EQ(mint_bearer_value(kTokenPrefix).size(), 68u);
  EXPECT_EQ(mint_bearer_value(kSessionPrefix).size(), 76u);
  EXPECT_EQ(mint_bearer_value(kCsrfPrefix).size(), 73u);
}

TEST(AuthValues, PairingCodeIsTheUuidAsABigEndianNumberModuloAHundredMillion) {
  struct Case {
    std::string_view uuid;
    std::string_view code;
  };
  // Hex 7b is 123, padded with zeros to eight digits. 5f5e0ff is 99,999,999, the largest code, and
  // one more wraps to zero. All ones is 2^128 - 1, which ends in 68211455, so the remainder must
  // cover all 128 bits: the low 64 alone would give 09551615.
  const std::vector<Case> cases = {
      {"00000000000000000000000000000000", "00000000"},
      {"0000000000000000000000000000007b", "00000123"},
      {"00000000000000000000000005f5e0ff", "99999999"},
      {"00000000000000000000000005f5e100", "00000000"},
      // The first byte weighs most: read little-endian this would be 00000001.
      {"01000000000000000000000000000000", "80344576"},
      {"ffffffffffffffffffffffffffffffff", "68211455"},
      {"0f8fad5bd9cb469fa16570867728950e", "63363086"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    EXPECT_EQ(pairing_code_of(uuid_of(c.uuid)), c.code);
  }
}

TEST(AuthValues, FailuresReadAsCodeAndStatus) {
  struct Case {
    AuthFailure failure;
    ApiError error;
    std::string_view text;
  };
  // The texts matter beyond this test: load_remote_auth_state passes them on as its error when a
  // state refuses the saved tokens.
  const std::vector<Case> cases = {
      {AuthFailure::AuthenticationRequired, errors::authentication_required,
       "authentication_required (401 Unauthorized)"},
      {AuthFailure::PrivacyLocked, errors::privacy_locked, "privacy_locked (423 Locked)"},
      {AuthFailure::RateLimited, errors::rate_limited, "rate_limited (429 Too Many Requests)"},
      {AuthFailure::InvalidInput, errors::invalid_input, "invalid_input (400 Bad Request)"},
      {AuthFailure::Capacity, errors::capacity, "capacity (503 Service Unavailable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(api_error_of(c.failure), c.error);
    EXPECT_EQ(auth_failure_text(c.failure), c.text);
  }
}

TEST(AuthValues, CookieHeaderYieldsTheTwoAuthenticationCookiesOrIsRefused) {
  const std::string v128(128, 'a');
  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool accepted;
    std::optional<std::string> session;
    std::optional<std::string> csrf;
  };
  // Sized so that the header with the session cookie is exactly 4,096 bytes: 4 for "pad=", 4,077
  // of padding and 15 for the rest. The next row adds one trailing space, which would be trimmed
  // as white space, so only the length can refuse it.
  const std::string padding = "pad=" + std::string(4096 - 4 - std::string("; qmx_session=s").size(), 'p');
  // The strict rules apply to the two authentication cookies alone: a repeat, even with the same
  // value, an empty value or a bad character refuses the whole header. Other cookies may repeat or
  // hold odd characters.
  const std::vector<Case> cases = {
      {"no header", std::nullopt, true, std::nullopt, std::nullopt},
      {"empty header", "", true, std::nullopt, std::nullopt},
      {"both", "qmx_session=Ab-_9; qmx_csrf=c", true, "Ab-_9", "c"},
      {"white space around names and values", "  qmx_csrf = c ;qmx_session\t=  s  ", true, "s", "c"},
      {"unrelated cookie with odd characters", "theme=a.b/c,d; qmx_session=s", true, "s", std::nullopt},
      {"unrelated cookie twice", "a=1; a=2; qmx_csrf=c", true, std::nullopt, "c"},
      {"piece without equals skipped", "qmx_session; qmx_csrf=c", true, std::nullopt, "c"},
      {"names are case sensitive", "QMX_SESSION=s; Qmx_csrf=c", true, std::nullopt, std::nullopt},
      {"128 characters", "qmx_session=" + v128, true, v128, std::nullopt},
      {"4,096 bytes", padding + "; qmx_session=s", true, "s", std::nullopt},
      {"4,097 bytes", padding + "; qmx_session=s ", false, {}, {}},
      {"129 characters", "qmx_session=" + v128 + "a", false, {}, {}},
      {"empty value", "qmx_session=; qmx_csrf=c", false, {}, {}},
      {"dot in a value", "qmx_csrf=a.b", false, {}, {}},
      {"equals in a value", "qmx_session=a=b", false, {}, {}},
      {"non-ASCII letter", "qmx_csrf=\xC3\xA9", false, {}, {}},
      {"session twice", "qmx_session=s; qmx_session=s", false, {}, {}},
      {"csrf twice", "qmx_csrf=c; qmx_session=s; qmx_csrf=d", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<AuthCookies> cookies =
        parse_auth_cookies(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt);
    ASSERT_EQ(cookies.has_value(), c.accepted);
    // A refused header has no cookies to compare, so the last two fields of those rows are mere
    // placeholders.
    if (!cookies) continue;
    EXPECT_EQ(cookies->session, c.session);
    EXPECT_EQ(cookies->csrf, c.csrf);
  }
}

TEST(AuthValues, CsrfComparisonIsExactOverBothLengths) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero byte in the length. Built from a plain literal, "abc\0" would
  // stop at three bytes and equal "abc", and the row would fail.
  const std::vector<Case> cases = {
      {"qmx_csrf_abc", "qmx_csrf_abc", true},
      {"", "", true},
      {"qmx_csrf_abc", "qmx_csrf_abd", false},
      {"qmx_csrf_abc", "Qmx_csrf_abc", false},
      {"qmx_csrf_abc", "qmx_csrf_ab", false},
      {"qmx_csrf_ab", "qmx_csrf_abc", false},
      // A missing byte counts as zero, so only the lengths tell these apart.
      {"abc\0"sv, "abc", false},
      {"", "\0"sv, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(csrf_equal(c.a, c.b), c.equal);
    // Run with the arguments swapped too, so that a loop bounded by only one side's length can't
    // pass.
    EXPECT_EQ(csrf_equal(c.b, c.a), c.equal);
  }
}

TEST(AuthValues, TokenChecks) {
  const ScopeSet chats{Scope::ChatsRead};
  const ProjectIds one{"P"};
  const auto year = std::chrono::seconds(31'536'000);
  struct Case {
    const char* name;
    std::string token_name;
    ScopeSet scopes;
    ProjectIds projects;
    // Held in nanoseconds so that rows can sit just beside a limit. Cut to whole seconds, 1ns
    // would become zero and be refused, and a year plus 1ns would become a year and be accepted.
    std::chrono::nanoseconds lifetime;
    bool accepted;
  };
  ProjectIds many;
  // The ids p0 to p255 are all different; a set would swallow duplicates and leave the count below
  // the limit.
  for (int i = 0; i < 256; ++i) many.insert("p" + std::to_string(i));
  ProjectIds too_many = many;
  too_many.insert("one more");
  // Names and project ids differ on blanks: a name of spaces is refused, a project id of spaces is
  // accepted. Both refuse control characters, U+0080 range included, and both are measured in
  // bytes. An empty project set passes only where pet:read is the sole scope.
  const std::vector<Case> cases = {
      {"plain", "Phone", chats, one, 2'592'000s, true},
      {"80 bytes", std::string(80, 'n'), chats, one, 1s, true},
      {"81 bytes", std::string(81, 'n'), chats, one, 1s, false},
      {"40 two-byte letters", repeat("\xC3\xA9", 40), chats, one, 1s, true},
      // 41 characters, but 82 bytes.
      {"41 two-byte letters", repeat("\xC3\xA9", 41), chats, one, 1s, false},
      {"empty name", "", chats, one, 1s, false},
      {"spaces only", "    ", chats, one, 1s, false},
      {"no-break spaces only", "\xC2\xA0\xE3\x80\x80", chats, one, 1s, false},
      {"surrounding spaces", "  Phone  ", chats, one, 1s, true},
      {"tab inside", "Ph\tone", chats, one, 1s, false},
      {"line feed at the end", "Phone\n", chats, one, 1s, false},
      {"DEL", "Ph\x7Fone", chats, one, 1s, false},
      {"U+0085", "Ph\xC2\x85one", chats, one, 1s, false},
      {"U+009F", "Ph\xC2\x9Fone", chats, one, 1s, false},
      {"U+00A0 inside", "Ph\xC2\xA0one", chats, one, 1s, true},
      {"no scope", "Phone", ScopeSet{}, one, 1s, false},
      {"zero lifetime", "Phone", chats, one, 0s, false},
      {"negative lifetime", "Phone", chats, one, -1s, false},
      {"one nanosecond", "Phone", chats, one, 1ns, true},
      {"365 days", "Phone", chats, one, year, true},
      {"365 days and a second", "Phone", chats, one, year + 1s, false},
      {"365 days and half a second", "Phone", chats, one, year + 500ms, false},
      {"365 days and a nanosecond", "Phone", chats, one, year + 1ns, false},
      {"pet:read alone without projects", "Pet", ScopeSet{Scope::PetRead}, {}, 1s, true},
      {"pet:read with chats:read without projects", "Pet", ScopeSet{Scope::PetRead, Scope::ChatsRead}, {}, 1s,
       false},
      {"chats:read without projects", "Phone", chats, {}, 1s, false},
      {"pet:read with chats:read and a project", "Pet", ScopeSet{Scope::PetRead, Scope::ChatsRead}, one, 1s, true},
      {"256 projects", "Phone", chats, many, 1s, true},
      {"257 projects", "Phone", chats, too_many, 1s, false},
      {"empty project id", "Phone", chats, {""}, 1s, false},
      {"256-byte project id", "Phone", chats, {std::string(256, 'p')}, 1s, true},
      {"257-byte project id", "Phone", chats, {std::string(257, 'p')}, 1s, false},
      {"project id with a tab", "Phone", chats, {"P\t1"}, 1s, false},
      {"project id with U+0085", "Phone", chats, {"P\xC2\x85"}, 1s, false},
      {"project id of spaces", "Phone", chats, {"  "}, 1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = validate_token_request(c.token_name, c.scopes, c.projects, c.lifetime);
    if (c.accepted) {
      EXPECT_EQ(failure, std::nullopt);
    } else {
      EXPECT_EQ(failure, AuthFailure::InvalidInput);
    }
  }
}

}  // namespace
}  // namespace brackmoor::remote
