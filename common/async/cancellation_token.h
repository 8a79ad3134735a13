// The one cancellation type of the system: parent and child scopes, callbacks,
// and an awaitable wait.
//
// A token's scope keeps weak references to its children, in the order they
// were registered; cancelling walks them depth-first in that order. Nothing
// refers to a parent, so a cancel never travels up or sideways, and dropping
// the last handle of a scope frees it without cancelling its children.
#pragma once

#include "common/async/task.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brackmoor::common::async {

namespace detail {
struct CancellationState;
struct CancelCallback;
}  // namespace detail

class WeakCancellationToken;

/// The reason of work the user stopped: the core cancels with it, and a
/// provider's round or discovery stopped from outside answers with it.
inline constexpr const char* kStoppedByYouReason = "Stopped by you.";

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
  /// Entries of children that no longer live are swept out first.
  CancellationToken child() const;
  /// A child of this token that is also registered as a child of `other`, so
  /// the first of the two to be cancelled cancels it with its reason; born
  /// cancelled if either already is (this token's reason first). `other`'s
  /// list of children is not swept.
  CancellationToken linked_child(const CancellationToken& other) const;
  /// Entries in this token's list of children, including those of children
  /// that died since the last sweep (diagnostics).
  std::size_t child_entries() const;
  /// A reference that does not keep the scope alive.
  WeakCancellationToken weak() const;
  /// Completes once the token is cancelled (at once if it already is).
  Task<void> wait() const;
  /// As wait(), but a wait that is itself cancelled (it lost a race) ends
  /// with false instead of throwing: races lose one of these per operation.
  Task<bool> wait_quietly() const;
  /// Runs `fn` once at cancellation, on the cancelling thread; runs it at once,
  /// inline, when already cancelled. `fn` must not throw (a throw is reported).
  CancelRegistration on_cancel(std::function<void()> fn) const;

 private:
  friend class WeakCancellationToken;
  explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) noexcept;

  std::shared_ptr<detail::CancellationState> state_;
};

/// A weak reference to a token's scope, for lists of scopes that some later
/// event cancels (those still alive by then) without keeping finished work.
class WeakCancellationToken {
 public:
  /// Refers to nothing.
  WeakCancellationToken() noexcept = default;

  /// The token, while any handle to its scope lives.
  std::optional<CancellationToken> lock() const;
  /// Whether the scope is gone.
  bool expired() const noexcept { return state_.expired(); }

 private:
  friend class CancellationToken;
  explicit WeakCancellationToken(std::weak_ptr<detail::CancellationState> state) noexcept
      : state_(std::move(state)) {}

  std::weak_ptr<detail::CancellationState> state_;
};

}  // namespace brackmoor::common::async
