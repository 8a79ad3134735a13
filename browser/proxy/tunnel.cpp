#include "browser/proxy/tunnel.h"

#include "browser/proxy/bounded_wait.h"
#include "common/async/race.h"
#include "common/async/timeouts.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>

namespace brackmoor::browser {

namespace {

namespace asio = boost::asio;
namespace async = common::async;
using Clock = std::chrono::steady_clock;

// One direction; an end of input shuts the other side's sending direction.
// Both directions and the idle watch run on the tunnel's strand, so the
// time of the last byte needs no lock.
async::Task<void> copy_one_way(Tcp::socket& from, Tcp::socket& to, Clock::time_point& last_read) {
  std::array<char, kTunnelBufferBytes> buffer{};
  for (;;) {
    auto read = co_await from.async_read_some(asio::buffer(buffer), kProxyAsTuple);
    const boost::system::error_code error = std::get<0>(read);
    if (error == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(Tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (error) throw boost::system::system_error(error);
    last_read = Clock::now();
    auto written = co_await asio::async_write(to, asio::buffer(buffer.data(), std::get<1>(read)), kProxyAsTuple);
    if (std::get<0>(written)) throw boost::system::system_error(std::get<0>(written));
  }
}

// True once both directions ended or one failed; false when cancelled.
async::Task<bool> copy_both_ways(Tcp::socket& client, Tcp::socket& upstream, Clock::time_point& last_read) {
  auto executor = co_await asio::this_coro::executor;
  auto done = co_await asio::experimental::make_parallel_group(
                  asio::co_spawn(executor, copy_one_way(client, upstream, last_read), asio::deferred),
                  asio::co_spawn(executor, copy_one_way(upstream, client, last_read), asio::deferred))
                  .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
  // Cancelled from outside, both directions end with operation_aborted.
  bool aborted = false;
  for (const std::exception_ptr& error : {std::get<1>(done), std::get<2>(done)}) {
    if (!error) continue;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& failure) {
      aborted = aborted || failure.code() == asio::error::operation_aborted;
    } catch (...) {
    }
  }
  if (aborted) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
  co_return true;
}

}  // namespace

async::Task<void> run_tunnel(Tcp::socket& client, Tcp::socket& upstream, async::CancellationToken token,
                             Clock::duration idle) {
  Clock::time_point last_read = Clock::now();
  try {
    co_await async::first_ready(token.wait_quietly(), idle_for(last_read, idle),
                                copy_both_ways(client, upstream, last_read));
  } catch (const boost::system::system_error&) {
    // The tunnel task itself was aborted.
  }
  close_socket(client);
  close_socket(upstream);
}

async::Task<void> run_tunnel_task(Tcp::socket client, Tcp::socket upstream, async::Permit permit, std::string answer,
                                  async::CancellationToken token) {
  std::optional<bool> written;
  const WaitEnd end = co_await bounded(write_all(client, answer), written, token, proxy_wait_limit());
  if (end == WaitEnd::Done && written && *written) co_await run_tunnel(client, upstream, token);
  close_socket(client);
  close_socket(upstream);
  permit.release();
}

}  // namespace brackmoor::browser
