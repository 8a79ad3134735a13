// The core's locks, their order and the seams the core lock is never held
// across. While a thread holds the core lock it calls nothing outside the
// core: a host role, a tool family, the providers or the subagent registry
// may wait on files, take locks of their own or call back into the core.
// Development and sanitized builds mark on each thread which of the core's
// locks it holds, stop the program when a lock is taken against the order
// or a seam is entered under the core lock, and name both places; release
// builds keep neither the marks nor the checks.
#pragma once

#include "common/async/guarded.h"

#include <memory>
#include <source_location>
#include <utility>

// Sanitized builds define NDEBUG for speed, so they ask for the checks by
// the sanitizer's own macro.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRACKMOOR_CORE_LOCK_CHECKS 1
#else
#define BRACKMOOR_CORE_LOCK_CHECKS 0
#endif

namespace brackmoor::core {

/// Whether this build marks the holders of the core's locks and checks them.
inline constexpr bool kCoreLockChecks = BRACKMOOR_CORE_LOCK_CHECKS != 0;

/// The core's locks in the one order in which a thread may hold them
/// together (locked_steps.h).
enum class CoreLockRank : unsigned { Core = 0, Run = 1, Store = 2 };

namespace core_lock_mark {
/// This thread is about to take the lock of `rank` at `where`: stops the
/// program when it holds that lock or one after it.
void taking(CoreLockRank rank, const std::source_location& where) noexcept;
/// This thread took the lock of `rank` at `where`.
void taken(CoreLockRank rank, const std::source_location& where) noexcept;
/// This thread let one holding of the lock of `rank` go.
void released(CoreLockRank rank) noexcept;
/// Stops the program when this thread holds the core lock; `where` is the
/// call's place when the caller knows it.
void check_outside(const char* seam, const std::source_location* where) noexcept;
}  // namespace core_lock_mark

/// Stops the program, naming `seam`, when the calling thread holds the core
/// lock; nothing in release builds.
inline void expect_outside_core_lock(const char* seam,
                                     std::source_location where = std::source_location::current()) noexcept {
  if constexpr (kCoreLockChecks) core_lock_mark::check_outside(seam, &where);
}

/// A Guarded<T> that is one of the core's locks: its holder is marked on its
/// thread, and taking it against the order is stopped.
template <class T, CoreLockRank Rank>
class RankedGuarded {
 public:
  class [[nodiscard]] Lock {
   public:
    Lock(Lock&& other) noexcept : held_(std::move(other.held_)), marked_(std::exchange(other.marked_, false)) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (marked_) core_lock_mark::released(Rank);
    }

    T& operator*() const noexcept { return *held_; }
    T* operator->() const noexcept { return &*held_; }

   private:
    friend class RankedGuarded;
    Lock(typename common::async::Guarded<T>::Lock held, const std::source_location& where) noexcept
        : held_(std::move(held)), marked_(kCoreLockChecks) {
      if (marked_) core_lock_mark::taken(Rank, where);
    }

    typename common::async::Guarded<T>::Lock held_;
    bool marked_;
  };

  RankedGuarded() = default;
  explicit RankedGuarded(T value) : guarded_(std::move(value)) {}
  RankedGuarded(const RankedGuarded&) = delete;
  RankedGuarded& operator=(const RankedGuarded&) = delete;

  /// Takes the lock; a poisoned lock is an internal failure at the caller.
  Lock lock(std::source_location where = std::source_location::current()) {
    if constexpr (kCoreLockChecks) core_lock_mark::taking(Rank, where);
    return Lock(guarded_.lock(where), where);
  }
  /// Takes the lock whether or not it is poisoned (the close of an unhealthy core).
  Lock lock_even_if_poisoned(std::source_location where = std::source_location::current()) {
    if constexpr (kCoreLockChecks) core_lock_mark::taking(Rank, where);
    return Lock(guarded_.lock_even_if_poisoned(), where);
  }
  /// Whether a holder failed while holding the lock.
  bool poisoned() const noexcept { return guarded_.poisoned(); }

 private:
  common::async::Guarded<T> guarded_;
};

/// A service outside the core as the core holds it: calls through it are
/// checked to be made without the core lock. Handing the service on (as a
/// shared pointer) is no call and is not checked.
template <class Service>
class Seam {
 public:
  Seam(std::shared_ptr<Service> service, const char* name) : service_(std::move(service)), name_(name) {}

  explicit operator bool() const noexcept { return service_ != nullptr; }
  Service* operator->() const noexcept { return get(); }
  Service& operator*() const noexcept { return *get(); }
  /// The service, for a call now.
  Service* get() const noexcept {
    if constexpr (kCoreLockChecks) core_lock_mark::check_outside(name_, nullptr);
    return service_.get();
  }
  /// The service for the few calls its interface documents as made under
  /// the core lock.
  Service& under_core_lock() const noexcept { return *service_; }
  operator std::shared_ptr<Service>() const { return service_; }

 private:
  std::shared_ptr<Service> service_;
  const char* name_;
};

}  // namespace brackmoor::core
