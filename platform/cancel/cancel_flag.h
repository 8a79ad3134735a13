// The flag that tells platform work to stop: one boolean that goes from
// unset to set once, read without a lock, and a wait for the tasks that race
// their own waits against it. Blocking work polls it between its steps.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/race.h"
#include "common/async/task.h"
#include "platform/cancel/operation_error.h"

#include <memory>
#include <optional>
#include <utility>

namespace brackmoor::platform {

namespace detail {
struct CancelFlagState;
}  // namespace detail

/// A shared handle: copies share one state, which lives while any does.
class CancelFlag {
 public:
  /// A new flag, unset (as new_cancel_flag).
  CancelFlag();

  /// Whether the flag is set: one atomic load.
  bool is_set() const noexcept;
  /// Sets the flag; only the first call wakes the waiters.
  void set() const;
  /// Completes once the flag is set (at once when it already is).
  common::async::Task<void> wait() const;
  /// As wait(), for races: a wait that loses its race ends with false
  /// instead of throwing.
  common::async::Task<bool> wait_quietly() const;

 private:
  std::shared_ptr<detail::CancelFlagState> state_;
};

/// A new flag, unset, with no waiters.
CancelFlag new_cancel_flag();
/// Whether the flag is set.
bool is_cancel_flag_set(const CancelFlag& flag) noexcept;
/// Nothing while the flag is unset; Cancelled once it is set.
OperationResult<void> check_cancel_flag(const CancelFlag& flag);
/// Sets the flag; a second call changes nothing and wakes nobody.
void set_cancel_flag(const CancelFlag& flag);
/// Completes once the flag is set; never fails. Dropping it withdraws its
/// registration and affects nothing else.
common::async::Task<void> wait_cancel_flag(CancelFlag flag);

/// Runs `op` against the flag: its result when it finishes first, Cancelled
/// when the flag is set first (the operation is then cancelled at its wait).
/// A flag already set gives Cancelled without starting it.
template <class T>
common::async::Task<OperationResult<T>> race_cancel_flag(CancelFlag flag, common::async::Task<OperationResult<T>> op) {
  if (flag.is_set()) co_return std::unexpected(OperationError::cancelled());
  auto result = co_await common::async::detail::first_or_stop(std::move(op), flag.wait_quietly());
  if (!result) co_return std::unexpected(OperationError::cancelled());
  co_return std::move(*result);
}

/// Ties a fresh flag to a request's cancellation scope for the run of one
/// piece of work. Releasing it (release() or destruction, on every path)
/// sets the flag and then unties it, so whatever still holds the flag stops
/// at its next check or wait, also after the work itself has ended.
class CancelFlagLink {
 public:
  CancelFlagLink(CancelFlagLink&&) noexcept;
  CancelFlagLink& operator=(CancelFlagLink&&) noexcept;
  CancelFlagLink(const CancelFlagLink&) = delete;
  CancelFlagLink& operator=(const CancelFlagLink&) = delete;
  /// Releases, as release() does.
  ~CancelFlagLink();

  /// The work's flag.
  const CancelFlag& flag() const noexcept { return flag_; }
  /// Sets the flag, then stops watching the scope. A second call does nothing.
  void release() noexcept;

 private:
  friend CancelFlagLink spawn_with_cancel_flag(const common::async::CancellationToken& scope);
  CancelFlagLink(CancelFlag flag, common::async::CancelRegistration watcher) noexcept;

  CancelFlag flag_;
  common::async::CancelRegistration watcher_;
  bool released_ = false;
};

/// A fresh flag set when `scope` is cancelled (at once when it already is),
/// and the link that keeps the two tied.
CancelFlagLink spawn_with_cancel_flag(const common::async::CancellationToken& scope);

}  // namespace brackmoor::platform
