/*
 * Counts permits under one mutex and queues the coroutines that cannot be served yet. A request
 * takes its permits at once when nobody waits and enough are free; otherwise it queues as an
 * AcquireWaiter. Returned permits and cancelled waiters both lead to grant_locked, which serves
 * the queue from its head. Whoever claims a waiter completes or aborts it, after the mutex is
 * dropped. Each non-empty Permit shares ownership of the state, so it can give permits back after
 * the last Semaphore handle is gone.
 */
#include "common/async/semaphore.h"

#include "common/async/pending_op.h"
#include "common/errors/internal_failure.h"

#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <vector>

namespace brackmoor::common::async {
namespace detail {

struct AcquireWaiter final : Pending<Permit> {
  explicit AcquireWaiter(std::size_t wanted) noexcept : wanted(wanted) {}
  const std::size_t wanted;
};

struct SemaphoreState final : WaiterOwner, std::enable_shared_from_this<SemaphoreState> {
  using Grants = std::vector<std::shared_ptr<AcquireWaiter>>;

  explicit SemaphoreState(std::size_t permits) noexcept : capacity(permits), available(permits) {}

  // Hands permits to waiters at the head of the queue while they fit.
  void grant_locked(Grants& granted) {
    // With 3 permits free and waiters wanting 2, 2 and 1, the first is granted and 1 permit
    // remains. The second does not fit, so the loop ends there and the third keeps waiting behind
    // it.
    while (AcquireWaiter* head = waiters.first_live()) {
      if (head->wanted > available) return;
      if (!head->try_claim()) continue;  // abandoned by shutdown; dropped next round
      auto waiter = waiters.pop_front();
      available -= waiter->wanted;
      granted.push_back(std::move(waiter));
    }
  }

  Permit make_permit(std::size_t n) { return Permit(shared_from_this(), n); }

  void complete(Grants& granted) {
    // Call without the mutex: a Permit dropped during completion locks it again in give_back.
    for (auto& waiter : granted) waiter->complete({}, make_permit(waiter->wanted));
  }

  void give_back(std::size_t n) noexcept {
    Grants granted;
    {
      std::lock_guard lock(mutex);
      available += n;
      grant_locked(granted);
    }
    complete(granted);
  }

  // A cancelled head may have been holding back smaller requests behind it.
  void cancel_waiter(PendingBase& waiter) noexcept override {
    std::shared_ptr<PendingBase> unqueued;
    Grants granted;
    {
      std::lock_guard lock(mutex);
      // A failed claim means a grant or close() got here first and finishes the waiter itself.
      if (!waiter.try_claim()) return;
      // Keeps the waiter alive until abort() has returned, now that the queue no longer holds it.
      unqueued = WaitList::unqueue(waiter);
      grant_locked(granted);
    }
    waiter.abort();
    complete(granted);
  }

  // Never changes, so it is read without the mutex.
  const std::size_t capacity;
  std::size_t available;
  bool closed = false;
  WaitQueue<AcquireWaiter> waiters;
};

namespace {

Task<Permit> acquire_permits(std::shared_ptr<SemaphoreState> state, std::size_t n) {
  // Such a request would otherwise sit at the head for good and block everyone behind it.
  if (n > state->capacity) fail_internal("semaphore request exceeds its capacity");
  if (n == 0) co_return Permit();
  // Permits free with nobody queued go at once: the waiter's completion is
  // posted, and a post can cost a wake-up of another thread on every
  // uncontended acquire.
  {
    std::unique_lock lock(state->mutex);
    if (!state->closed && state->waiters.first_live() == nullptr && state->available >= n) {
      state->available -= n;
      lock.unlock();
      co_return state->make_permit(n);
    }
  }
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(boost::system::error_code, Permit)>(
      [&state, n](auto handler) {
        auto waiter = std::make_shared<AcquireWaiter>(n);
        waiter->bind(std::move(handler), state);
        bool granted = false;
        {
          std::lock_guard lock(state->mutex);
          // Cancellation may have claimed the waiter since bind(); queueing it now would be
          // pointless.
          if (waiter->claimed()) return;
          // Checked again because the mutex was released since the first test. If permits came
          // back in between, a waiter queued here might find nobody left to wake it.
          if (!state->closed && (state->waiters.first_live() != nullptr || state->available < n)) {
            state->waiters.push(waiter);
            return;
          }
          // Claim before taking permits: if cancellation wins, available is still untouched and
          // nothing has to be returned.
          if (!waiter->try_claim()) return;
          granted = !state->closed;
          if (granted) state->available -= n;
        }
        if (granted) {
          waiter->complete({}, state->make_permit(n));
        } else {
          waiter->abort();
        }
      },
      boost::asio::use_awaitable);
}

}  // namespace
}  // namespace detail

Permit::Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) noexcept
    : state_(std::move(state)), count_(count) {}

Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permits held so far go back first; overwriting the count would lose them.
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() noexcept {
  // Emptying the members first makes a second release, such as the destructor's, do nothing.
  auto state = std::move(state_);
  const std::size_t count = std::exchange(count_, 0);
  if (state && count != 0) state->give_back(count);
}

bool Permit::absorb(Permit&& other) noexcept {
  if (other.count_ == 0) {
    other.release();
    return true;
  }
  if (count_ == 0) {
    *this = std::move(other);
    return true;
  }
  // Permits must return to the semaphore they came from, so counts of different ones cannot be
  // added.
  if (state_ != other.state_) return false;
  // Holding 2 and absorbing 3 leaves 5, which later go back in one step.
  count_ += std::exchange(other.count_, 0);
  other.state_.reset();
  return true;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

std::optional<Permit> Semaphore::try_acquire(std::size_t n) {
  if (n == 0) return Permit();
  std::lock_guard lock(state_->mutex);
  // Free permits are refused while someone is queued, or this call would overtake the head.
  if (state_->closed || n > state_->available || state_->waiters.first_live() != nullptr) return std::nullopt;
  state_->available -= n;
  return Permit(state_, n);
}

Task<Permit> Semaphore::acquire(std::size_t n) { return detail::acquire_permits(state_, n); }

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.live_count();
}

std::size_t Semaphore::capacity() const noexcept { return state_->capacity; }

void Semaphore::close() {
  std::vector<std::shared_ptr<detail::AcquireWaiter>> failed;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    // Claimed under the same lock that sets closed, so no acquire can queue a waiter in between
    // and be missed.
    failed = state_->waiters.claim_all();
  }
  for (auto& waiter : failed) waiter->abort();
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

}  // namespace brackmoor::common::async
