/*
 * Drives RemoteAuthState through its public calls with a clock the tests move by hand, so every
 * deadline can be checked to the nanosecond. A fixture supplies helpers that issue tokens, arm and
 * pair codes, and authenticate by bearer header or by cookie. The tests cover the accepted header
 * and cookie forms, failure limits, table capacities, expiry, revocation, and saving and loading
 * tokens. Many steps depend on what earlier ones left in the state, such as counted failures or
 * used places, so their order matters.
 */
#include "remote/auth/auth_state.h"

#include "remote/auth/tests/auth_test_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brackmoor::remote {
namespace {

using namespace std::chrono_literals;
using ProjectIds = std::set<std::string, std::less<>>;
using testing::TestAuthClock;

// The one error expected for a refused credential and for a wrong, spent or lapsed code, so a
// caller cannot tell these cases apart.
constexpr auto kFailed = AuthFailure::AuthenticationRequired;

// Failures are counted per address, so a test picks the same n to add to one peer's count and
// different ones to keep counts separate.
IpAddress peer(std::uint8_t n) {
  IpAddress address;
  address.bytes = {10, 0, 0, n};
  return address;
}

// GoogleTest builds a new fixture for each test, so no credentials or failures carry over. time_
// must stay declared before state_, because members are initialised in declaration order and
// state_ takes its clock from it.
class AuthStateTest : public ::testing::Test {
 protected:
  const ScopeSet scopes_{Scope::ProjectsRead, Scope::ChatsRead};
  const ProjectIds projects_{"P"};
  TestAuthClock time_;
  RemoteAuthState state_{time_.clock()};

  // value() throws when the state refuses, which ends the test there; tests that expect a refusal
  // call state_ directly instead.
  IssuedToken issue(std::chrono::nanoseconds lifetime = kTokenLifetime) {
    return state_.issue_token("Phone", scopes_, projects_, lifetime).value();
  }
  ArmedPairing arm(std::chrono::nanoseconds window = kPairingWindow) {
    return state_.arm_pairing("Browser", window, kSessionLifetime, scopes_, projects_).value();
  }
  // Arms and spends a code in one expression; the temporary holding the code lives until pair has
  // returned, so the view passed to it stays valid.
  PairedSession pair_new(std::uint8_t from = 1) { return state_.pair(peer(from), arm().code).value(); }

