/*
 * Exercises discovery fetches end to end against a scripted local server, and checks either the
 * parsed JSON or the exact error text and kind. A test hands the fixture one step for each request
 * it expects, points an endpoint at the server's address and runs the fetch coroutine to its end.
 * Steps are answered in the order they were listed, so the order of fetches in a test body has to
 * follow the order of its script. The cancel link test needs no server and works on tokens alone.
 */
#include "providers/client/cancel_link.h"
#include "providers/client/discovery.h"
#include "providers/client/provider_request.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/text/base64.h"
#include "common/testing/json_text.h"
#include "tests/fakes/fake_model_server.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
using brackmoor::testing::FakeModelServer;
using brackmoor::testing::FakeServerOptions;

// Builds one script step: the request the server should see and the reply it gives. The extra
// members are written last, so one named "method" or "path" would replace the value set here.
bj::object get_step(const std::string& path, bj::object reply, bj::object expect_extra = {}) {
  bj::object expect{{"method", "GET"}, {"path", path}};
  for (auto& member : expect_extra) expect[member.key()] = member.value();
  return bj::object{{"expect", std::move(expect)}, {"reply", std::move(reply)}};
}

class ProviderFetch : public common::async::testing::AsyncTest {
 protected:
  // The new server is started before emplace destroys the one held. A test that wants the old
  // server gone first resets fake itself.
  void serve(std::vector<bj::object> steps, FakeServerOptions options = {}) {
    bj::array list(steps.begin(), steps.end());
    auto started = FakeModelServer::start(bj::object{{"steps", list}}, std::move(options));
    ASSERT_TRUE(started) << started.error();
    fake.emplace(std::move(*started));
  }
  ProviderEndpoint endpoint(const char* kind, const std::string& base) {
    return new_provider_endpoint("p1", "Local", kind, false, WireStyle::Ollama, base);
  }
  // Builds a new client for each call, so a test that changes SSL_CERT_FILE beforehand has it
  // picked up. The client stays in this frame until run has finished the task.
  std::expected<bj::value, ModelApiError> fetch(ProviderEndpoint target, std::optional<std::string> key,
                                                ProviderFetchOptions options = {}) {
    auto client = build_http_client();
    // A throw, because the fatal ASSERT macros work only in functions that return void.
    if (!client) throw std::runtime_error("no client");
    return run(fetch_discovery_json(*client, std::move(target), std::move(key), "/api/tags", std::nullopt, options));
  }
  std::optional<FakeModelServer> fake;
};

// A missing key and an empty key are different inputs. For the "zeredazad" kind a missing key is
// replaced by the built-in bearer, while an empty string sends no credential at all; the "ollama"
// kind gets no replacement.
TEST_F(ProviderFetch, SendsTheConfiguredKeyOrTheLocalServiceBearer) {
  const struct {
    const char* kind;
    std::optional<std::string> key;
    std::optional<std::string> authorization;
  } cases[] = {
      {"zeredazad", std::nullopt, "Bearer tessaril-harbor"},
      {"zeredazad", std::string(), std::nullopt},
      {"zeredazad", std::string("mine"), "Bearer mine"},
      {"ollama", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    bj::object expect;
    if (c.authorization) {
      expect["headers"] = bj::object{{"authorization", *c.authorization}};
    } else {
      // Both credential headers are named, so a key sent under the other style's header would fail
      // the case too.
      expect["absentHeaders"] = bj::array{"authorization", "x-api-key"};
    }
    // Each case gets a server of its own, whose single step carries that case's header
    // expectation.
    fake.reset();
    serve({get_step("/api/tags", bj::object{{"json", bj::object{{"models", bj::array{}}}}}, expect)});
    const auto reply = fetch(endpoint(c.kind, fake->base_url()), c.key);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, common::testing::parse(R"({"models":[]})"));
  }
}

