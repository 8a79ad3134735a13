// Blocking work of a host action whose loss is an answer of its own: a job
// that threw or that its pool dropped is reported as lost instead of ending
// the request, while the request's own cancellation still ends the wait as
// every wait ends.
#pragma once

#include "common/async/offload.h"
#include "common/async/task.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace brackmoor::engine::host {

/// The result of `fn` run on `pool`, or none when the job was lost. Callers
/// name the function object first and move it in (g++ 12 destroys a
/// by-value temporary of a co_await twice).
template <class F>
common::async::Task<std::optional<std::invoke_result_t<F>>> offload_unless_lost(common::async::BlockingPool& pool,
                                                                                F fn) {
  std::optional<std::invoke_result_t<F>> outcome;
  std::exception_ptr lost;
  try {
    outcome.emplace(co_await common::async::offload(pool, std::move(fn)));
  } catch (...) {
    lost = std::current_exception();
  }
  if (lost) {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(lost);
  }
  co_return outcome;
}

}  // namespace brackmoor::engine::host
