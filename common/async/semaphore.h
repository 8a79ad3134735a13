// A counting semaphore for coroutines, fair in arrival order.
#pragma once

#include "common/async/task.h"

#include <cstddef>
#include <memory>
#include <optional>

namespace brackmoor::common::async {

namespace detail {
struct SemaphoreState;
}  // namespace detail

/// Permits held from a Semaphore; they go back when this is destroyed.
class Permit {
 public:
  /// An empty permit (holds nothing).
  Permit() noexcept = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  /// Returns the permits.
  ~Permit();

  /// Number of permits held.
  std::size_t count() const noexcept { return count_; }
  /// Returns the permits now; the permit is empty afterwards.
  void release() noexcept;
  /// Takes over `other`'s permits when both are of one semaphore (or either
  /// holds none), leaving `other` empty; false, both unchanged, otherwise.
  bool absorb(Permit&& other) noexcept;

 private:
  friend class Semaphore;
  friend struct detail::SemaphoreState;
  Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) noexcept;

  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

/// A cheap copyable handle; copies share the permits.
///
/// Waiters are served strictly in arrival order: a large request at the head
/// of the queue holds back smaller ones behind it. A request for more permits
/// than the semaphore was made with can never succeed: try_acquire refuses it
/// and acquire raises InternalFailure at once (it is a bug at the call site).
/// A request for zero permits succeeds at once with an empty Permit.
class Semaphore {
 public:
  /// A semaphore holding `permits` permits (also its capacity).
  explicit Semaphore(std::size_t permits);

  /// Takes `n` permits if they are free and nobody waits ahead; never waits.
  std::optional<Permit> try_acquire(std::size_t n = 1);
  /// Waits in arrival order for `n` permits. Abandoning the wait (cancellation)
  /// leaves the queue and completes with operation_aborted; permits handed
  /// over meanwhile go back. Fails with operation_aborted once closed.
  Task<Permit> acquire(std::size_t n = 1);
  /// Permits free right now.
  std::size_t available() const;
  /// Acquires waiting right now (diagnostics).
  std::size_t waiting() const;
  /// The number of permits the semaphore was made with.
  std::size_t capacity() const noexcept;
  /// Fails every waiter and every later acquire with operation_aborted (and
  /// try_acquire with nothing). Permits held stay valid and still go back.
  void close();
  /// Whether close() was called.
  bool is_closed() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace brackmoor::common::async
