// A send or body read that loses a race ends at once with operation_aborted,
// and the connection it used is closed, never reused.
#include "common/http/http_client.h"

#include "common/async/cancellation_token.h"
#include "common/async/race.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/timeouts.h"
#include "common/http/tests/support/client_test_support.h"
#include "common/http/tests/support/scripted_server.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <string>

namespace brackmoor::common::http {
namespace {

using namespace std::chrono_literals;
using async::Task;
using async::testing::eventually;
using testing::ScriptedServer;
using testing::read_request;
using testing::send_bytes;

const std::string kLaterAnswer = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nlater";

class CancellationTest : public testing::HttpClientTest {};

TEST_F(CancellationTest, ASendThatLosesARaceIsAbandonedAndItsConnectionClosed) {
  // The server reads the request and never answers; for the https URL it
  // never even answers the TLS handshake.
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    ScriptedServer server({{read_request()}, {read_request(), send_bytes(kLaterAnswer)}});
    const std::string stalled_url = std::string(scheme) + "://127.0.0.1:" + std::to_string(server.port()) + "/stall";
    run([&]() -> Task<void> {
      auto client = make_client();
      auto outcome = co_await async::with_timeout(client->send(testing::get_request(stalled_url)), 50ms);
      EXPECT_FALSE(outcome.has_value());
      EXPECT_TRUE(co_await eventually([&] { return server.peer_closes() == 1; })) << "the connection is closed";
      auto later = co_await client->send(testing::get_request(server.url("/later")));
      CO_ASSERT_TRUE(later.has_value());
      EXPECT_EQ(co_await testing::read_body(*later), "later");
    }());
    EXPECT_EQ(server.accepted(), 2u);
  }
}

TEST_F(CancellationTest, ACancelledTokenAbandonsTheSend) {
  ScriptedServer server({{read_request()}});
  run([&]() -> Task<void> {
    auto client = make_client();
    async::CancellationToken token;
    auto racing = co_await async::testing::start_here(
        async::run_until_cancelled(token, client->send(testing::get_request(server.url("/stall")))));
    EXPECT_TRUE(co_await eventually([&] { return server.requests().size() == 1; }));
    token.cancel();
    auto outcome = co_await async::testing::finish(racing);
    EXPECT_FALSE(outcome.has_value());
    EXPECT_TRUE(co_await eventually([&] { return server.peer_closes() == 1; }));
  }());
}

TEST_F(CancellationTest, ABodyReadThatLosesARaceClosesTheConnectionAndLaterReadsFail) {
  ScriptedServer server({{read_request(), send_bytes(testing::kUnfinishedAnswer)},
                         {read_request(), send_bytes(kLaterAnswer)}});
  run([&]() -> Task<void> {
    auto client = make_client();
    auto response = co_await testing::send_and_read_abc(*client, server.url("/"));
    CO_ASSERT_TRUE(response.has_value());

    auto stalled = co_await async::with_timeout(response->next_chunk(), 50ms);
    EXPECT_FALSE(stalled.has_value());
    EXPECT_TRUE(co_await eventually([&] { return server.peer_closes() == 1; })) << "the connection is closed";
    auto after = co_await response->next_chunk();
    CO_ASSERT_TRUE(!after.has_value());
    EXPECT_EQ(after.error().causes,
              (std::vector<std::string>{"response body failed", "an earlier read of the body was abandoned"}));

    auto later = co_await client->send(testing::get_request(server.url("/later")));
    CO_ASSERT_TRUE(later.has_value());
    EXPECT_EQ(co_await testing::read_body(*later), "later");
  }());
  EXPECT_EQ(server.accepted(), 2u);
}

TEST_F(CancellationTest, ACancelledSendEndsWithOperationAborted) {
  // Outside a race, the cancellation reaches the caller as the exception
  // every cancelled wait of the run time ends with.
  ScriptedServer server({{read_request()}});
  run([&]() -> Task<void> {
    auto client = make_client();
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::cancellation_signal signal;
    auto send_only = [](std::shared_ptr<Client> client, std::string url) -> Task<bool> {
      auto response = co_await client->send(testing::get_request(std::move(url)));
      co_return response.has_value();
    };
    auto sending = boost::asio::co_spawn(executor, send_only(client, server.url("/stall")),
                                         boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
    EXPECT_TRUE(co_await eventually([&] { return server.requests().size() == 1; }));
    signal.emit(boost::asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await eventually([&] { return async::testing::is_ready(sending); }));
    try {
      sending.get();
      ADD_FAILURE() << "the send finished";
    } catch (const boost::system::system_error& error) {
      EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    }
    EXPECT_TRUE(co_await eventually([&] { return server.peer_closes() == 1; }));
  }());
}

}  // namespace
}  // namespace brackmoor::common::http
