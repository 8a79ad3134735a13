// A bounded queue from many senders to one receiver.
//
// Popping consumes an item, so pop() must not lose a race (`||` drops the
// result of the loser). A receiver that waits on more than one thing loops:
// try_pop(); if nothing, co_await wait_readable() (safe to race); repeat.
#pragma once

#include "common/async/pending_op.h"
#include "common/async/task.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace brackmoor::common::async {

/// What try_push did.
enum class TryPushResult {
  /// The value is queued.
  Ok,
  /// No free slot (pushers may be waiting); the value is untouched.
  Full,
  /// The receiver is gone or closed; the value is untouched.
  Closed,
};

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity);

namespace detail {

template <class T>
struct PushWaiter final : Pending<bool> {
  // A push that was handed over reports true even if cancelled late.
  explicit PushWaiter(T value) : Pending<bool>(false), value(std::move(value)) {}

  void drop_handler() noexcept override {
    Pending<bool>::drop_handler();
    value.reset();
  }

  std::optional<T> value;
};

template <class T>
struct QueueState final : WaiterOwner {
  explicit QueueState(std::size_t capacity) noexcept : capacity(capacity) {}

  // A cancelled pusher's value is dropped at once, outside the lock.
  void cancel_waiter(PendingBase& waiter) noexcept override {
    std::shared_ptr<PendingBase> unqueued;
    {
      std::lock_guard lock(mutex);
      if (!waiter.try_claim()) return;
      unqueued = WaitList::unqueue(waiter);
    }
    if (auto* pusher = dynamic_cast<PushWaiter<T>*>(&waiter)) pusher->value.reset();
    waiter.abort();
  }

  // Pops the oldest item and lets the oldest waiting pusher into the freed slot.
  std::optional<T> try_pop() {
    std::optional<T> item;
    std::shared_ptr<PushWaiter<T>> admitted;
    {
      std::lock_guard lock(mutex);
      if (items.empty()) return std::nullopt;
      item.emplace(std::move(items.front()));
      items.pop_front();
      if (accepting()) {
        admitted = pushers.claim_first();
        if (admitted) items.push_back(std::move(*admitted->value));
      }
    }
    if (admitted) {
      admitted->value.reset();
      admitted->complete({}, true);
    }
    return item;
  }

  bool accepting() const noexcept { return receiver_alive && !closed; }
  bool finished_locked() const noexcept { return items.empty() && (senders == 0 || closed); }
  bool readable_locked() const noexcept { return !items.empty() || senders == 0 || closed; }
  // The readers' wait_until check.
  static bool readable(const WaiterOwner& owner) noexcept {
    return static_cast<const QueueState&>(owner).readable_locked();
  }

  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool closed = false;
  WaitQueue<PushWaiter<T>> pushers;
  WaitQueue<Pending<>> readers;
};

template <class T>
Task<bool> push_to(std::shared_ptr<QueueState<T>> state, T value) {
  bool pushed = false;
  {
    std::vector<std::shared_ptr<Pending<>>> woken;
    {
      std::lock_guard lock(state->mutex);
      if (!state->accepting()) co_return false;
      if (state->pushers.first_live() == nullptr && state->items.size() < state->capacity) {
        state->items.push_back(std::move(value));
        woken = state->readers.claim_all();
        pushed = true;
      }
    }
    wake_all(woken);
  }
  if (pushed) co_return true;
  co_return co_await suspend_on_flag([&state, &value](BindFlagWaiter& bind) {
    auto waiter = std::make_shared<PushWaiter<T>>(std::move(value));
    bind(*waiter, state);
    std::vector<std::shared_ptr<Pending<>>> woken;
    bool pushed = false;
    {
      std::lock_guard lock(state->mutex);
      if (waiter->claimed()) return;
      if (state->accepting() &&
          (state->pushers.first_live() != nullptr || state->items.size() >= state->capacity)) {
        state->pushers.push(waiter);
        return;
      }
      if (!waiter->try_claim()) return;
      pushed = state->accepting();
      if (pushed) {
        state->items.push_back(std::move(*waiter->value));
        woken = state->readers.claim_all();
      }
    }
    waiter->value.reset();
    wake_all(woken);
    waiter->complete({}, pushed);
  });
}

}  // namespace detail

