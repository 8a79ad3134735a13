// The guard called directly, without sockets: the peer rule of a server on
// the local network, the request permits, abandonment, and the body rules
// that a real HTTP parser would not let through.
#include "remote/server/request_guard.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/async/timeouts.h"
#include "remote/server/tests/support/fake_backend.h"
#include "remote/server/tests/support/server_test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::remote {
namespace {

using namespace std::chrono_literals;
using common::async::Task;
using common::http::BodyError;
using common::http::Header;
using testing::GivenBody;
using testing::RecordingRouter;
using testing::FakeBackend;

// Serves both as the one accepted host of every state and as the Host header of every request, so
// the host check passes and the tests reach the later rules.
constexpr const char* kGuardHost = "127.0.0.1:47999";

// Runs one request through the guard; the body lives as long as the run.
Task<RemoteReply> guarded(std::shared_ptr<const RemoteServerState> state, std::shared_ptr<RemoteRouter> router,
                          RemoteRequest request, std::expected<std::string, BodyError> body,
                          std::shared_ptr<int> reads = nullptr) {
  // The guard takes the request and the body by reference; both sit in this coroutine's frame,
  // which outlasts the awaited guard.
  GivenBody given(std::move(body));
  RemoteReply reply = co_await request_guard(*state, *router, request, given);
  // Copied out only after the guard has answered; a run that is abandoned leaves the caller's
  // number as it was.
  if (reads) *reads = given.reads;
  co_return reply;
}

// Backend, tokens and router are shared by all states of one test, while each state brings its own
// permits. GoogleTest builds a new fixture for every test, so the router's counters start afresh.
class GuardTest : public common::async::testing::AsyncTest {
 protected:
  GuardTest() {
    // The scopes cover the routes used below: ProjectsRead for status, UsageRead for usage and
    // ChatsCreate for posting a chat. Dropping one would turn the expected 200s into refusals.
    auto issued = auth_->issue_token("Phone", ScopeSet{Scope::ProjectsRead, Scope::ChatsRead, Scope::ChatsCreate, Scope::UsageRead},
                                     {"P"}, kTokenLifetime);
    // A fatal assertion cannot be used in a constructor, so a failed issue leaves the token empty
    // and each test asserts on that first.
    if (issued) token_ = issued->token;
  }

  std::shared_ptr<RemoteServerState> make_state(bool lan) {
    auto state = std::make_shared<RemoteServerState>();
    state->backend = backend_;
    state->auth = auth_;
    state->accepted_hosts = {kGuardHost};
    // A new semaphore per state: a test that wants to see permits taken or returned must keep one
    // state for all its requests.
    state->request_permits = std::make_shared<common::async::Semaphore>(kRequestPermits);
    state->lan = lan;
    return state;
  }

  RemoteRequest request(std::string method, std::string path, std::optional<std::string> query = std::nullopt,
                        bool with_token = true) const {
    RemoteRequest made;
    made.method = std::move(method);
    made.path = std::move(path);
    made.query = std::move(query);
    made.headers.push_back(Header{"Host", kGuardHost, false});
    if (with_token) made.headers.push_back(Header{"Authorization", "Bearer " + token_, false});
    made.peer = *IpAddress::parse("127.0.0.1");
    return made;
  }

  // Blocks until the guard has answered, so it suits requests that the router answers at once; a
  // held one needs start().
  RemoteReply serve(const std::shared_ptr<RemoteServerState>& state, RemoteRequest made,
                    std::expected<std::string, BodyError> body = std::string()) {
    return run(guarded(state, router_, std::move(made), std::move(body)));
  }

  // Returns while the request is still running. Each request gets a strand of its own, so many can
  // wait in the router at the same time.
  std::future<RemoteReply> start(const std::shared_ptr<RemoteServerState>& state, RemoteRequest made) {
    return boost::asio::co_spawn(runtime.make_strand(), guarded(state, router_, std::move(made), std::string()),
                                 boost::asio::use_future);
  }

