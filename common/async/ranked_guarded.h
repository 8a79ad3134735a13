// Locks that a thread may hold together only in one order. A component
// names its locks by a rank enum and declares their names in that order
// (LockOrder<Rank>); each RankedGuarded member is a Guarded<T> of one rank.
// Development and sanitized builds mark on each thread which locks of each
// order it holds and stop the program, naming both places, when a lock is
// taken while the thread holds it or one ranked after it; release builds
// keep neither the marks nor the checks.
//
//   enum class SessionLock : unsigned { Table, Entry };
//   template <> struct LockOrder<SessionLock> {
//     static constexpr std::array<const char*, 2> names = {"the table lock", "the entry lock"};
//   };
//   RankedGuarded<Table, SessionLock::Table> table;
#pragma once

#include "common/async/guarded.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>
#include <variant>

// Sanitized builds define NDEBUG for speed, so they ask for the checks by
// the sanitizer's own macro.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRACKMOOR_LOCK_ORDER_CHECKS 1
#else
#define BRACKMOOR_LOCK_ORDER_CHECKS 0
#endif

namespace brackmoor::common::async {

/// Whether this build marks the holders of ranked locks and checks their order.
inline constexpr bool kLockOrderChecks = BRACKMOOR_LOCK_ORDER_CHECKS != 0;

/// The names of one family's locks, by rank (the enum's values from 0 in
/// the order they are taken). Each family specializes it:
///   static constexpr std::array<const char*, N> names = {...};
template <class Rank>
struct LockOrder;

/// What this thread holds of one family: per rank, how many holdings and
/// where the first of them was taken.
struct LockHoldings {
  unsigned* counts;
  std::source_location* taken_at;
  const char* const* names;
  std::size_t ranks;
};

namespace lock_order_mark {
/// This thread is about to take the lock of `rank` at `where`: stops the
/// program when it holds that lock or one ranked after it.
void taking(const LockHoldings& holdings, std::size_t rank, const std::source_location& where) noexcept;
/// This thread took the lock of `rank` at `where`.
void taken(const LockHoldings& holdings, std::size_t rank, const std::source_location& where) noexcept;
/// This thread let one holding of the lock of `rank` go.
void released(const LockHoldings& holdings, std::size_t rank) noexcept;
}  // namespace lock_order_mark

/// This thread's marks for the family of `Rank`.
template <class Rank>
class LockMarks {
 public:
  static constexpr std::size_t kRanks = LockOrder<Rank>::names.size();

  static LockHoldings holdings() noexcept {
    return {counts_.data(), taken_at_.data(), LockOrder<Rank>::names.data(), kRanks};
  }
  /// Whether this thread holds the lock of `rank` (always false without the checks).
  static bool held(Rank rank) noexcept { return counts_[index(rank)] != 0; }
  /// Where this thread first took the lock of `rank` it holds.
  static const std::source_location& taken_at(Rank rank) noexcept { return taken_at_[index(rank)]; }
  static constexpr std::size_t index(Rank rank) noexcept { return static_cast<std::size_t>(rank); }

 private:
  // A holding starts and ends on one thread: ranked locks are never held
  // across a suspension.
  static inline thread_local std::array<unsigned, kRanks> counts_{};
  static inline thread_local std::array<std::source_location, kRanks> taken_at_{};
};

/// A Guarded<T> that is the lock of `Rank` in its family's order: its holder
/// is marked on its thread, and taking it against the order is stopped.
template <class T, auto Rank>
class RankedGuarded {
  using RankType = decltype(Rank);
  static_assert(std::is_enum_v<RankType>, "a lock's rank is a value of its family's enum");
  using Marks = LockMarks<RankType>;
  static constexpr std::size_t kIndex = Marks::index(Rank);
  static_assert(kIndex < Marks::kRanks, "every rank has a name in its family's order");

 public:
  class [[nodiscard]] Lock {
   public:
    Lock(Lock&& other) noexcept : held_(std::move(other.held_)), marked_(std::exchange(other.marked_, false)) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (marked_) lock_order_mark::released(Marks::holdings(), kIndex);
    }

    T& operator*() const noexcept { return *held_; }
    T* operator->() const noexcept { return &*held_; }

    /// Waits on `changed` until `ready(value)`, letting the lock go meanwhile.
    template <class Ready>
    void wait(std::condition_variable& changed, Ready ready) {
      held_.wait(changed, std::move(ready));
    }
    /// Waits as wait() does until `deadline` at the latest: whether `ready(value)`.
    template <class Clock, class Duration, class Ready>
    bool wait_until(std::condition_variable& changed, const std::chrono::time_point<Clock, Duration>& deadline,
                    Ready ready) {
      return held_.wait_until(changed, deadline, std::move(ready));
    }
    /// Waits as wait() does for `timeout` at the most: whether `ready(value)`.
    template <class Rep, class Period, class Ready>
    bool wait_for(std::condition_variable& changed, const std::chrono::duration<Rep, Period>& timeout, Ready ready) {
      return held_.wait_for(changed, timeout, std::move(ready));
    }

   private:
    friend class RankedGuarded;
    Lock(typename Guarded<T>::Lock held, const std::source_location& where) noexcept
        : held_(std::move(held)), marked_(kLockOrderChecks) {
      if (marked_) lock_order_mark::taken(Marks::holdings(), kIndex, where);
    }

    typename Guarded<T>::Lock held_;
    bool marked_;
  };

  RankedGuarded() = default;
  explicit RankedGuarded(T value) : guarded_(std::move(value)) {}
  RankedGuarded(const RankedGuarded&) = delete;
  RankedGuarded& operator=(const RankedGuarded&) = delete;

  /// Takes the lock; a poisoned lock is an internal failure at the caller.
  Lock lock(std::source_location where = std::source_location::current()) {
    if constexpr (kLockOrderChecks) lock_order_mark::taking(Marks::holdings(), kIndex, where);
    return Lock(guarded_.lock(where), where);
  }
  /// Takes the lock, or nothing (released again) when it is poisoned.
  std::optional<Lock> lock_unless_poisoned(std::source_location where = std::source_location::current()) {
    if constexpr (kLockOrderChecks) lock_order_mark::taking(Marks::holdings(), kIndex, where);
    auto held = guarded_.lock_unless_poisoned();
    if (!held) return std::nullopt;
    return Lock(std::move(*held), where);
  }
  /// Takes the lock whether or not it is poisoned (the last tidy-up of a broken state).
  Lock lock_even_if_poisoned(std::source_location where = std::source_location::current()) {
    if constexpr (kLockOrderChecks) lock_order_mark::taking(Marks::holdings(), kIndex, where);
    return Lock(guarded_.lock_even_if_poisoned(), where);
  }
  /// Whether a holder failed while holding the lock.
  bool poisoned() const noexcept { return guarded_.poisoned(); }

 private:
  Guarded<T> guarded_;
};

/// A ranked lock that guards no value of its own but the order in which
/// threads run the steps it is held over.
template <auto Rank>
using RankedMutex = RankedGuarded<std::monostate, Rank>;

}  // namespace brackmoor::common::async
