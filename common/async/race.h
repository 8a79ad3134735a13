// Runs an operation against a stop condition (a timer, a cancellation); the
// first to finish cancels the other and waits for it to wind down.
//
// Unlike Asio's `||` (which waits for one *success*), a failure of the
// operation ends the race at once and is rethrown. Both sides run on the
// caller's executor, which should be a strand (see Runtime).
#pragma once

#include "common/async/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace brackmoor::common::async::detail {

/// `task` with its result made default-constructible, as co_spawn needs.
template <class T>
Task<std::optional<T>> optional_result(Task<T> task) {
  co_return co_await std::move(task);
}

/// The operation's result when it finished first (its exception rethrown);
/// nothing when `stop` finished first. A failure of `stop` (its own
/// cancellation, when the caller is cancelled) is rethrown.
template <class T>
Task<std::optional<T>> first_or_stop(Task<T> op, Task<void> stop) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, op_error, op_value, stop_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, optional_result(std::move(op)), boost::asio::deferred),
          boost::asio::co_spawn(executor, std::move(stop), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(op_value);
  }
  if (stop_error) std::rethrow_exception(stop_error);
  co_return std::nullopt;
}

/// first_or_stop for an operation without a result: true when it finished first.
inline Task<bool> first_or_stop(Task<void> op, Task<void> stop) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, op_error, stop_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, std::move(op), boost::asio::deferred),
          boost::asio::co_spawn(executor, std::move(stop), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  if (stop_error) std::rethrow_exception(stop_error);
  co_return false;
}

}  // namespace brackmoor::common::async::detail
