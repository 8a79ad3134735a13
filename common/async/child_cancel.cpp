/*
 * Spawns the child with a cancellation slot of its own, so that cancel() and the caller's
 * cancellation both reach it through one signal. The caller's slot is borrowed for the length of
 * the run.
 */
#include "common/async/child_cancel.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace brackmoor::common::async {

namespace asio = boost::asio;

Task<void> ChildCancel::run(Task<void> child) {
  const auto executor = co_await asio::this_coro::executor;
  const asio::cancellation_state own = co_await asio::this_coro::cancellation_state;
  // The caller's cancellation is emitted on its strand, which is the child's.
  asio::cancellation_slot own_slot = own.slot();
  if (own_slot.is_connected()) own_slot.assign([this](asio::cancellation_type type) { signal_.emit(type); });
  running_ = true;
  std::exception_ptr failure;
  try {
    auto token = asio::bind_cancellation_slot(signal_.slot(), asio::use_awaitable);
    co_await asio::co_spawn(executor, std::move(child), std::move(token));
  } catch (...) {
    // Kept rather than thrown on, so that the steps below also run when the child fails: the
    // handler in the caller's slot captures this object and must not stay there.
    failure = std::current_exception();
  }
  running_ = false;
  if (own_slot.is_connected()) own_slot.clear();
  signal_.slot().clear();
  if (failure) std::rethrow_exception(failure);
}

void ChildCancel::cancel() {
  if (running_) signal_.emit(asio::cancellation_type::terminal);
}

}  // namespace brackmoor::common::async