// The limit is inclusive: a body of exactly 16777216 bytes is parsed, and one byte more is refused
// with LimitExceeded.
TEST_F(ProviderFetch, ReadsARepliesUpToItsByteLimitExactly) {
  constexpr std::uint64_t kLimit = 16'777'216;
  // "[" + 1..1 + "]" sized to the limit, then one byte more.
  const auto body_of = [](std::uint64_t size) {
    // The repeated part has an even length, so the tail settles the parity. For 16777216 the count
    // is 8388606, giving 1 + 16777212 + 3 bytes with the tail "1 ]". For 16777217 the count is
    // 8388607, giving 1 + 16777214 + 2 bytes with the tail "1]".
    return bj::object{{"chunks", bj::array{bj::object{{"data", "["}},
                                           bj::object{{"repeatData", "1,"}, {"count", (size - 3) / 2}},
                                           bj::object{{"data", size % 2 == 1 ? "1]" : "1 ]"}}}}};
  };
  serve({get_step("/api/tags", body_of(kLimit)), get_step("/api/tags", body_of(kLimit + 1))});
  // The byte limit is what is tested: 16 MiB made and read in a sanitized
  // build on a busy machine may take longer than discovery's 15 seconds.
  ProviderFetchOptions options;
  options.time_limit = std::chrono::minutes(5);
  const auto exact = fetch(endpoint("ollama", fake->base_url()), std::nullopt, options);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_TRUE(exact->is_array());
  const auto over = fetch(endpoint("ollama", fake->base_url()), std::nullopt, options);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (ModelApiError{"Local: response exceeded the 16777216 byte limit.", std::nullopt,
                                         ProviderErrorKind::LimitExceeded}));
}

// The three steps are used up in order: the first stalled reply by the time limit, the second by
// the cancellation, the HTML body by the parse failure.
TEST_F(ProviderFetch, TimeoutCancellationAndBadJsonHaveTheirTexts) {
  serve({get_step("/api/tags", bj::object{{"stall", true}}), get_step("/api/tags", bj::object{{"stall", true}}),
         get_step("/api/tags", bj::object{{"body", "<html>"}})});
  ProviderFetchOptions short_limit;
  short_limit.time_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(fetch(endpoint("ollama", fake->base_url()), std::nullopt, short_limit).error(),
            (ModelApiError{"Local: request timed out.", std::nullopt, ProviderErrorKind::TimedOut}));
  common::async::CancellationToken token;
  // The options hold a copy of the token. Cancelling the original below still reaches the fetch,
  // since copies share their state.
  ProviderFetchOptions cancellable;
  cancellable.cancellation = token;
  auto client = build_http_client();
  ASSERT_TRUE(client);
  const auto cancelled = run([&]() -> common::async::Task<std::expected<bj::value, ModelApiError>> {
    auto pending = co_await common::async::testing::start_here(fetch_discovery_json(
        *client, endpoint("ollama", fake->base_url()), std::nullopt, "/api/tags", std::nullopt, cancellable));
    // Two requests, because the timed-out fetch above was the first. Waiting for the second to
    // arrive makes the cancellation hit a request in flight instead of one that has not been sent.
    co_await common::async::testing::eventually([&] { return fake->requests().size() == 2; });
    token.cancel();
    co_return co_await common::async::testing::finish(pending);
  }());
  EXPECT_EQ(cancelled.error(), (ModelApiError{"Local: request cancelled.", std::nullopt, ProviderErrorKind::RequestCancelled}));
  const auto html = fetch(endpoint("ollama", fake->base_url()), std::nullopt);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().kind, ProviderErrorKind::MalformedJson);
  // Only the start is compared, since the parser's own description of the fault follows the
  // bracket.
  EXPECT_TRUE(html.error().message.starts_with("Local: provider returned invalid JSON (")) << html.error().message;
}

