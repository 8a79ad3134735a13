// Cancellation scopes of the core. Every piece of running work carries one;
// work that starts further work derives a child, so cancelling the outer
// work reaches everything started under it. A scope is cancelled once, with
// the reason the user later sees in place of the work's result.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/cancelled.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace brackmoor::core {

/// A shared handle to one scope; copies share it, and the scope lives while
/// any handle does. Dropping the last handle does not cancel its children.
using CancelHandle = common::async::CancellationToken;
/// A reference to a scope that does not keep it alive.
using WeakCancelHandle = common::async::WeakCancellationToken;

/// Reasons the core cancels with.
using common::async::kStoppedByYouReason;
inline constexpr const char* kLockedReason = "Stopped because Wrenhollow was locked.";
inline constexpr const char* kClosingReason = "Wrenhollow is closing.";
inline constexpr const char* kSubagentCancelledReason = "Subagent cancelled.";
/// What a cancelled scope without a reason reads as.
using common::async::kCancelledText;
/// Reasons of the guards around a text-recognition request and a terminal
/// session's project operation.
inline constexpr const char* kOcrRequestEndedReason = "OCR request ended.";
inline constexpr const char* kProjectOperationAbandonedReason = "Project operation abandoned.";

/// A new root scope: not cancelled, no children.
CancelHandle new_cancel_scope();
/// A new scope cancelled with `parent`; born cancelled, with the parent's
/// reason, when the parent already is.
CancelHandle child_cancel_handle(const CancelHandle& parent);
/// A child of `first` that is also a child of `second`: whichever of the two
/// is cancelled first cancels it, with its own reason.
CancelHandle linked_cancel_handle(const CancelHandle& first, const CancelHandle& second);
/// Cancels the scope and, depth-first in the order they were made, its living
/// children, all with `reason`. Does nothing when the scope already has a
/// reason: the first one wins. An empty text still cancels.
void cancel_with_reason(const CancelHandle& handle, std::string reason);
/// Whether the scope is cancelled.
bool is_cancelled(const CancelHandle& handle);
/// The scope's reason; nothing while it is live.
std::optional<std::string> cancel_reason(const CancelHandle& handle);
/// The Cancelled error for a cancelled scope: its reason, or "Cancelled."
/// when it holds none.
using common::async::cancelled_error;
/// The check work makes before each step: Cancelled (see cancelled_error)
/// once the scope is cancelled.
using common::async::ensure_not_cancelled;
/// Completes once the scope is cancelled; at once when it already is.
common::async::Task<void> wait_cancelled(const CancelHandle& handle);
/// The scope as a plain check for blocking work that polls between steps:
/// true once the scope is cancelled.
std::function<bool()> cancel_check(const CancelHandle& handle);

namespace detail {

/// Work that already answers a core result keeps it; anything else is
/// wrapped into one.
template <class T>
struct UntilCancelled {
  using type = common::Result<T>;
};
template <>
struct UntilCancelled<void> {
  using type = common::Status;
};
template <class U>
struct UntilCancelled<std::expected<U, common::CoreError>> {
  using type = std::expected<U, common::CoreError>;
};
template <class U>
struct UntilCancelled<common::Result<U>> {
  using type = common::Result<U>;
};

template <class T>
common::async::Task<typename UntilCancelled<T>::type> run_until_cancelled(CancelHandle scope,
                                                                          common::async::Task<T> work) {
  if constexpr (std::is_void_v<T>) {
    const bool finished = co_await common::async::run_until_cancelled(scope, std::move(work));
    if (!finished) co_return std::unexpected(cancelled_error(scope));
    co_return common::Status{};
  } else {
    auto output = co_await common::async::run_until_cancelled(scope, std::move(work));
    if (!output) co_return std::unexpected(cancelled_error(scope));
    co_return std::move(*output);
  }
}

struct RunUntilCancelled {
  template <class T>
  common::async::Task<typename UntilCancelled<T>::type> operator()(CancelHandle scope,
                                                                   common::async::Task<T> work) const {
    return detail::run_until_cancelled(std::move(scope), std::move(work));
  }
};

}  // namespace detail

/// Runs `work` until it completes or the scope is cancelled, whichever comes
/// first. The work's result (a core result is passed through, a plain value
/// wrapped into one); when the scope wins, the work is abandoned at its
/// await point and the answer is cancelled_error. Completions arrive one at a
/// time, so the first to complete decides and neither side has priority.
/// Run it on a strand, as every race.
///
/// An object rather than a function, so that an unqualified call from the
/// core does not also find common::async's run_until_cancelled through the
/// handle's namespace.
inline constexpr detail::RunUntilCancelled run_until_cancelled{};

/// Cancels its scope with its fixed reason when dropped, so that work its
/// caller abandons stops whatever it started. Harmless when the scope is
/// already cancelled.
class [[nodiscard]] CancelOnDrop {
 public:
  CancelOnDrop(CancelHandle scope, std::string reason) : scope_(std::move(scope)), reason_(std::move(reason)) {}
  /// The moved-from guard cancels nothing.
  CancelOnDrop(CancelOnDrop&& other) noexcept
      : scope_(other.scope_), reason_(std::move(other.reason_)), armed_(std::exchange(other.armed_, false)) {}
  CancelOnDrop& operator=(CancelOnDrop&&) = delete;
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop();

  /// The guarded scope, for deriving the scopes of the work it guards.
  const CancelHandle& scope() const { return scope_; }

 private:
  CancelHandle scope_;
  std::string reason_;
  bool armed_ = true;
};

}  // namespace brackmoor::core
