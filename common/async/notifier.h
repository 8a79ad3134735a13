// Wakes waiting coroutines (after tokio's Notify).
#pragma once

#include "common/async/task.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace brackmoor::common::async {

namespace detail {
struct NotifierState;
}  // namespace detail

/// A cheap copyable handle; copies share the waiters and the stored permit.
///
/// A wake handed to a waiter whose wait is then abandoned before it resumes
/// (cancellation) is passed on to the next waiter, or stored, so a
/// notify_one() is never lost to a dead waiter.
class Notifier {
 public:
  /// A notifier with no waiters and no stored permit.
  Notifier();

  /// Wakes the oldest waiter or, when none waits, stores one permit (at most one).
  void notify_one();
  /// Wakes every current waiter; stores nothing.
  void notify_all();
  /// Consumes the stored permit at once, or waits for a notification.
  Task<void> wait();
  /// wait() whose own cancellation ends it with false instead of throwing.
  Task<bool> wait_quietly();
  /// How many notify_all() calls happened so far. Read it before looking at
  /// the guarded state, then wait_since() with it: a wake in between is not lost.
  std::uint64_t generation() const;
  /// Completes once notify_all() ran after generation() returned `seen`
  /// (at once when it already has). Stored permits are left alone.
  Task<void> wait_since(std::uint64_t seen);
  /// Coroutines waiting right now (diagnostics).
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::NotifierState> state_;
};

}  // namespace brackmoor::common::async
