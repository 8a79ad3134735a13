// The desktop host's app-lock operations: the lock status, unlocking,
// locking now and configuring the password. They work on the shared
// PrivacyLock; what locking stops and unlocking starts again in other
// services (the account-limits refresh, the pet windows, the host action
// chain's "core:unlock-services") is reached through hooks.
#pragma once

#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "services/lock/app_lock.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <string>

namespace brackmoor::engine::host {

/// The action that unlocking sends down the host action chain.
inline constexpr const char* kUnlockServicesAction = "core:unlock-services";

/// What the lock operations ask of other services. An empty hook does nothing.
struct AppLockHooks {
  /// Aborts the running account-limits refresh, if any.
  std::function<void()> abort_account_limits_refresh;
  /// Starts the account-limits refresh when none is running.
  std::function<void()> ensure_account_limits_refresh;
  /// Tells the pet service whether pet windows may show.
  std::function<void(bool unlocked)> set_pets_unlocked;
  /// Takes the pending Codex sign-in attempt, whatever its login id, and
  /// stops it (cancel, a short wait, then abort); nothing when none is pending.
  std::function<common::async::Task<void>()> stop_codex_sign_in;
  /// Disconnects every MCP server; its failure is the lock's to report.
  std::function<common::async::Task<common::Status>()> disconnect_mcp_servers;
  /// Clears the pet service's flag that lets pet windows show.
  std::function<void()> clear_pet_visibility;
  /// Asks the pet controller to clear a chat that no longer exists and wakes
  /// it, without waiting for it.
  std::function<void()> raise_pet_clear_missing_chat;
  /// Hands an internal action with its arguments to the host action chain
  /// (with a context of a new cancellation scope and no chat, project or
  /// access) and waits for it; its outcome does not matter.
  std::function<common::async::Task<void>(std::string action, boost::json::object args)> run_native_action;
};

/// The lock status as JSON {"configured","locked","requireOnStartup","remainingDelayMs"}.
common::async::Task<boost::json::object> app_lock_state(services::PrivacyLock& lock);

/// Unlocks with `password` (anything but a JSON text counts as the empty
/// password). On success restarts the account-limits refresh, tells the pets
/// whether they may show and, when the app is unlocked, sends
/// "core:unlock-services" down the chain. Refusals are Service errors.
common::async::Task<common::Result<boost::json::object>> unlock_app(services::PrivacyLock& lock, AppLockHooks hooks,
                                                                    const boost::json::value& password);

/// Engages the lock at once, after aborting the account-limits refresh
/// (which happens also when the lock is refused), and saves the record locked.
common::async::Task<common::Result<boost::json::object>> lock_app_now(services::PrivacyLock& lock,
                                                                      AppLockHooks hooks);

/// Sets, changes or removes the password from the arguments "password",
/// "currentPassword" (texts), "remove" (only the boolean true) and
/// "requireOnStartup" (a boolean); a member of another kind counts as
/// absent and an empty "password" as no new password.
common::async::Task<common::Result<boost::json::object>> configure_app_lock(services::PrivacyLock& lock,
                                                                            boost::json::value args);

}  // namespace brackmoor::engine::host
