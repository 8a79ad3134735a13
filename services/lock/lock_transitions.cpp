/*
 * Moves the app lock between unconfigured, locked and unlocked, keeping epoch, file and record
 * slot in step. Engaging goes epoch first, so private work is refused at once, and the file
 * follows under the record lock. Unlocking and configuring go the other way: verify the password,
 * save the new record, swap the epoch from the value seen at the start, and only then replace the
 * slot. Should an engagement slip in before that swap, it wins, and the earlier record is saved
 * again as locked.
 */
#include "services/lock/lock_transitions.h"

#include "common/crypto/crypto.h"
#include "services/lock/lock_password.h"

#include <array>
#include <utility>

namespace brackmoor::services {

namespace crypto = common::crypto;

namespace {

using TransitionResult = std::expected<LockState, std::string>;

// The epoch with its counter one higher and both state bits set.
constexpr std::uint64_t engaged(std::uint64_t epoch) {
  // Clears the two state bits, adds one count (4) and sets both bits: 2 becomes 7, and 6 becomes
  // 11. An epoch that is already locked changes too, 3 to 7, so each engagement leaves a trace.
  return (epoch & ~(kEpochLocked | kEpochConfigured)) + 4 + (kEpochLocked | kEpochConfigured);
}

// The lock was engaged after the transition saved its record: the file must
// say locked again, so the record in the slot (the one in force before) is
// marked locked and saved.
std::unexpected<std::string> undo_after_engagement(const PrivacyLock& lock, std::optional<Record>& slot) {
  // The slot still holds the earlier record because callers replace it only after a successful
  // swap. With no slot there is nothing to write back.
  if (slot) {
    slot->locked = true;
    if (auto saved = save_app_lock(lock, &*slot); !saved) return std::unexpected(std::move(saved.error()));
  }
  return std::unexpected(std::string(kLockedDuringOperationText));
}

}  // namespace

// The configuration is passed by value, so its passwords are wiped however lock_configure ends,
// early errors included.
LockConfiguration::~LockConfiguration() {
  if (password) crypto::wipe_string(*password);
  if (current_password) crypto::wipe_string(*current_password);
}

common::async::Task<LockState> lock_state(PrivacyLock& lock) {
  RecordGuard guard = co_await lock.lock_record();
  co_return lock_state_snapshot(lock, guard.slot());
}

std::expected<void, std::string> engage_lock_epoch(PrivacyLock& lock) {
  std::uint64_t epoch = lock.epoch();
  if ((epoch & kEpochConfigured) == 0) return std::unexpected(std::string(kSetPasswordFirstText));
  // A failed swap loads the current epoch into `epoch`, so each round builds on the newest value
  // and looks at the configured bit again. If a removal clears that bit meanwhile, the loop ends
  // without locking.
  while ((epoch & kEpochConfigured) != 0) {
    if (lock.swap_epoch(epoch, engaged(epoch))) return {};
  }
  return std::unexpected(std::string(kNoPasswordText));
}

common::async::Task<TransitionResult> lock_now(PrivacyLock& lock) {
  // Done before waiting for the record, which another transition may hold through a whole
  // derivation. If a later step fails, the epoch stays locked.
  if (auto engaged_now = engage_lock_epoch(lock); !engaged_now) co_return std::unexpected(std::move(engaged_now.error()));
  RecordGuard guard = co_await lock.lock_record();
  std::optional<Record>& slot = guard.slot();
  if (!slot) co_return std::unexpected(std::string(kNoPasswordText));
  slot->locked = true;
  if (auto saved = save_app_lock(lock, &*slot); !saved) co_return std::unexpected(std::move(saved.error()));
  co_return lock_state_snapshot(lock, slot);
}

common::async::Task<TransitionResult> lock_unlock(PrivacyLock& lock, std::string_view password) {
  // Read before the wait for the record lock, so an engagement while this call is queued or
  // deriving also makes the unlock fail.
  std::uint64_t started = lock.epoch();
  RecordGuard guard = co_await lock.lock_record();
  std::optional<Record>& slot = guard.slot();
  if (!slot) co_return std::unexpected(std::string(kNoPasswordText));

  if (auto checked = co_await verify_lock_password(lock, *slot, password); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  if (auto unchanged = ensure_lock_epoch_unchanged(lock, started); !unchanged) {
    co_return std::unexpected(std::move(unchanged.error()));
  }

  // Works on a copy: if the save fails, slot and epoch are untouched and the lock stays engaged.
  Record released = *slot;
  released.locked = false;
  released.failed_attempts = 0;
  released.next_allowed_at = 0;
  if (auto saved = save_app_lock(lock, &released); !saved) co_return std::unexpected(std::move(saved.error()));
  // Closes the gap between the epoch check and the save. From 7 this gives 6: the locked bit goes,
  // the count stays.
  if (!lock.swap_epoch(started, started & ~kEpochLocked)) co_return undo_after_engagement(lock, slot);
  slot = std::move(released);
  co_return lock_state_snapshot(lock, slot);
}

common::async::Task<TransitionResult> lock_configure(PrivacyLock& lock, LockConfiguration configuration) {
  if (auto unlocked = ensure_unlocked(lock); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
  std::uint64_t started = lock.epoch();
  RecordGuard guard = co_await lock.lock_record();
  std::optional<Record>& slot = guard.slot();
  // Asked again because the lock may have been engaged while this call waited its turn.
  if (auto unlocked = ensure_unlocked(lock); !unlocked) co_return std::unexpected(std::move(unlocked.error()));

  if (slot) {
    // A missing current password is checked as the empty one, so it fails and counts as a wrong
    // attempt.
    const std::string_view current =
        configuration.current_password ? std::string_view(*configuration.current_password) : std::string_view();
    if (auto checked = co_await verify_lock_password(lock, *slot, current); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
  }
  if (auto unchanged = ensure_lock_epoch_unchanged(lock, started); !unchanged) {
    co_return std::unexpected(std::move(unchanged.error()));
  }

  if (configuration.remove) {
    // The file goes before the epoch changes, so a failed deletion leaves the password in force.
    // After an engagement, undo_after_engagement writes the file anew.
    if (auto saved = save_app_lock(lock, nullptr); !saved) co_return std::unexpected(std::move(saved.error()));
    if (!lock.swap_epoch(started, started & ~(kEpochLocked | kEpochConfigured))) {
      co_return undo_after_engagement(lock, slot);
    }
    slot.reset();
    co_return lock_state_snapshot(lock, slot);
  }

  const std::optional<std::string>& password = configuration.password;
  // Without a record there is no hash to keep, so the first configuration must bring a password.
  // Later ones may omit it and change only the startup setting.
  if (!slot && !password) co_return std::unexpected(std::string(kChoosePasswordText));
  if (password && !is_valid_lock_password(*password)) co_return std::unexpected(std::string(kChoosePasswordText));

  Record configured = slot ? *slot : Record{};
  if (password) {
    // A fresh salt for each new password, so setting the same password again gives a different
    // hash.
    std::array<std::uint8_t, kLockSaltBytes> salt{};
    crypto::random_bytes(salt);
    crypto::SecretBytes password_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(password->data()), password->size()));
    crypto::SecretBytes salt_bytes(salt);
    auto hash = co_await derive_lock_hash(lock.blocking_pool(), std::move(password_bytes), std::move(salt_bytes));
    if (!hash) co_return std::unexpected(std::move(hash.error()));
    configured.salt = crypto::to_hex(salt);
    configured.hash = crypto::to_hex(hash->bytes());
    hash->wipe();
  }
  if (configuration.require_on_startup) configured.require_on_startup = *configuration.require_on_startup;
  configured.locked = false;
  configured.failed_attempts = 0;
  configured.next_allowed_at = 0;

  // The derivation above suspends, so the epoch is compared once more before the file is
  // overwritten with an unlocked record.
  if (auto unchanged = ensure_lock_epoch_unchanged(lock, started); !unchanged) {
    co_return std::unexpected(std::move(unchanged.error()));
  }
  if (auto saved = save_app_lock(lock, &configured); !saved) co_return std::unexpected(std::move(saved.error()));
  // The first configuration takes the epoch from 0 to 2. For a later one the bit is already set
  // and the value stays the same, so the swap only proves that no engagement came in.
  if (!lock.swap_epoch(started, started | kEpochConfigured)) co_return undo_after_engagement(lock, slot);
  slot = std::move(configured);
  co_return lock_state_snapshot(lock, slot);
}

}  // namespace brackmoor::services
