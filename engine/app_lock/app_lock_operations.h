// The desktop host's app-lock operations: the lock status, unlocking,
// locking now and configuring the password. They work on the shared
// PrivacyLock; what unlocking starts again in other services (their unlock
// hooks, the host action chain's "core:unlock-services") is handed in.
#pragma once

#include "app-core/core/unit.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "services/lock/app_lock.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <string>
#include <vector>

namespace brackmoor::engine::app_lock_unit {

/// The action that unlocking sends down the host action chain.
inline constexpr const char* kUnlockServicesAction = "core:unlock-services";

/// What unlocking starts again: the units' unlock hooks, in the
/// list's order, and then the host action chain.
struct UnlockSteps {
  std::vector<core::LifecycleHooks> hooks;
  /// Hands an internal action with its arguments to the host action chain
  /// (with a context of a new cancellation scope and no chat, project or
  /// access) and waits for it; its outcome does not matter. Empty: nothing.
  std::function<common::async::Task<void>(std::string action, boost::json::object args)> run_native_action;
};

/// The app lock's refusal as the Service error the desktop host answers with.
common::Status ensure_host_unlocked(const services::PrivacyLock& lock);

/// The lock status as JSON {"configured","locked","requireOnStartup","remainingDelayMs"}.
common::async::Task<boost::json::object> app_lock_state(services::PrivacyLock& lock);

/// Unlocks with `password` (anything but a JSON text counts as the empty
/// password). On success runs the unlock hooks, told whether the app is now
/// unlocked, and when it is, sends "core:unlock-services" down the chain.
/// Refusals are Service errors.
common::async::Task<common::Result<boost::json::object>> unlock_app(services::PrivacyLock& lock, UnlockSteps steps,
                                                                    const boost::json::value& password);

/// Runs the locking hooks (also when the lock is then refused), engages the
/// lock at once and saves the record locked; what the services let go of
/// follows in "core:lock-services".
common::async::Task<common::Result<boost::json::object>> lock_app_now(services::PrivacyLock& lock,
                                                                      std::vector<core::LifecycleHooks> hooks);

/// Sets, changes or removes the password from the arguments "password",
/// "currentPassword" (texts), "remove" (only the boolean true) and
/// "requireOnStartup" (a boolean); a member of another kind counts as
/// absent and an empty "password" as no new password.
common::async::Task<common::Result<boost::json::object>> configure_app_lock(services::PrivacyLock& lock,
                                                                            boost::json::value args);

}  // namespace brackmoor::engine::app_lock_unit
