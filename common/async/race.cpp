/*
 * Races two or three coroutines on the caller's executor as one Asio parallel group. The first to
 * finish, even with an exception, makes the group cancel the rest, and the group completes once
 * all have ended. The first entry of the completion order then picks the side whose exception or
 * flag decides the outcome; what the losers produced is ignored.
 */
#include "common/async/race.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace brackmoor::common::async {

namespace detail {

Task<bool> first_or_stop(Task<void> op, Task<bool> stop) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, op_error, stop_error, stopped] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, std::move(op), boost::asio::deferred),
          boost::asio::co_spawn(executor, std::move(stop), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  // The indices follow the order of the co_spawn calls: 0 is the operation, 1 the stop side. If
  // stop ends first, order is {1, 0} and the result is false, even when the operation still
  // succeeded or failed while winding down.
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  if (stop_error) std::rethrow_exception(stop_error);
  // The stop side ended without its condition: the caller was cancelled.
  if (!stopped) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return false;
}

namespace {

// Judges the winner alone. With first = 1 and ready = {false, true} it returns 1; with first = 0
// and the same flags it throws operation_aborted, although the other wait saw its condition.
std::size_t first_ready_index(std::size_t first, const std::exception_ptr* errors, const bool* ready) {
  if (errors[first]) std::rethrow_exception(errors[first]);
  if (!ready[first]) throw boost::system::system_error(boost::asio::error::operation_aborted);
  return first;
}

}  // namespace
}  // namespace detail

Task<std::size_t> first_ready(Task<bool> a, Task<bool> b) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, ea, ra, eb, rb] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, std::move(a), boost::asio::deferred),
          boost::asio::co_spawn(executor, std::move(b), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  const std::exception_ptr errors[] = {ea, eb};
  const bool ready[] = {ra, rb};
  co_return detail::first_ready_index(order[0], errors, ready);
}

Task<std::size_t> first_ready(Task<bool> a, Task<bool> b, Task<bool> c) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, ea, ra, eb, rb, ec, rc] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, std::move(a), boost::asio::deferred),
          boost::asio::co_spawn(executor, std::move(b), boost::asio::deferred),
          boost::asio::co_spawn(executor, std::move(c), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  // Both arrays must list the results in spawn order, because order[0] (0 to 2) indexes them.
  const std::exception_ptr errors[] = {ea, eb, ec};
  const bool ready[] = {ra, rb, rc};
  co_return detail::first_ready_index(order[0], errors, ready);
}

}  // namespace brackmoor::common::async