/// The sending end; copies count as further senders. The receiver sees the
/// end of the queue once every sender is gone and the items are drained.
template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) noexcept : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) *this = QueueSender(other);
    return *this;
  }
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  /// The last sender gone lets the receiver see the end once drained.
  ~QueueSender() { leave(); }

  /// Queues `value` if a slot is free; moves from it only on Ok.
  TryPushResult try_push(T&& value) {
    std::vector<std::shared_ptr<detail::Pending<>>> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->accepting()) return TryPushResult::Closed;
      // Waiting pushers mean the queue is full: they are served first.
      if (state_->items.size() >= state_->capacity) return TryPushResult::Full;
      state_->items.push_back(std::move(value));
      woken = state_->readers.claim_all();
    }
    detail::wake_all(woken);
    return TryPushResult::Ok;
  }

  /// Waits for a slot, in arrival order among pushers. False (the value
  /// dropped) when the receiver is gone or closed. Abandoned while waiting, it
  /// leaves the queue, drops the value and fails with operation_aborted.
  Task<bool> push(T value) { return detail::push_to(state_, std::move(value)); }

  /// Free slots right now (reserves nothing); zero once the receiver is gone.
  std::size_t free_slots() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->accepting() || state_->items.size() >= state_->capacity) return 0;
    return state_->capacity - state_->items.size();
  }

  /// Pushes waiting for a slot right now (diagnostics).
  std::size_t waiting_pushers() const {
    std::lock_guard lock(state_->mutex);
    return state_->pushers.live_count();
  }

  /// Whether pushes can still succeed (the receiver exists and is not closed).
  bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepting();
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue<T>(std::size_t capacity);
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) noexcept : state_(std::move(state)) {}

  void leave() noexcept {
    auto state = std::move(state_);
    if (!state) return;
    std::vector<std::shared_ptr<detail::Pending<>>> woken;
    {
      std::lock_guard lock(state->mutex);
      if (--state->senders == 0) woken = state->readers.claim_all();
    }
    detail::wake_all(woken);
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

/// The receiving end, owned by one consumer. Destroying it drops the queued
/// items at once and fails waiting pushers with false.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  /// Drops the queued items at once and fails waiting pushers with false.
  ~QueueReceiver() { leave(); }

  /// The oldest item, if any; never waits. Frees a slot for the oldest pusher.
  std::optional<T> try_pop() { return state_->try_pop(); }

  /// Completes when an item is queued or the queue is finished; consumes
  /// nothing, so it is safe to race.
  Task<void> wait_readable() {
    return detail::wait_until(state_, state_->readers, &detail::QueueState<T>::readable);
  }

  /// wait_readable whose own cancellation ends it with false instead of
  /// throwing; true when it saw the queue readable.
  Task<bool> wait_readable_quietly() {
    return detail::wait_until_quietly(state_, state_->readers, &detail::QueueState<T>::readable);
  }

  /// The oldest item, waiting for one; nothing once the queue is finished.
  /// Consumes: do not race it (see the file comment).
  Task<std::optional<T>> pop() { return pop_from(state_); }

  /// Whether every sender is gone (or close() was called) and no item is left.
  bool finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished_locked();
  }

  /// Refuses further pushes (waiting pushers get false); queued items stay
  /// poppable, and the queue finishes once they are drained.
  void close() {
    std::vector<std::shared_ptr<detail::PushWaiter<T>>> refused;
    std::vector<std::shared_ptr<detail::Pending<>>> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      refused = state_->pushers.claim_all();
      woken = state_->readers.claim_all();
    }
    fail_pushers(refused);
    detail::wake_all(woken);
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue<T>(std::size_t capacity);
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) noexcept : state_(std::move(state)) {}

  static Task<std::optional<T>> pop_from(std::shared_ptr<detail::QueueState<T>> state) {
    detail::QueueState<T>& s = *state;
    for (;;) {
      if (auto item = s.try_pop()) co_return item;
      {
        std::lock_guard lock(s.mutex);
        if (s.finished_locked()) co_return std::nullopt;
      }
      co_await detail::wait_until(state, s.readers, &detail::QueueState<T>::readable);
    }
  }

  static void fail_pushers(std::vector<std::shared_ptr<detail::PushWaiter<T>>>& refused) {
    for (auto& waiter : refused) {
      waiter->value.reset();
      waiter->complete({}, false);
    }
  }

  void leave() noexcept {
    auto state = std::move(state_);
    if (!state) return;
    std::deque<T> dropped;
    std::vector<std::shared_ptr<detail::PushWaiter<T>>> refused;
    {
      std::lock_guard lock(state->mutex);
      state->receiver_alive = false;
      dropped.swap(state->items);
      refused = state->pushers.claim_all();
    }
    dropped.clear();
    fail_pushers(refused);
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

/// A queue holding at most `capacity` items (at least one).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace brackmoor::common::async