  std::shared_ptr<FakeBackend> backend_ = testing::lock_answering_backend();
  std::shared_ptr<RemoteAuthState> auth_ = std::make_shared<RemoteAuthState>();
  std::shared_ptr<RecordingRouter> router_ = std::make_shared<RecordingRouter>();
  std::string token_;
};

// Made from the code just as error_reply makes its body, so a comparison tells which error refused
// the request and not only its status.
std::string body_of(const ApiError& error) { return error_body(error.code); }

TEST_F(GuardTest, OnTheLocalNetworkOnlyLocalPeersComeInBeforeAnyOtherRule) {
  ASSERT_FALSE(token_.empty());
  struct Case {
    bool lan;
    std::string peer;
    std::string path;
    bool with_token;
    int status;
  };
  const Case cases[] = {
      {true, "203.0.113.5", "/assets/remote.js", false, 403},
      {true, "203.0.113.5", "/api/v1/status", false, 403},
      {true, "2001:db8::1", "/api/v1/status", true, 403},
      {true, "::ffff:203.0.113.5", "/api/v1/status", true, 403},
      {true, "192.168.1.7", "/api/v1/status", false, 401},
      {true, "10.0.0.1", "/api/v1/status", true, 200},
      {true, "172.31.255.255", "/api/v1/status", true, 200},
      {true, "::ffff:10.0.0.1", "/api/v1/status", true, 200},
      {true, "fe80::1", "/api/v1/status", true, 200},
      {true, "fd00::5", "/api/v1/status", true, 200},
      {true, "127.0.0.1", "/api/v1/status", true, 200},
      // Serving loopback only, the peer is not looked at.
      {false, "203.0.113.5", "/api/v1/status", false, 401},
      {false, "203.0.113.5", "/api/v1/status", true, 200},
  };
  for (const Case& row : cases) {
    RemoteRequest made = request("GET", row.path, std::nullopt, row.with_token);
    made.peer = *IpAddress::parse(row.peer);
    const RemoteReply reply = serve(make_state(row.lan), std::move(made));
    EXPECT_EQ(reply.status, row.status) << row.peer << " " << row.path << (row.lan ? " on the local network" : "");
    // The status alone does not name the rule, so the body must show that it was the peer that was
    // refused.
    if (row.status == 403) {
      EXPECT_EQ(reply.body, body_of(errors::peer_not_allowed)) << row.peer;
    }
  }
}

TEST_F(GuardTest, TheSixtyFifthAuthenticatedRequestFindsNoPermitWhilePublicRoutesStillPass) {
  ASSERT_FALSE(token_.empty());
  const auto state = make_state(false);
  std::vector<std::future<RemoteReply>> held;
  // The query "hold" keeps a request waiting inside the router until release(), so each one
  // started here occupies a permit for as long as the test needs.
  for (std::size_t i = 0; i < kRequestPermits; ++i) held.push_back(start(state, request("GET", "/api/v1/usage", "hold")));
  // The requests start concurrently; without this wait the extra request below could take a permit
  // before the held ones have them all.
  ASSERT_TRUE(testing::wait_until([&] { return router_->held.load() == static_cast<int>(kRequestPermits); }));
  EXPECT_EQ(state->request_permits->available(), 0u);

  // Token and scope are good, so only the lack of a permit can refuse this request.
  const RemoteReply refused = serve(state, request("GET", "/api/v1/status"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, body_of(errors::capacity));
  // Neither request carries a token, and both pass with no permit left, so public routes do not
  // draw on the permits.
  EXPECT_EQ(serve(state, request("GET", "/api/v1/capabilities", std::nullopt, false)).status, 200);
  EXPECT_EQ(serve(state, request("GET", "/assets/remote.js", std::nullopt, false)).status, 200);

  // Must come before the futures are read, since get() blocks until the held handlers have
  // answered.
  router_->release();
  for (auto& future : held) EXPECT_EQ(future.get().status, 200);
  // Read after every future is ready, when no request is left that could still hold a permit.
  EXPECT_EQ(state->request_permits->available(), kRequestPermits);
  EXPECT_EQ(serve(state, request("GET", "/api/v1/status")).status, 200);
}

TEST_F(GuardTest, AbandoningTheGuardAbandonsTheHandlerAndReturnsItsPermit) {
  ASSERT_FALSE(token_.empty());
  const auto state = make_state(false);
  // The coroutine uses the lambda's captures by reference, so the closure is a named local that
  // lives until run() has returned.
  const auto abandon_soon = [&]() -> Task<bool> {
    auto guard = guarded(state, router_, request("GET", "/api/v1/usage", "hold"), std::string());
    // Nothing calls release() in this test, so the handler cannot answer and the timeout ends the
    // wait; an empty result means the guard was dropped.
    const auto answered = co_await common::async::with_timeout(std::move(guard), 100ms);
    co_return answered.has_value();
  };
  EXPECT_FALSE(run(abandon_soon()));
  // Shows that the request did reach the handler. Without this the full permit count below would
  // prove nothing, as a request refused early would leave it full too.
  EXPECT_EQ(router_->held.load(), 1);
  EXPECT_EQ(router_->abandoned.load(), 1);
  EXPECT_EQ(state->request_permits->available(), kRequestPermits);
}

TEST_F(GuardTest, TheBodyIsReadOnlyForPairingAndAuthenticatedRoutesWithinItsLimit) {
  ASSERT_FALSE(token_.empty());
  const auto state = make_state(false);
  // An absent content_length sends no such header. body is what a read yields, a text or an error,
  // and reads is how often the guard may ask for it.
  struct Case {
    std::string label;
    std::string method;
    std::string path;
    bool with_token;
    std::optional<std::string> content_length;
    std::expected<std::string, BodyError> body;
    int status;
    std::string reply_body;
    int reads;
  };
  // Exactly the limit, 65536 bytes as the routed reply below spells out, so one byte more in an
  // announced length is the first refused value.
  const std::string fits(kRequestBodyLimit, 'b');
  // The router's reply describes the request it was given; body=65536 therefore proves that the
  // whole body arrived, and who=Phone that the token was resolved.
  const std::string routed_fits = "POST /api/v1/chats query=none body=65536 who=Phone session=0";
  // An announced length over the limit refuses with 413 before a read, even with a leading plus or
  // with more digits than a 64-bit integer holds. Text that is no length, such as "-1" or "12ab",
  // is ignored and the body is read. Without a token the answer is 401 despite the announced
  // 65537, so authentication comes before the length. A failed read gets the same 413 as one that
  // is too large.
  const Case cases[] = {
      {"announced over the limit", "POST", "/api/v1/chats", true, "65537", std::string(), 413,
       body_of(errors::request_too_large), 0},
      {"announced with a plus", "POST", "/api/v1/chats", true, "+65537", std::string(), 413,
       body_of(errors::request_too_large), 0},
      {"announced far over", "POST", "/api/v1/chats", true, "99999999999999999999999", std::string(), 413,
       body_of(errors::request_too_large), 0},
      {"a lone plus is no length", "POST", "/api/v1/chats", true, "+", fits, 200, routed_fits, 1},
      {"a minus is no length", "POST", "/api/v1/chats", true, "-1", fits, 200, routed_fits, 1},
      {"letters are no length", "POST", "/api/v1/chats", true, "12ab", fits, 200, routed_fits, 1},
      {"announced at the limit", "POST", "/api/v1/chats", true, "65536", fits, 200, routed_fits, 1},
      {"read over the limit", "POST", "/api/v1/chats", true, std::nullopt, std::unexpected(BodyError::TooLarge), 413,
       body_of(errors::request_too_large), 1},
      {"read too slowly", "POST", "/api/v1/chats", true, std::nullopt, std::unexpected(BodyError::TimedOut), 408,
       body_of(errors::request_body_timeout), 1},
      {"read failed", "POST", "/api/v1/chats", true, std::nullopt, std::unexpected(BodyError::Failed), 413,
       body_of(errors::request_too_large), 1},
      {"a GET reads its body too", "GET", "/api/v1/status", true, std::nullopt, std::string("xy"), 200,
       "GET /api/v1/status query=none body=2 who=Phone session=0", 1},
      {"refused before the body", "POST", "/api/v1/chats", false, "65537", std::string(), 401,
       body_of(errors::authentication_required), 0},
      {"capabilities read none", "GET", "/api/v1/capabilities", false, "5", std::string("xy"), 200,
       "GET /api/v1/capabilities query=none body=0 who=- session=0", 0},
      {"assets read none", "GET", "/assets/remote.js", false, "5", std::string("xy"), 200,
       "GET /assets/remote.js query=none body=0 who=- session=0", 0},
  };
  for (const Case& row : cases) {
    RemoteRequest made = request(row.method, row.path, std::nullopt, row.with_token);
    if (row.content_length) made.headers.push_back(Header{"Content-Length", *row.content_length, false});
    // Starts at -1 because 0 is an expected count: a number never written cannot pass for a body
    // left unread.
    const auto reads = std::make_shared<int>(-1);
    const RemoteReply reply = run(guarded(state, router_, std::move(made), row.body, reads));
    EXPECT_EQ(reply.status, row.status) << row.label;
    EXPECT_EQ(reply.body, row.reply_body) << row.label;
    EXPECT_EQ(*reads, row.reads) << row.label;
    // All rows share one state, so a permit lost on any refusal, such as the 413 or 408 after a
    // read, shows up at the row that lost it.
    EXPECT_EQ(state->request_permits->available(), kRequestPermits) << row.label;
  }
}

}  // namespace
}  // namespace brackmoor::remote
