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
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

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
/// nothing when `stop` finished first. The stop side ends with false instead
/// of throwing when it loses, so a race the operation wins costs no
/// exception; when the caller itself is cancelled, operation_aborted is
/// thrown as before.
template <class T>
Task<std::optional<T>> first_or_stop(Task<T> op, Task<bool> stop) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, op_error, op_value, stop_error, stopped] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, optional_result(std::move(op)), boost::asio::deferred),
          boost::asio::co_spawn(executor, std::move(stop), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(op_value);
  }
  if (stop_error) std::rethrow_exception(stop_error);
  // The stop side ended without its condition: the caller was cancelled.
  if (!stopped) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::nullopt;
}

/// first_or_stop for an operation without a result: true when it finished first.
inline Task<bool> first_or_stop(Task<void> op, Task<bool> stop) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, op_error, stop_error, stopped] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, std::move(op), boost::asio::deferred),
          boost::asio::co_spawn(executor, std::move(stop), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  if (stop_error) std::rethrow_exception(stop_error);
  if (!stopped) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return false;
}

}  // namespace brackmoor::common::async::detail

namespace brackmoor::common::async {

namespace detail {
inline std::size_t first_ready_index(std::size_t first, const std::exception_ptr* errors, const bool* ready) {
  if (errors[first]) std::rethrow_exception(errors[first]);
  if (!ready[first]) throw boost::system::system_error(boost::asio::error::operation_aborted);
  return first;
}
}  // namespace detail

/// Waits for the first of two or three quiet waits (each ends with true when
/// it saw its condition, false when it was cancelled) and returns its index;
/// the others are cancelled without an exception each. Throws
/// operation_aborted when the caller itself is cancelled.
inline Task<std::size_t> first_ready(Task<bool> a, Task<bool> b) {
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

inline Task<std::size_t> first_ready(Task<bool> a, Task<bool> b, Task<bool> c) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, ea, ra, eb, rb, ec, rc] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, std::move(a), boost::asio::deferred),
          boost::asio::co_spawn(executor, std::move(b), boost::asio::deferred),
          boost::asio::co_spawn(executor, std::move(c), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  const std::exception_ptr errors[] = {ea, eb, ec};
  const bool ready[] = {ra, rb, rc};
  co_return detail::first_ready_index(order[0], errors, ready);
}

}  // namespace brackmoor::common::async
