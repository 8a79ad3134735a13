// The host's app lock and the front end's start-up step.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/value.hpp>

#include <string_view>

namespace brackmoor::core {

/// The app lock as the core reaches it; each answer is the lock's state
/// after the operation, as the front end sees it.
class AppLockHost {
 public:
  /// The role's name, as the host's lock check says it.
  static constexpr std::string_view kRoleName = "app_lock";

  virtual ~AppLockHost() = default;
  /// The front end's start-up step: its answer to "boot-ready".
  virtual Task<Result<bj::value>> boot_ready() = 0;
  /// The lock's current state.
  virtual Task<Result<bj::value>> app_lock_state() = 0;
  /// Opens the lock with the user's password.
  virtual Task<Result<bj::value>> unlock_app(bj::value password) = 0;
  /// Engages the lock at once.
  virtual Task<Result<bj::value>> lock_app_now() = 0;
  /// Changes the lock's settings.
  virtual Task<Result<bj::value>> configure_app_lock(bj::value args) = 0;
  /// While the lock is engaged, the refusal the host's own services answer
  /// with (a Service error); answered at once, without waiting.
  virtual Status ensure_unlocked() = 0;
};

}  // namespace brackmoor::core
