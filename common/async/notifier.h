// Wakes waiting coroutines (after tokio's Notify).
#pragma once

#include "common/async/task.h"

#include <cstddef>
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
  /// Coroutines waiting right now (diagnostics).
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::NotifierState> state_;
};

}  // namespace brackmoor::common::async
