#include "browser/proxy/listener.h"

#include "browser/proxy/bounded_wait.h"
#include "browser/proxy/proxy_request.h"
#include "browser/proxy/vetting.h"
#include "common/async/race.h"
#include "common/async/task_set.h"
#include "common/async/timeouts.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace brackmoor::browser {

namespace {

namespace asio = boost::asio;
namespace async = common::async;

// A failed accept for want of descriptors or memory is tried again after a
// pause; retrying at once would spin a core until one frees.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

bool accept_error_passes(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error == asio::error::connection_aborted ||
         error.value() == ENFILE;
}

async::Task<void> reply_service_unavailable(Tcp::socket socket, async::CancellationToken token) {
  // As every refusal: the request a client sent at once is read and dropped
  // for a short while, so closing does not reset the 74 bytes away.
  co_await reply_and_close(socket, std::string(kProxyFullReply), std::move(token));
}

async::Task<void> serve_proxy_connection(Tcp::socket socket, async::Permit permit, ProxyRequestContext context) {
  std::string head;
  std::optional<HeadRead> read;
  const WaitEnd end = co_await bounded(read_head(socket, head), read, context.token, proxy_wait_limit());
  if (end != WaitEnd::Done || *read == HeadRead::Ended) co_return;
  auto request = parse_request_head(head);
  if (*read == HeadRead::TooLarge || !request) {
    std::string refusal = proxy_error_response(400);
    co_return co_await reply_and_close(socket, std::move(refusal), context.token);
  }
  co_await handle_proxy_request(std::move(socket), std::move(permit), std::move(*request), std::move(context));
}

struct Accepted {
  boost::system::error_code error;
  std::optional<Tcp::socket> socket;
};

// True with `out` filled once accept completes; false when it lost a race.
async::Task<bool> accept_into(Tcp::acceptor& listener, Accepted& out) {
  auto accepted = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(accepted) == asio::error::operation_aborted) co_return false;
  out.error = std::get<0>(accepted);
  if (!out.error) {
    // As upstream: what the proxy writes goes out at once.
    boost::system::error_code ignored;
    std::get<1>(accepted).set_option(Tcp::no_delay(true), ignored);
    // Writes go out at once as far as the socket takes them (write_within).
    std::get<1>(accepted).non_blocking(true, ignored);
    out.socket.emplace(std::move(std::get<1>(accepted)));
  }
  co_return true;
}

void drain(async::TaskSet<void>& tasks) {
  while (tasks.try_next()) {
  }
}

}  // namespace

async::Task<void> run_proxy_listener(Tcp::acceptor listener, ProxyRequestContext context) {
  const auto executor = co_await asio::this_coro::executor;
  async::TaskSet<void> connections(executor);
  async::TaskSet<void> rejections(executor);
  try {
    for (;;) {
      Accepted accepted;
      if (connections.size() == 0) {
        co_await async::first_ready(context.token.wait_quietly(), accept_into(listener, accepted));
      } else {
        co_await async::first_ready(context.token.wait_quietly(), accept_into(listener, accepted),
                                    connections.wait_ready_quietly());
      }
      drain(connections);
      if (accepted.socket) {
        if (auto permit = context.state->permits.try_acquire()) {
          connections.spawn(serve_proxy_connection(std::move(*accepted.socket), std::move(*permit), context));
        } else {
          drain(rejections);
          if (rejections.size() < kMaxPendingRejections) {
            rejections.spawn(reply_service_unavailable(std::move(*accepted.socket), context.token));
          } else {
            close_socket(*accepted.socket);
          }
        }
      }
      if (context.token.is_cancelled()) break;
      if (accepted.error) {
        if (!accept_error_passes(accepted.error)) break;
        co_await async::sleep_for(kAcceptRetryDelay);
      }
    }
  } catch (const boost::system::system_error&) {
    // The accept task itself was aborted.
  }
  context.token.cancel();
  boost::system::error_code ignored;
  listener.close(ignored);
  connections.cancel_all();
  rejections.cancel_all();
  co_await asio::this_coro::reset_cancellation_state();
  co_await connections.join_all();
  co_await rejections.join_all();
}

}  // namespace brackmoor::browser
