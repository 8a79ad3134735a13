// Configuring, engaging and releasing the app lock. Each transition holds the
// record lock from the moment it takes it to its end, so transitions, saves
// and password checks never overlap; the epoch changes only by
// compare-and-swap from a value read earlier. A transition that saved its
// record and then finds the lock engaged meanwhile saves the previous record
// again, marked locked, and fails with "The app was locked during this
// operation. Unlock it and try again.".
#pragma once

#include "common/async/task.h"
#include "services/lock/app_lock.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::services {

inline constexpr std::string_view kSetPasswordFirstText = "Set a lock password in Personalization first.";
inline constexpr std::string_view kNoPasswordText = "No app lock password is set.";
inline constexpr std::string_view kChoosePasswordText = "Choose a lock password with 8\u20131024 characters.";

/// What a "lock-configure" asks for. The passwords are wiped with it.
struct LockConfiguration {
  /// The new password; a non-empty text, or none.
  std::optional<std::string> password;
  /// The password in force; none counts as the empty text.
  std::optional<std::string> current_password;
  /// Remove the lock (the other members are then ignored).
  bool remove = false;
  std::optional<bool> require_on_startup;

  ~LockConfiguration();
};

/// "lock-state": the status under the record lock.
common::async::Task<LockState> lock_state(PrivacyLock& lock);

/// The first step of "lock-now": engages the epoch at once, advancing its
/// counter ((epoch with bits 0 and 1 cleared) + 7), before any record lock.
/// Fails while no password is configured.
std::expected<void, std::string> engage_lock_epoch(PrivacyLock& lock);

/// "lock-now": engage_lock_epoch, then marks the record locked and saves it.
/// A failed save is returned while the lock stays engaged in memory.
common::async::Task<std::expected<LockState, std::string>> lock_now(PrivacyLock& lock);

/// "lock-unlock": checks `password` and saves the record unlocked with its
/// counters reset, then clears the locked bit. Also runs while unlocked.
/// `password` must stay valid until the task ends.
common::async::Task<std::expected<LockState, std::string>> lock_unlock(PrivacyLock& lock,
                                                                      std::string_view password);

/// "lock-configure": sets the first password, changes the password or
/// "requireOnStartup" (checking the current password), or removes the lock.
/// Refused while locked.
common::async::Task<std::expected<LockState, std::string>> lock_configure(PrivacyLock& lock,
                                                                         LockConfiguration configuration);

}  // namespace brackmoor::services
