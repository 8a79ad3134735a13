#include "browser/proxy/upstream.h"

#include "browser/policy/evaluate_url_policy.h"
#include "browser/proxy/bounded_wait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

namespace brackmoor::browser {

namespace {

namespace asio = boost::asio;
namespace async = common::async;

Tcp::endpoint endpoint_of(const IpAddress& address, std::uint16_t port) {
  const auto bytes = address.bytes();
  if (address.is_v4()) {
    asio::ip::address_v4::bytes_type v4{};
    std::copy(bytes.begin(), bytes.end(), v4.begin());
    return {asio::ip::address_v4(v4), port};
  }
  asio::ip::address_v6::bytes_type v6{};
  std::copy(bytes.begin(), bytes.end(), v6.begin());
  return {asio::ip::address_v6(v6, 0), port};
}

async::Task<boost::system::error_code> connect_once(Tcp::socket& socket, Tcp::endpoint endpoint) {
  auto done = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  co_return std::get<0>(done);
}

}  // namespace

async::Task<std::expected<Tcp::socket, std::error_code>> connect_upstream(const EvaluatedUrl& target,
                                                                           async::CancellationToken token) {
  if (target.addresses.empty()) co_return std::unexpected(std::make_error_code(std::errc::address_not_available));
  const auto executor = co_await asio::this_coro::executor;
  std::error_code last;
  for (const IpAddress& address : target.addresses) {
    Tcp::socket socket(executor);
    std::optional<boost::system::error_code> result;
    const WaitEnd end = co_await bounded(connect_once(socket, endpoint_of(address, target.port)), result, token,
                                         kConnectAttemptLimit);
    if (end == WaitEnd::Cancelled) co_return std::unexpected(std::make_error_code(std::errc::interrupted));
    if (end == WaitEnd::TimedOut) {
      last = std::make_error_code(std::errc::timed_out);
      continue;
    }
    if (result && !*result) {
      // Heads and small answers go out as written: the proxy never sends
      // a byte it could join with a later one.
      boost::system::error_code ignored;
      socket.set_option(Tcp::no_delay(true), ignored);
      socket.non_blocking(true, ignored);
      co_return std::move(socket);
    }
    last = result ? std::error_code(result->value(), std::system_category())
                  : std::make_error_code(std::errc::connection_refused);
  }
  co_return std::unexpected(last);
}

}  // namespace brackmoor::browser