// A reply read as it arrives: a body whose chunks cut a string, an escape
// or a UTF-8 sequence gives the value or the exact fault its whole text gives.
TEST_F(ProviderFetch, ABodyCutInsideAStringGivesWhatItsWholeTextGives) {
  const std::vector<std::vector<std::string>> bodies = {
      {R"({"models":[{"name":"caf\u00)", R"(e9 \"x\)", R"("\\"}]})"},
      {R"({"models":[{"name":"\udc)", R"(00"}, 1, 2, 3, 4, 5, 6]})"},
      {R"({"models":[{"name":"ab\ud800)", R"(\u0041"}, 1, 2, 3, 4, 5, 6]})"},
      {"{\"models\":[{\"name\":\"\xe2", "\x82\"}, 1, 2, 3, 4, 5, 6]}"},
  };
  std::vector<bj::object> steps;
  for (const auto& pieces : bodies) {
    bj::array chunks;
    // Apart in time, so that each comes in a read of its own.
    for (const std::string& piece : pieces) {
      // Base64 lets the script, which is JSON itself, carry a piece such as the lone byte E2 that
      // is not valid UTF-8.
      chunks.push_back(bj::object{{"base64", common::text::base64_encode(piece)}, {"delayMs", 20}});
    }
    steps.push_back(get_step("/api/tags", bj::object{{"chunks", std::move(chunks)}}));
  }
  serve(std::move(steps));
  for (const auto& pieces : bodies) {
    std::string whole;
    for (const std::string& piece : pieces) whole += piece;
    // The expected value or fault comes from parsing the joined text, so this test spells out no
    // parser wording of its own.
    const auto expected = common::json::parse(whole);
    const auto reply = fetch(endpoint("ollama", fake->base_url()), std::nullopt);
    if (expected) {
      ASSERT_TRUE(reply) << whole << ": " << reply.error().message;
      EXPECT_EQ(*reply, *expected) << whole;
    } else {
      ASSERT_FALSE(reply) << whole;
      EXPECT_EQ(reply.error().message, "Local: provider returned invalid JSON (" + expected.error().display() + ").");
      EXPECT_EQ(reply.error().kind, ProviderErrorKind::MalformedJson);
    }
  }
}

// Cancellation passes down from scope to link but not back up: dropping a link cancels its own
// token and leaves the scope as it was.
TEST_F(ProviderFetch, CancelLinkFiresWithItsScopeAndWhenDropped) {
  common::async::CancellationToken cancelled_scope;
  cancelled_scope.cancel("gone");
  // A scope that is already cancelled gives a link whose token is cancelled from the start.
  EXPECT_TRUE(link_cancel_token(cancelled_scope).token().is_cancelled());

  common::async::CancellationToken parent;
  // The link hangs on a child token, so cancelling the parent has to pass through two levels to
  // reach it.
  const common::async::CancellationToken scope = parent.child();
  std::optional<CancelLink> link(link_cancel_token(scope));
  const common::async::CancellationToken held = link->token();
  EXPECT_FALSE(held.is_cancelled());
  parent.cancel("Stopped by you.");
  EXPECT_TRUE(held.is_cancelled());

  common::async::CancellationToken quiet_scope;
  std::optional<CancelLink> dropped(link_cancel_token(quiet_scope));
  // The copy outlives the link, which makes the effect of the drop visible afterwards.
  const common::async::CancellationToken copy = dropped->token();
  dropped.reset();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_FALSE(quiet_scope.is_cancelled());
}

// TLS is verified against SSL_CERT_FILE, which the client reads when it is
// built; proxy variables are never read.
TEST_F(ProviderFetch, HttpsVerifiesTheChainAndTheHostName) {
  // The process id keeps test processes running at the same time out of each other's certificate
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("brackmoor-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(brackmoor::testing::make_test_certs(dir));
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  // Every variable points away from the fake server, so a client that followed one could not
  // complete the accepted case below.
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    ::setenv(proxy, "http://127.0.0.1:9", 1);
  }
  const struct {
    const char* certificate;
    bool trusted;
  } cases[] = {{"server", true}, {"other-host", false}, {"untrusted", false}};
  for (const auto& c : cases) {
    fake.reset();
    FakeServerOptions options;
    options.tls_dir = dir;
    options.certificate = c.certificate;
    if (c.trusted) {
      serve({get_step("/api/tags", bj::object{{"json", bj::object{{"models", bj::array{}}}}})}, options);
    } else {
      // The script is empty because a refused certificate ends the connection before an HTTP
      // request is sent.
      serve({}, options);
    }
    const auto reply = fetch(endpoint("ollama", fake->base_url()), std::nullopt);
    if (c.trusted) {
      EXPECT_TRUE(reply) << reply.error().message;
    } else {
      ASSERT_FALSE(reply) << c.certificate;
      EXPECT_TRUE(reply.error().message.starts_with("Local: request failed (")) << reply.error().message;
      EXPECT_EQ(reply.error().kind, ProviderErrorKind::TransportFailure);
    }
  }
  // The environment belongs to the whole process, so later tests would otherwise inherit these
  // settings.
  for (const char* variable : {"SSL_CERT_FILE", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    ::unsetenv(variable);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brackmoor::providers
