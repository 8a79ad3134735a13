// Runs blocking work on the blocking pool and resumes the caller on its own
// executor with the result.
#pragma once

#include "common/async/blocking_pool.h"
#include "common/async/pending_op.h"
#include "common/async/task.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace brackmoor::common::async {

namespace detail {

template <class R>
struct OffloadResult {
  std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>> value;
  std::exception_ptr error;
};

template <class R>
using OffloadOp = Pending<OffloadResult<R>>;

// The job's hold on the waiting operation. A job destroyed without running
// (its pool stopped) aborts the wait instead of leaving it hanging.
template <class R>
class OffloadJob {
 public:
  explicit OffloadJob(std::shared_ptr<OffloadOp<R>> op) noexcept : op_(std::move(op)) {}
  OffloadJob(OffloadJob&&) noexcept = default;
  OffloadJob& operator=(OffloadJob&&) = delete;
  ~OffloadJob() {
    if (op_ && op_->try_claim()) op_->abort();
  }

  template <class F>
  void run(F& fn) {
    OffloadResult<R> result;
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(fn);
      } else {
        result.value.emplace(std::invoke(fn));
      }
    } catch (...) {
      result.error = std::current_exception();
    }
    // An abandoned waiter was already completed; the result is dropped here.
    auto op = std::move(op_);
    if (op->try_claim()) op->complete({}, std::move(result));
  }

 private:
  std::shared_ptr<OffloadOp<R>> op_;
};

}  // namespace detail

/// Runs `fn` on `pool` and returns its result (or rethrows its exception) on
/// the caller's executor. Cancelled, the wait ends at once with
/// operation_aborted while `fn` runs on to its end and its result is dropped;
/// `fn` never touches the abandoned caller. `pool` must outlive the job.
template <class F>
Task<std::invoke_result_t<F>> offload(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "offload returns values, not references");
  auto result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                     void(boost::system::error_code, detail::OffloadResult<R>)>(
      [&pool, &fn](auto handler) {
        auto op = std::make_shared<detail::OffloadOp<R>>();
        op->bind(std::move(handler), std::weak_ptr<detail::WaiterOwner>());
        pool.post([job = detail::OffloadJob<R>(std::move(op)), fn = std::move(fn)]() mutable { job.run(fn); });
      },
      boost::asio::use_awaitable);
  if (result.error) std::rethrow_exception(result.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result.value);
}

/// The result of `fn` run on `pool`, or none when the job was lost: a job
/// that threw or that its pool dropped is reported as lost instead of
/// ending the caller, while the caller's own cancellation still ends the
/// wait as every wait ends. Callers name the function object first and move
/// it in (g++ 12 destroys a by-value temporary of a co_await twice).
template <class F>
Task<std::optional<std::invoke_result_t<F>>> offload_unless_lost(BlockingPool& pool, F fn) {
  std::optional<std::invoke_result_t<F>> outcome;
  std::exception_ptr lost;
  try {
    outcome.emplace(co_await offload(pool, std::move(fn)));
  } catch (...) {
    lost = std::current_exception();
  }
  if (lost) {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(lost);
  }
  co_return outcome;
}

}  // namespace brackmoor::common::async