  std::expected<Authenticated, AuthFailure> bearer(std::string_view token) {
    const std::string header = "Bearer " + std::string(token);
    return state_.authenticate(header, std::nullopt, std::nullopt);
  }
  // Sends the CSRF value twice, in its cookie and as the header, as an accepted session request
  // must.
  std::expected<Authenticated, AuthFailure> by_cookie(const PairedSession& session) {
    const std::string cookie = "qmx_session=" + session.session_value + "; qmx_csrf=" + session.csrf_value;
    return state_.authenticate(std::nullopt, cookie, session.csrf_value);
  }
  /// A code of the right form that no pairing holds.
  std::string wrong_code(const ArmedPairing& armed) { return armed.code == "00000000" ? "00000001" : "00000000"; }
};

TEST_F(AuthStateTest, BearerAuthorizationForms) {
  const IssuedToken issued = issue();
  const std::string& t = issued.token;
  // The 7 is the length of "Bearer " with its space, so the padding brings the whole header to
  // exactly 512 bytes whatever the token's length. One more space in the next case crosses the
  // limit.
  const std::string padded_512 = "Bearer " + t + std::string(512 - 7 - t.size(), ' ');
  struct Case {
    const char* name;
    std::string authorization;
    std::optional<std::string> cookie;
    bool accepted;
  };
  // The refused cases each change one thing about a header that would otherwise work. The altered
  // last character is chosen to differ from the real one, so the token keeps its length but cannot
  // match by chance. A Cookie header next to a bearer token is refused even when it is empty.
  const std::vector<Case> cases = {
      {"plain", "Bearer " + t, std::nullopt, true},
      {"two spaces after the scheme", "Bearer  " + t, std::nullopt, true},
      {"trailing spaces and tab", "Bearer " + t + "  \t", std::nullopt, true},
      {"512 bytes in all", padded_512, std::nullopt, true},
      {"513 bytes in all", padded_512 + " ", std::nullopt, false},
      {"scheme in lower case", "bearer " + t, std::nullopt, false},
      {"scheme in capitals", "BEARER " + t, std::nullopt, false},
      {"tab after the scheme", "Bearer\t" + t, std::nullopt, false},
      {"another scheme", "Basic " + t, std::nullopt, false},
      {"scheme alone", "Bearer", std::nullopt, false},
      {"scheme and spaces only", "Bearer    ", std::nullopt, false},
      {"space inside the token", "Bearer " + t.substr(0, 10) + " " + t.substr(10), std::nullopt, false},
      {"tab inside the token", "Bearer " + t.substr(0, 10) + "\t" + t.substr(10), std::nullopt, false},
      {"one character off", "Bearer " + t.substr(0, t.size() - 1) + (t.back() == '0' ? "1" : "0"), std::nullopt,
       false},
      {"token cut short", "Bearer " + t.substr(0, t.size() - 1), std::nullopt, false},
      {"with an unrelated Cookie", "Bearer " + t, "a=b", false},
      {"with an empty Cookie", "Bearer " + t, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps absent and empty apart: an empty string becomes a present, empty view, which the last
    // case needs. The view points into the case's own string, which outlives the call.
    const auto cookie = c.cookie ? std::optional<std::string_view>(*c.cookie) : std::nullopt;
    const auto result = state_.authenticate(c.authorization, cookie, std::nullopt);
    ASSERT_EQ(result.has_value(), c.accepted);
    if (result) {
      // The principal must come back as issued, with the id that issue_token returned, since that
      // id is what revocation takes.
      EXPECT_EQ(result->principal, (Principal{issued.id, "Phone", scopes_, projects_}));
      EXPECT_FALSE(result->via_session);
    } else {
      EXPECT_EQ(result.error(), kFailed);
    }
  }
  EXPECT_EQ(state_.authenticate(std::nullopt, std::nullopt, std::nullopt).error(), kFailed);
}

TEST_F(AuthStateTest, SessionCookieForms) {
  const ArmedPairing armed = arm();
  const PairedSession s = state_.pair(peer(1), armed.code).value();
  // A second live session, needed for a CSRF value that is genuine but belongs to someone else.
  const PairedSession other = pair_new(2);
  const std::string& v = s.session_value;
  const std::string& c = s.csrf_value;
  const std::string both = "qmx_session=" + v + "; qmx_csrf=" + c;
  // Same length as the real value and different only in its last character, so a comparison of
  // lengths or prefixes would not catch it.
  const std::string off_by_one = c.substr(0, c.size() - 1) + (c.back() == '0' ? "1" : "0");
  std::string padded = "pad=; " + both;
  // Position 4 is just after "pad=", so the filler becomes that cookie's value and the total is
  // exactly 4,096 bytes. Putting one more "p" in front later lengthens the cookie's name and gives
  // 4,097.
  padded.insert(4, 4096 - padded.size(), 'p');
  struct Case {
    const char* name;
    std::optional<std::string> cookie;
    std::optional<std::string> csrf_header;
    bool accepted;
  };
  // In the cases with a dot, with 129 characters and with another session's value, the cookie and
  // the header agree, so their equality alone must not be enough to let the request in.
  const std::vector<Case> cases = {
      {"both cookies and the header", both, c, true},
      {"cookies in the other order with white space", " qmx_csrf = " + c + " ;qmx_session=" + v + " ", c, true},
      {"unrelated odd cookie", "theme=dark.blue/1; " + both, c, true},
      {"4,096 bytes", padded, c, true},
      {"4,097 bytes", "p" + padded, c, false},
      {"no header", both, std::nullopt, false},
      {"header one character off", both, off_by_one, false},
      {"header longer by one", both, c + "0", false},
      {"no csrf cookie", "qmx_session=" + v, c, false},
      {"no session cookie", "qmx_csrf=" + c, c, false},
      {"session cookie twice", both + "; qmx_session=" + v, c, false},
      {"csrf cookie holding a dot", "qmx_session=" + v + "; qmx_csrf=a.b", "a.b", false},
      {"129-character csrf cookie", "qmx_session=" + v + "; qmx_csrf=" + std::string(129, 'a'),
       std::string(129, 'a'), false},
      {"another session's csrf value", "qmx_session=" + v + "; qmx_csrf=" + other.csrf_value, other.csrf_value,
       false},
      {"cookie names in capitals", "QMX_SESSION=" + v + "; QMX_CSRF=" + c, c, false},
      {"no Cookie header", std::nullopt, c, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto cookie = k.cookie ? std::optional<std::string_view>(*k.cookie) : std::nullopt;
    const auto header = k.csrf_header ? std::optional<std::string_view>(*k.csrf_header) : std::nullopt;
    const auto result = state_.authenticate(std::nullopt, cookie, header);
    ASSERT_EQ(result.has_value(), k.accepted);
    if (result) {
      // The session's principal has the id, name, scopes and projects given when the code was
      // armed, not new ones made at pairing.
      EXPECT_EQ(result->principal, (Principal{armed.id, "Browser", scopes_, projects_}));
      EXPECT_TRUE(result->via_session);
    } else {
      EXPECT_EQ(result.error(), kFailed);
    }
  }
  // The session is a credential too: as a bearer token it authenticates without a CSRF value.
  const auto as_bearer = bearer(v);
  // The refusals above must not have ended the session: its value still works after all of them.
  ASSERT_TRUE(as_bearer);
  EXPECT_EQ(as_bearer->principal.credential_id, armed.id);
  EXPECT_FALSE(as_bearer->via_session);
  // The CSRF value is no credential.
  EXPECT_FALSE(bearer(c));
}

TEST_F(AuthStateTest, PairingHandsOutASessionOfTheArmedLifetime) {
  // The half second shows that the state keeps the full lifetime while the browser is told whole
  // seconds: 3,600.5 s here becomes 3,600 s in the returned lifetime.
  const auto armed = state_.arm_pairing("Tablet", 300s, 3'600s + 500ms, ScopeSet{Scope::PetRead}, {}).value();
  EXPECT_EQ(armed.code.size(), 8u);
  EXPECT_TRUE(std::ranges::all_of(armed.code, [](char d) { return d >= '0' && d <= '9'; }));
  const PairedSession session = state_.pair(peer(1), armed.code).value();
  EXPECT_TRUE(session.session_value.starts_with(kSessionPrefix));
  // The prefix has 12 characters and the two UUIDs in simple form 32 each: 12 + 64 = 76. The CSRF
  // value's shorter prefix of 9 gives 73.
  EXPECT_EQ(session.session_value.size(), 76u);
  EXPECT_TRUE(session.csrf_value.starts_with(kCsrfPrefix));
  EXPECT_EQ(session.csrf_value.size(), 73u);
  EXPECT_EQ(session.lifetime, 3'600s);  // whole seconds for Max-Age
  EXPECT_EQ(by_cookie(session)->principal, (Principal{armed.id, "Tablet", ScopeSet{Scope::PetRead}, {}}));

  // At 3,600.499 s the session is still good, past the lifetime the browser was given; the next
  // millisecond reaches the deadline of 3,600.5 s, and at the deadline itself it is already
  // refused.
  time_.advance(3'600s + 499ms);
  EXPECT_TRUE(by_cookie(session));
  time_.advance(1ms);
  EXPECT_EQ(by_cookie(session).error(), kFailed);
  EXPECT_EQ(bearer(session.session_value).error(), kFailed);
  // Its credential went with it; sessions are never saved tokens.
  EXPECT_FALSE(state_.revoke_credential(armed.id));
}

TEST_F(AuthStateTest, FiveFailuresLimitOnePeerForThreeHundredSeconds) {
  // The 900 s window keeps the code alive past the 300 s limit, so the last pairing can still
  // succeed.
  const ArmedPairing armed = arm(900s);
  // Too short, too long, not digits, unknown and empty: malformed codes count as failures just
  // like a well-formed wrong one. They fall at 0, 10, 20, 30 and 40 s, and the clock then stands
  // at 50 s.
  const std::vector<std::string> wrong = {"1234567", "12345678 ", "abcdefgh", wrong_code(armed), ""};
  for (const std::string& code : wrong) {
    SCOPED_TRACE(code);
    EXPECT_EQ(state_.pair(peer(1), code).error(), kFailed);
    time_.advance(10s);
  }
  // The sixth attempt is refused before the code is looked at, and is not counted.
  EXPECT_EQ(state_.pair(peer(1), armed.code).error(), AuthFailure::RateLimited);
  EXPECT_EQ(state_.pair(peer(1), "1").error(), AuthFailure::RateLimited);
  // At 299 s after the first failure the peer is still limited; at 300 s its oldest failure lapses.
  time_.advance(299s - 50s);
  EXPECT_EQ(state_.pair(peer(1), wrong_code(armed)).error(), AuthFailure::RateLimited);
  time_.advance(1s);
  // Four failures remain, from 10 to 40 s, so this attempt is looked at and becomes the fifth. The
  // next one is limited again: the window slides, and the count does not start over.
  EXPECT_EQ(state_.pair(peer(1), wrong_code(armed)).error(), kFailed);
  EXPECT_EQ(state_.pair(peer(1), wrong_code(armed)).error(), AuthFailure::RateLimited);
  // Another address still pairs with the code the limited peer could not use.
  EXPECT_TRUE(state_.pair(peer(2), armed.code));
}

TEST_F(AuthStateTest, ThirtyFailuresLimitEveryPeer) {
  const ArmedPairing armed = arm(900s);
  // Ten peers with three failures each make 30 in all, while every peer stays below its own limit
  // of five. Only the count over all peers can refuse the eleventh.
  for (std::uint8_t n = 1; n <= 10; ++n) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(state_.pair(peer(n), wrong_code(armed)).error(), kFailed);
    time_.advance(1s);
  }
  // Peer 11 has no failure of its own.
  EXPECT_EQ(state_.pair(peer(11), armed.code).error(), AuthFailure::RateLimited);
  // The first three failures lapse 300 s after they were made (ten seconds have gone by).
  time_.advance(289s);
  // The clock stands at 299 s, so all 30 failures still count.
  EXPECT_EQ(state_.pair(peer(11), armed.code).error(), AuthFailure::RateLimited);
  time_.advance(1s);
  // At 300 s the three failures of peer 1 lapse and 27 remain. The two refused attempts of peer 11
  // were not counted, and its code, armed for 900 s, is still unspent.
  EXPECT_TRUE(state_.pair(peer(11), armed.code));
}

TEST_F(AuthStateTest, ACodeIsSpentByItsFirstUseAndALaterOneCountsAsAFailure) {
  const ArmedPairing armed = arm();
  ASSERT_TRUE(state_.pair(peer(1), armed.code));
  EXPECT_EQ(state_.pair(peer(1), armed.code).error(), kFailed);
  // Using the spent code again was the first failure; these four make five, so the attempt after
  // them is limited. The successful pairing did not count.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(state_.pair(peer(1), wrong_code(armed)).error(), kFailed);
  EXPECT_EQ(state_.pair(peer(1), wrong_code(armed)).error(), AuthFailure::RateLimited);
}

TEST_F(AuthStateTest, APairingLapsesAtItsDeadline) {
  // Two codes are armed at the same instant because a code can be used only once: one is tried a
  // nanosecond before the deadline, the other exactly at it.
  const ArmedPairing early = arm();
  const ArmedPairing late = arm();
  time_.advance(kPairingWindow - 1ns);
  EXPECT_TRUE(state_.pair(peer(1), early.code));
  time_.advance(1ns);
  EXPECT_EQ(state_.pair(peer(1), late.code).error(), kFailed);
  // A lapsed pairing is removed, not just refused, so its id is no longer found.
  EXPECT_FALSE(state_.revoke_credential(late.id));
}

TEST_F(AuthStateTest, ArmingChecksTheWindowTheSessionAndTheTable) {
  struct Case {
    const char* name;
    std::string pairing_name;
    std::chrono::nanoseconds window;
    std::chrono::nanoseconds session_lifetime;
    std::optional<AuthFailure> failure;
  };
  // The limits are tried on both sides or just beyond: 900 s passes and one nanosecond more fails,
  // and a session of 31,536,001 s is one second over 365 days. Only the first two cases leave a
  // pairing behind.
  const std::vector<Case> cases = {
      {"desktop's values", "Phone", kPairingWindow, kSessionLifetime, std::nullopt},
      {"900 s window", "Phone", 900s, kSessionLifetime, std::nullopt},
      {"900 s and a fraction", "Phone", 900s + 1ns, kSessionLifetime, AuthFailure::InvalidInput},
      {"no window", "Phone", 0s, kSessionLifetime, AuthFailure::InvalidInput},
      {"blank name", " ", kPairingWindow, kSessionLifetime, AuthFailure::InvalidInput},
      {"session over a year", "Phone", kPairingWindow, 31'536'001s, AuthFailure::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto armed = state_.arm_pairing(c.pairing_name, c.window, c.session_lifetime, scopes_, projects_);
    ASSERT_EQ(armed.has_value(), !c.failure);
    if (!armed) {
      EXPECT_EQ(armed.error(), *c.failure);
    }
  }
  const auto arm_again = [&] { return state_.arm_pairing("Phone", 300s, kSessionLifetime, scopes_, projects_); };
  // Starts at 2 for the two pairings armed above and adds 126, which fills the table to 128. It
  // also shows that the refused cases took no places, or the loop would fail early.
  for (std::size_t i = 2; i < kMaxPairings; ++i) ASSERT_TRUE(arm_again()) << i;
  EXPECT_EQ(arm_again().error(), AuthFailure::Capacity);
  // Lapsed pairings make room.
  time_.advance(300s);
  // The 127 pairings with a 300 s window have lapsed; the one armed for 900 s still holds its
  // place.
  EXPECT_TRUE(arm_again());
}

TEST_F(AuthStateTest, FullCredentialTableRefusesTokensPairingsAndSessions) {
  // Must be armed before the table fills, because arming is itself refused once there are 256
  // credentials.
  const ArmedPairing armed = arm();
  std::vector<IssuedToken> tokens;
  for (std::size_t i = 0; i < kMaxCredentials; ++i) tokens.push_back(issue());
  EXPECT_EQ(state_.issue_token("Phone", scopes_, projects_, kTokenLifetime).error(), AuthFailure::Capacity);
  EXPECT_EQ(state_.arm_pairing("Phone", 300s, kSessionLifetime, scopes_, projects_).error(), AuthFailure::Capacity);
  // A code armed while there was room does not reserve a place: the credential table is checked
  // again at pairing.
  EXPECT_EQ(state_.pair(peer(1), armed.code).error(), AuthFailure::Capacity);
  EXPECT_TRUE(bearer(tokens.back().token));

  // Leaves 255 credentials, the one free place that the session below takes.
  ASSERT_TRUE(state_.revoke_credential(tokens.front().id));
  // The refused pairing stays spent, and that attempt was no failure of the peer.
  EXPECT_FALSE(state_.revoke_credential(armed.id));
  EXPECT_EQ(state_.pair(peer(1), armed.code).error(), kFailed);
  // With the spent code just above, this makes four failures. Had the attempt refused for capacity
  // counted too, the peer would have five and the next pairing would be limited.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(state_.pair(peer(1), "x").error(), kFailed);
  // A session takes the free place in the credential table.
  const PairedSession session = pair_new(1);
  EXPECT_TRUE(by_cookie(session));
  // The session's credential brought the table back to 256, so tokens and sessions share one
  // limit.
  EXPECT_EQ(state_.issue_token("Phone", scopes_, projects_, kTokenLifetime).error(), AuthFailure::Capacity);
}

TEST_F(AuthStateTest, RevokingRemovesTokensPairingsAndSessions) {
  const IssuedToken token = issue();
  const ArmedPairing unused = arm();
  const ArmedPairing used = arm();
  const PairedSession session = state_.pair(peer(1), used.code).value();
  // A session that nobody revokes, to show at the end that the other revocations left it alone.
  const PairedSession kept = pair_new(2);

  EXPECT_TRUE(state_.revoke_credential(unused.id));
  // Revoking an unused pairing must also disable its code, or a browser could still turn it into a
  // session.
  EXPECT_EQ(state_.pair(peer(3), unused.code).error(), kFailed);

  EXPECT_TRUE(state_.revoke_credential(used.id));
  EXPECT_EQ(by_cookie(session).error(), kFailed);
  // The session value is accepted both as a cookie and as a bearer token, so revocation has to
  // close both ways in.
  EXPECT_EQ(bearer(session.session_value).error(), kFailed);

  EXPECT_TRUE(state_.revoke_credential(token.id));
  EXPECT_EQ(bearer(token.token).error(), kFailed);

  // Revoking the same id twice reports false the second time, as does an id that was never issued.
  for (const Uuid& gone : {unused.id, used.id, token.id, Uuid::random_v4()}) {
    EXPECT_FALSE(state_.revoke_credential(gone));
  }
  EXPECT_TRUE(by_cookie(kept));
  // One session is still live here, yet the list is empty, because it holds tokens only.
  EXPECT_TRUE(state_.collect_live_tokens().empty());
}

TEST_F(AuthStateTest, RevokedSessionsGiveBackTheirPlaces) {
  // More pairings than the session table holds, each revoked after use.
  for (std::size_t i = 0; i < kMaxSessions + 8; ++i) {
    // The clock stands still, so nothing expires and only revocation can free a place. If sessions
    // stayed behind, the table would be full after 512 rounds and the pairing at i = 512 would be
    // refused.
    const ArmedPairing armed = arm();
    ASSERT_TRUE(state_.pair(peer(1), armed.code)) << i;
    ASSERT_TRUE(state_.revoke_credential(armed.id)) << i;
  }
}

TEST_F(AuthStateTest, AnExpiredTokenLeavesTheTablesAtItsDeadline) {
  const IssuedToken brief = issue(60s);
  const IssuedToken lasting = issue();
  // One nanosecond before the deadline the token still works; at exactly 60 s it does not. The
  // second token shows that pruning takes only what has expired.
  time_.advance(60s - 1ns);
  EXPECT_TRUE(bearer(brief.token));
  time_.advance(1ns);
  EXPECT_EQ(bearer(brief.token).error(), kFailed);
  // Its index entry went with it.
  EXPECT_FALSE(state_.revoke_credential(brief.id));
  const auto live = state_.collect_live_tokens();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].principal.credential_id, lasting.id);
}

// Builds an entry as a saved list holds it: the digest in place of the token text, and the expiry
// in Unix seconds. Each call draws a new credential id, so entries share one only when a test
// copies it.
SavedToken saved(std::string_view token, std::uint64_t expires_at, std::string name = "Phone") {
  return SavedToken{credential_digest(token),
                    Principal{Uuid::random_v4(), std::move(name), ScopeSet{Scope::ChatsRead}, {"P"}}, expires_at};
}

TEST_F(AuthStateTest, LoadingSavedTokens) {
  const std::uint64_t now = 1'700'000'000;
  time_.set_unix(now);
  // 365 days of 86,400 s, the longest remaining lifetime a loaded token may have.
  const std::uint64_t year = 31'536'000;
  struct Case {
    const char* name;
    std::vector<SavedToken> file;
    std::optional<AuthFailure> failure;
    std::vector<std::string> working;
  };
  std::vector<SavedToken> full;
  std::vector<std::string> full_texts;
  for (int i = 0; i < 256; ++i) {
    full_texts.push_back("qmx_saved_" + std::to_string(i));
    // Expiries run from now + 60 to now + 315, so all 256 entries are live when loaded.
    full.push_back(saved(full_texts.back(), now + 60 + i));
  }
  std::vector<SavedToken> same_id = {saved("qmx_a", now + 60), saved("qmx_b", now + 60)};
  // Different tokens under one id: the index maps an id to one digest, so it could not find both.
  // The next list is the reverse, one digest under two ids.
  same_id[1].principal.credential_id = same_id[0].principal.credential_id;
  const std::vector<SavedToken> same_digest = {saved("qmx_a", now + 60), saved("qmx_a", now + 60)};
  std::vector<SavedToken> over = full;
  // With the extra entry below, two of 257 are expired and only 255 are live. The load must still
  // be refused, so the entries are counted before expired ones are dropped.
  over[0].expires_at = now - 1;
  over.push_back(saved("qmx_extra", now - 5));
  const std::vector<Case> cases = {
      {"256 live entries", full, std::nullopt, full_texts},
      {"257 entries, two of them expired", over, AuthFailure::Capacity, {}},
      {"an entry expiring this second is dropped",
       {saved("qmx_a", now), saved("qmx_b", now + 1)}, std::nullopt, {"qmx_b"}},
      {"exactly 365 days left", {saved("qmx_a", now + year)}, std::nullopt, {"qmx_a"}},
      {"more than 365 days left", {saved("qmx_a", now + 60), saved("qmx_b", now + year + 1)},
       AuthFailure::InvalidInput, {}},
      {"an entry failing the token checks", {saved("qmx_a", now + 60), saved("qmx_b", now + 60, "  ")},
       AuthFailure::InvalidInput, {}},
      {"one credential id for two tokens", same_id, AuthFailure::InvalidInput, {}},
      {"one token filed twice", same_digest, AuthFailure::InvalidInput, {}},
      {"an expired entry failing the checks is dropped unread", {saved("qmx_a", now - 1, "")}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own clock and an empty state, so the live count shows what this load
    // alone filed.
    TestAuthClock clock;
    clock.set_unix(now);
    RemoteAuthState state(clock.clock());
    EXPECT_EQ(state.load_saved_tokens(c.file), c.failure);
    EXPECT_EQ(state.collect_live_tokens().size(), c.working.size());
    for (const std::string& text : c.working) {
      EXPECT_TRUE(state.authenticate("Bearer " + text, std::nullopt, std::nullopt)) << text;
    }
    // Entries that would have loaded did not, when the file was refused.
    if (c.failure) {
      // A load is all or nothing: qmx_a is a good entry in several refused files, and qmx_saved_1
      // is one in the oversized file, but neither may work afterwards.
      EXPECT_FALSE(state.authenticate("Bearer qmx_a", std::nullopt, std::nullopt));
      EXPECT_FALSE(state.authenticate("Bearer qmx_saved_1", std::nullopt, std::nullopt));
    }
  }
}

TEST_F(AuthStateTest, ALoadedTokenLivesForItsRemainingSeconds) {
  time_.set_unix(1'000);
  // Expiry at 1,010 with the wall clock at 1,000 leaves 10 s, which become a deadline on the
  // steady clock: the token works until just before 10 s and not at 10 s.
  ASSERT_EQ(state_.load_saved_tokens({saved("qmx_a", 1'010)}), std::nullopt);
  time_.advance(10s - 1ns);
  EXPECT_TRUE(bearer("qmx_a"));
  time_.advance(1ns);
  EXPECT_FALSE(bearer("qmx_a"));
}

TEST_F(AuthStateTest, LiveTokensRoundTripThroughALoad) {
  time_.set_unix(2'000'000'000);
  const IssuedToken month = issue();
  const IssuedToken minute = state_.issue_token("Pet", ScopeSet{Scope::PetRead}, {}, 60s + 900ms).value();
  // Made only to be left out: the session must appear neither in the list nor in the state loaded
  // from it.
  const PairedSession session = pair_new();
  time_.advance(1500ms);

  std::vector<SavedToken> live = state_.collect_live_tokens();
  // The tokens come out of an unordered map, so they are sorted by expiry before the comparison:
  // the one-minute token first, then the month's.
  std::ranges::sort(live, {}, [](const SavedToken& t) { return t.expires_at; });
  const std::vector<SavedToken> expected = {
      // 60.9 s - 1.5 s leaves 59.4 s, written as 59 whole seconds.
      {credential_digest(minute.token), Principal{minute.id, "Pet", ScopeSet{Scope::PetRead}, {}},
       2'000'000'059},
      {credential_digest(month.token), Principal{month.id, "Phone", scopes_, projects_}, 2'002'591'998},
  };
  // The month's token has 2,592,000 - 1.5 = 2,591,998.5 s left. The half second is dropped and
  // 2,591,998 is added to 2,000,000,000. Rounding down means that a saved token cannot gain time.
  EXPECT_EQ(live, expected);

  TestAuthClock later;
  later.set_unix(2'000'000'030);
  // Stands for the server after a restart 30 s later: it has its own clock and gets nothing but
  // the saved list.
  RemoteAuthState restarted(later.clock());
  ASSERT_EQ(restarted.load_saved_tokens(live), std::nullopt);
  for (const IssuedToken* token : {&month, &minute}) {
    // Only digests were saved, yet the original token texts must still authenticate, with the same
    // credential ids as before.
    const auto found = restarted.authenticate("Bearer " + token->token, std::nullopt, std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->principal.credential_id, token->id);
  }
  EXPECT_FALSE(restarted.authenticate("Bearer " + session.session_value, std::nullopt, std::nullopt));
  // The remaining lifetime carried over: 59 s from 2,000,000,000 is 29 s from 2,000,000,030.
  later.advance(29s - 1ns);
  // Listing prunes as well, so its size shows the moment of expiry: two tokens just before 29 s,
  // one at 29 s.
  EXPECT_EQ(restarted.collect_live_tokens().size(), 2u);
  later.advance(1ns);
  EXPECT_EQ(restarted.collect_live_tokens().size(), 1u);
  // The index was filled too: revocation finds the loaded credential.
  EXPECT_FALSE(restarted.revoke_credential(minute.id));
  EXPECT_TRUE(restarted.revoke_credential(month.id));
  EXPECT_FALSE(restarted.authenticate("Bearer " + month.token, std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace brackmoor::remote
