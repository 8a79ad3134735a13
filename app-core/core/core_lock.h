// The core's locks, their order and the seams the core lock is never held
// across. While a thread holds the core lock it calls nothing outside the
// core: a host role, a tool family, the providers or the subagent registry
// may wait on files, take locks of their own or call back into the core.
// Development and sanitized builds mark on each thread which of the core's
// locks it holds (common/async/ranked_guarded.h), stop the program when a
// lock is taken against the order or a seam is entered under the core lock,
// and name both places; release builds keep neither the marks nor the checks.
#pragma once

#include "common/async/ranked_guarded.h"

#include <array>
#include <memory>
#include <source_location>
#include <utility>

namespace brackmoor::core {

/// Whether this build marks the holders of the core's locks and checks them.
inline constexpr bool kCoreLockChecks = common::async::kLockOrderChecks;

/// The core's locks in the one order in which a thread may hold them
/// together (locked_steps.h).
enum class CoreLockRank : unsigned { Core = 0, Run = 1, Store = 2 };

}  // namespace brackmoor::core

template <>
struct brackmoor::common::async::LockOrder<brackmoor::core::CoreLockRank> {
  static constexpr std::array<const char*, 3> names = {"the core lock", "the run lock", "the store lock"};
};

namespace brackmoor::core {

namespace core_lock_mark {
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
using RankedGuarded = common::async::RankedGuarded<T, Rank>;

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
