// A value behind a plain mutex that remembers a holder that failed: a lock
// whose holder left by an exception is poisoned, and every later attempt to
// take it is an internal failure. Hold it only for short sections that never
// suspend. A holder may wait on a condition variable for the value to
// change; whoever changes it notifies after letting the lock go.
#pragma once

#include "common/errors/internal_failure.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <source_location>
#include <utility>

namespace brackmoor::common::async {

template <class T>
class Guarded {
 public:
  class [[nodiscard]] Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), uncaught_(other.uncaught_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ && std::uncaught_exceptions() > uncaught_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

    /// Waits on `changed` until `ready(value)`, letting the lock go meanwhile.
    template <class Ready>
    void wait(std::condition_variable& changed, Ready ready) {
      changed.wait(lock_, [&] { return ready(owner_->value_); });
    }
    /// Waits as wait() does until `deadline` at the latest: whether `ready(value)`.
    template <class Clock, class Duration, class Ready>
    bool wait_until(std::condition_variable& changed, const std::chrono::time_point<Clock, Duration>& deadline,
                    Ready ready) {
      return changed.wait_until(lock_, deadline, [&] { return ready(owner_->value_); });
    }
    /// Waits as wait() does for `timeout` at the most: whether `ready(value)`.
    template <class Rep, class Period, class Ready>
    bool wait_for(std::condition_variable& changed, const std::chrono::duration<Rep, Period>& timeout, Ready ready) {
      return changed.wait_for(lock_, timeout, [&] { return ready(owner_->value_); });
    }

   private:
    friend class Guarded;
    Lock(Guarded* owner, std::unique_lock<std::mutex> lock) noexcept
        : owner_(owner), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  /// Takes the lock; a poisoned lock is an internal failure at the caller.
  Lock lock(std::source_location where = std::source_location::current()) {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) {
      held.unlock();
      common::fail_internal("a lock was left broken by an earlier failure", where);
    }
    return Lock(this, std::move(held));
  }

  /// Takes the lock when no one holds it, else nothing at once: for a
  /// reader that answers without the value rather than wait on a writer.
  /// A poisoned lock is an internal failure at the caller, as lock()'s is.
  std::optional<Lock> try_lock(std::source_location where = std::source_location::current()) {
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    if (poisoned_.load(std::memory_order_acquire)) {
      held.unlock();
      common::fail_internal("a lock was left broken by an earlier failure", where);
    }
    return Lock(this, std::move(held));
  }

  /// Takes the lock, or nothing (released again) when it is poisoned: for
  /// holders that answer a poisoned lock with an error of their own.
  std::optional<Lock> lock_unless_poisoned() {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return std::nullopt;
    return Lock(this, std::move(held));
  }

  /// Takes the lock whether or not it is poisoned: for the last tidy-up of
  /// a state that is read, never trusted, once broken.
  Lock lock_even_if_poisoned() { return Lock(this, std::unique_lock<std::mutex>(mutex_)); }

  /// Whether a holder failed while holding the lock.
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace brackmoor::common::async
