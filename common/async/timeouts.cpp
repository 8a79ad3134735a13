/*
 * Both sleeps wait on a steady_timer held in the coroutine frame, and differ in how a cancelled
 * wait ends.
 */
#include "common/async/timeouts.h"

#include <boost/asio/redirect_error.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brackmoor::common::async {

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  // use_awaitable turns a cancelled wait into a thrown system_error.
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<bool> sleep_for_quietly(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  boost::system::error_code error;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
  // A timer that ran out leaves error unset and gives true.
  co_return !error;
}

}  // namespace brackmoor::common::async
