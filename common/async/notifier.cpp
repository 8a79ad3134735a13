/*
 * Parks coroutines as pending operations in two queues under one mutex: one for waits that a
 * single notification or a stored permit can end, one for waits on a generation number. Notifying
 * claims waiters while holding the mutex and completes them after letting it go. The wake sent by
 * notify_one() carries the state along until the resumed waiter consumes it.
 */
#include "common/async/notifier.h"

#include "common/async/pending_op.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <vector>

namespace brackmoor::common::async {
namespace detail {

// A notify_one() wake in flight to a waiter: dropped unused (the wait was
// abandoned before it resumed), it notifies again.
class Wake {
 public:
  Wake() noexcept = default;
  explicit Wake(std::shared_ptr<NotifierState> state) noexcept : state_(std::move(state)) {}
  Wake(Wake&& other) noexcept : state_(std::move(other.state_)) {}
  // A wake still held here is passed on before it is overwritten, or its notification would
  // vanish.
  Wake& operator=(Wake&& other) noexcept {
    if (this != &other) {
      pass_on();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Wake() { pass_on(); }

  void consume() noexcept { state_.reset(); }

 private:
  void pass_on() noexcept;

  std::shared_ptr<NotifierState> state_;
};

using NotifyWaiter = Pending<Wake>;

struct NotifierState final : WaiterOwner, std::enable_shared_from_this<NotifierState> {
  void notify_one() {
    std::shared_ptr<NotifyWaiter> woken;
    {
      std::lock_guard lock(mutex);
      woken = waiters.claim_first();
      if (!woken) permit = true;
    }
    // Completed outside the mutex: a Wake dropped on the way calls notify_one() again, which locks
    // the same mutex.
    if (woken) woken->complete({}, Wake(shared_from_this()));
  }

  void notify_all() {
    std::vector<std::shared_ptr<NotifyWaiter>> woken;
    {
      std::lock_guard lock(mutex);
      ++generation;
      woken = waiters.claim_all();
      for (auto& waiter : woken_since.claim_all()) woken.push_back(std::move(waiter));
    }
    // The Wake is empty because an abandoned waiter has nothing to pass on here: the others queued
    // were claimed too.
    for (auto& waiter : woken) waiter->complete({}, Wake());
  }

  bool permit = false;
  std::uint64_t generation = 0;
  WaitQueue<NotifyWaiter> waiters;
  // Waiters of wait_since(): woken only by notify_all(), never handed a permit.
  WaitQueue<NotifyWaiter> woken_since;
};

void Wake::pass_on() noexcept {
  // Moving state_ out first leaves this wake empty, so it notifies at most once.
  if (auto state = std::move(state_)) state->notify_one();
}

namespace {

template <class Token>
Task<void> wait_for_notification(std::shared_ptr<NotifierState> state, Token token) {
  {
    std::lock_guard lock(state->mutex);
    if (std::exchange(state->permit, false)) co_return;
  }
  Wake wake = co_await boost::asio::async_initiate<Token, void(boost::system::error_code, Wake)>(
      [&state](auto handler) {
        auto waiter = std::make_shared<NotifyWaiter>();
        waiter->bind(std::move(handler), state);
        {
          std::lock_guard lock(state->mutex);
          // The waiter can be claimed as soon as it is bound; leaving before the permit is touched
          // keeps that permit for another wait.
          if (waiter->claimed()) return;
          // Looked at again because a notify_one() may have stored a permit after the first check
          // released the mutex.
          if (!std::exchange(state->permit, false)) {
            state->waiters.push(waiter);
            return;
          }
          if (!waiter->try_claim()) {
            state->permit = true;
            return;
          }
        }
        waiter->complete({}, Wake(state));
      },
      token);
  wake.consume();
}

Task<void> wait_for_generation(std::shared_ptr<NotifierState> state, std::uint64_t seen) {
  {
    std::lock_guard lock(state->mutex);
    // With seen at 4, a notify_all() that has already raised the generation to 5 ends the wait
    // here.
    if (state->generation != seen) co_return;
  }
  Wake wake = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(boost::system::error_code, Wake)>(
      [&state, seen](auto handler) {
        auto waiter = std::make_shared<NotifyWaiter>();
        waiter->bind(std::move(handler), state);
        {
          std::lock_guard lock(state->mutex);
          if (waiter->claimed()) return;
          // Compared under the same lock as the push: had a notify_all() run since the first
          // check, a waiter queued now would have missed it.
          if (state->generation == seen) {
            state->woken_since.push(waiter);
            return;
          }
          if (!waiter->try_claim()) return;
        }
        waiter->complete({}, Wake());
      },
      boost::asio::use_awaitable);
  wake.consume();
}

}  // namespace
}  // namespace detail

Notifier::Notifier() : state_(std::make_shared<detail::NotifierState>()) {}

void Notifier::notify_one() { state_->notify_one(); }

void Notifier::notify_all() { state_->notify_all(); }

Task<void> Notifier::wait() { return detail::wait_for_notification(state_, boost::asio::use_awaitable); }

Task<bool> Notifier::wait_quietly() {
  boost::system::error_code error;
  // An aborted wait lands in error instead of being thrown, and any error reads as false.
  co_await detail::wait_for_notification(state_, boost::asio::redirect_error(boost::asio::use_awaitable, error));
  co_return !error;
}

std::uint64_t Notifier::generation() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation;
}

Task<void> Notifier::wait_since(std::uint64_t seen) {
  return detail::wait_for_generation(state_, seen);
}

std::size_t Notifier::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.live_count() + state_->woken_since.live_count();
}

}  // namespace brackmoor::common::async
