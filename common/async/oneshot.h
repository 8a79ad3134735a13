// A single value handed from one producer to one consumer, typically the
// result of detached work the caller awaits.
//
// receive() consumes the value, so it must not lose a race; a consumer that
// waits on more than one thing loops on try_receive() and wait_ready().
#pragma once

#include "common/async/pending_op.h"
#include "common/async/task.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace brackmoor::common::async {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

namespace detail {

template <class T>
struct OneShotState final : WaiterOwner {
  bool ready_locked() const noexcept { return value.has_value() || sender_done; }
  // The waiters' wait_until check.
  static bool ready(const WaiterOwner& owner) noexcept { return static_cast<const OneShotState&>(owner).ready_locked(); }

  std::optional<T> take() {
    std::optional<T> out;
    std::lock_guard lock(mutex);
    if (value) {
      out.emplace(std::move(*value));
      value.reset();
    }
    return out;
  }

  std::optional<T> value;
  bool sender_done = false;
  bool receiver_alive = true;
  WaitQueue<Pending<>> waiters;
};

}  // namespace detail

/// The sending end; sends at most once. Dropped unsent, it closes the slot.
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&& other) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  /// Dropped unsent, closes the slot: the receiver gets nothing.
  ~OneShotSender() { finish(std::nullopt); }

  /// Hands over `value`; false (the value dropped) when the receiver is gone
  /// or this sender already sent.
  bool send(T value) { return finish(std::move(value)); }

  /// The receiver was dropped: whatever is sent now is lost.
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) noexcept : state_(std::move(state)) {}

  bool finish(std::optional<T> value) {
    auto state = std::move(state_);
    if (!state) return false;
    const bool sending = value.has_value();
    bool delivered = false;
    std::vector<std::shared_ptr<detail::Pending<>>> woken;
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      if (sending && state->receiver_alive) {
        state->value = std::move(value);
        delivered = true;
      }
      woken = state->waiters.claim_all();
    }
    detail::wake_all(woken);
    return delivered;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

/// The receiving end, owned by one consumer.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&& other) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  /// Drops a value sent but not taken.
  ~OneShotReceiver() { leave(); }

  /// Waits for the value; nothing when the sender was dropped unsent (or the
  /// value was already taken). Consumes: do not race it.
  Task<std::optional<T>> receive() { return receive_from(state_); }

  /// The value if it has arrived; never waits.
  std::optional<T> try_receive() { return state_->take(); }

  /// Completes once the value arrived or the sender is gone; consumes
  /// nothing, so it is safe to race.
  Task<void> wait_ready() { return detail::wait_until(state_, state_->waiters, &detail::OneShotState<T>::ready); }
  /// wait_ready whose own cancellation ends it with false instead of throwing.
  Task<bool> wait_ready_quietly() {
    return detail::wait_until_quietly(state_, state_->waiters, &detail::OneShotState<T>::ready);
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) noexcept : state_(std::move(state)) {}

  static Task<std::optional<T>> receive_from(std::shared_ptr<detail::OneShotState<T>> state) {
    detail::OneShotState<T>& s = *state;
    co_await detail::wait_until(state, s.waiters, &detail::OneShotState<T>::ready);
    co_return s.take();
  }

  void leave() noexcept {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<T> dropped;
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
    dropped.swap(state->value);
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

/// A connected sender and receiver.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace brackmoor::common::async
