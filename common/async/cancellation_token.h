// The one cancellation type of the system: parent and child scopes, callbacks,
// and an awaitable wait.
#pragma once

#include "common/async/task.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::common::async {

namespace detail {
struct CancellationState;
struct CancelCallback;
}  // namespace detail

/// Keeps a callback registered with a CancellationToken; unregisters it when
/// destroyed. If the callback is running on another thread at that moment,
/// destruction waits for it to return (it does not wait when called from
/// inside the callback itself).
class [[nodiscard]] CancelRegistration {
 public:
  /// Holds nothing.
  CancelRegistration() noexcept = default;
  CancelRegistration(CancelRegistration&& other) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  /// Unregisters, as reset() does.
  ~CancelRegistration();

  /// Unregisters now; the callback never runs after this returns.
  void reset() noexcept;

 private:
  friend class CancellationToken;
  CancelRegistration(std::weak_ptr<detail::CancellationState> state,
                     std::shared_ptr<detail::CancelCallback> callback) noexcept;

  std::weak_ptr<detail::CancellationState> state_;
  std::shared_ptr<detail::CancelCallback> callback_;
};

/// A cheap copyable handle; copies share one state.
class CancellationToken {
 public:
  /// A new token, not cancelled.
  CancellationToken();

  /// Cancels this token and, with the same reason, every live child. The
  /// first cancel wins and keeps its reason; true when this call did it.
  bool cancel(std::optional<std::string> reason = std::nullopt) const;
  /// Whether the token was cancelled.
  bool is_cancelled() const;
  /// The reason given by the winning cancel, when it gave one.
  std::optional<std::string> reason() const;
  /// A child token: cancelled with this one (held weakly here), never the
  /// other way round; born cancelled, with the reason, if this one is.
  CancellationToken child() const;
  /// Completes once the token is cancelled (at once if it already is).
  Task<void> wait() const;
  /// Runs `fn` once at cancellation, on the cancelling thread; runs it at once,
  /// inline, when already cancelled. `fn` must not throw (a throw is reported).
  CancelRegistration on_cancel(std::function<void()> fn) const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) noexcept;

  std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace brackmoor::common::async
