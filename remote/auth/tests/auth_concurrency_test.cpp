/*
 * Runs four workers against one RemoteAuthState with a shared test clock: one issues and revokes
 * tokens, one pairs and revokes sessions, one keeps using a long-lived token, and one moves the
 * clock while revoking unknown ids. Each worker handles only credentials whose fate it knows, so
 * every answer is predictable whatever the interleaving. Workers count wrong answers, and the main
 * thread checks the counts after joining them. At the end the long-lived token must be the only
 * live one.
 */
#include "remote/auth/auth_state.h"

#include "remote/auth/tests/auth_test_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::remote {
namespace {

using namespace std::chrono_literals;
using testing::TestAuthClock;

// Request handlers and the desktop's actions meet in one state: each thread
// works its own credentials while the others issue, pair, revoke, list and
// move the clock, and every answer must still be the one it would get alone.
TEST(AuthStateConcurrency, ThreadsAuthenticatingPairingAndRevokingAtOnce) {
  TestAuthClock time;
  RemoteAuthState state(time.clock());
  const ScopeSet scopes{Scope::ChatsRead};
  const std::set<std::string, std::less<>> projects{"P"};
  const IssuedToken lasting = state.issue_token("Desk", scopes, projects, kTokenLifetime).value();
  const std::string lasting_header = "Bearer " + lasting.token;

  constexpr int kRounds = 60;
  std::array<int, 5> wrong{};
  const std::vector<std::function<void(int&)>> workers = {
      [&](int& mistakes) {
        for (int i = 0; i < kRounds; ++i) {
          const auto issued = state.issue_token("Phone", scopes, projects, kTokenLifetime);
          if (!issued) {
            ++mistakes;
            continue;
          }
          const std::string header = "Bearer " + issued->token;
          // Each negated or plain result adds 0 or 1: the token must work, be revocable once, and
          // stop working as soon as revocation returns.
          mistakes += !state.authenticate(header, std::nullopt, std::nullopt);
          mistakes += !state.revoke_credential(issued->id);
          mistakes += state.authenticate(header, std::nullopt, std::nullopt).has_value();
        }
      },
      [&](int& mistakes) {
        for (int i = 0; i < kRounds; ++i) {
          const auto armed = state.arm_pairing("Browser", kPairingWindow, kSessionLifetime, scopes, projects);
          if (!armed) {
            ++mistakes;
            continue;
          }
          IpAddress peer;
          peer.bytes = {192, 0, 2, static_cast<std::uint8_t>(i)};
          const auto session = state.pair(peer, armed->code);
          if (!session) {
            ++mistakes;
            continue;
          }
          const std::string cookie = "qmx_session=" + session->session_value + "; qmx_csrf=" + session->csrf_value;
          mistakes += !state.authenticate(std::nullopt, cookie, session->csrf_value);
          // The session carries the id given at arming, so revoking that id must end the session
          // as well.
          mistakes += !state.revoke_credential(armed->id);
          mistakes += state.authenticate(std::nullopt, cookie, session->csrf_value).has_value();
        }
      },
      [&](int& mistakes) {
        for (int i = 0; i < kRounds * 3; ++i) {
          mistakes += !state.authenticate(lasting_header, std::nullopt, std::nullopt);
          const auto live = state.collect_live_tokens();
          mistakes += std::ranges::none_of(live, [&](const SavedToken& t) {
            return t.principal.credential_id == lasting.id;
          });
        }
      },
      [&](int& mistakes) {
        // Pruning runs while the clock moves; nothing here lives shorter than a minute.
        for (int i = 0; i < kRounds * 3; ++i) {
          // The 180 steps add up to 180 ms, far short of the 300 s pairing window, so no code or
          // token can lapse in mid-round.
          time.advance(1ms);
          mistakes += state.revoke_credential(Uuid::random_v4());
        }
      },
  };
  std::vector<std::thread> threads;
  // Each thread writes to its own element through std::ref, so the counters need no lock; they are
  // read only after the joins.
  for (std::size_t i = 0; i < workers.size(); ++i) threads.emplace_back(workers[i], std::ref(wrong[i]));
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < workers.size(); ++i) EXPECT_EQ(wrong[i], 0) << "worker " << i;

  const auto live = state.collect_live_tokens();
  // The other workers revoked what they made, and sessions are not listed, so one entry remains.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].principal.credential_id, lasting.id);
}

}  // namespace
}  // namespace brackmoor::remote
