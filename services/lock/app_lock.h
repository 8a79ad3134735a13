// The app lock's shared state: the lock epoch that every unit checks
// before private work, the record kept in app-lock.json behind one
// asynchronous lock, and the lock status the desktop shows.
//
// The epoch is one 64-bit word: bit 0 means locked, bit 1 means a password is
// configured, and the bits above count engagements, so its value taken when
// an operation starts differs at the end whenever the lock was engaged in
// between. It changes only by compare-and-swap.
#pragma once

#include "common/async/semaphore.h"
#include "common/async/task.h"

#include <boost/json/object.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::services {

inline constexpr std::string_view kAppLockFile = "app-lock.json";
/// The largest app-lock.json that is read.
inline constexpr std::uint64_t kAppLockFileLimit = 64'000;

inline constexpr std::string_view kAppLockUnreadableText =
    "The app lock file could not be read. Preserve it before recovery.";
inline constexpr std::string_view kAppLockInvalidText = "Invalid app lock record. Preserve it before recovery.";
inline constexpr std::string_view kAppLockEncodeText = "Could not encode the app lock";
inline constexpr std::string_view kAppLockedText = "Wrenhollow is locked. Unlock it to continue.";
inline constexpr std::string_view kLockedDuringOperationText =
    "The app was locked during this operation. Unlock it and try again.";

/// Bits of the lock epoch.
inline constexpr std::uint64_t kEpochLocked = 1;
inline constexpr std::uint64_t kEpochConfigured = 2;

/// The stored configuration of the lock, members in their written order.
struct Record {
  std::uint32_t schema = 1;
  std::string salt;  ///< 16 bytes as 32 hexadecimal digits
  std::string hash;  ///< the 64-byte password hash as 128 hexadecimal digits
  bool require_on_startup = false;
  bool locked = false;  ///< the lock was engaged when the record was saved
  std::uint32_t failed_attempts = 0;
  std::int64_t next_allowed_at = 0;  ///< Unix ms before which no password is checked; 0 for none

  friend bool operator==(const Record&, const Record&) = default;
};

/// Reads a record from the text of app-lock.json: members matched by exact
/// name, unknown ones ignored, "locked", "failedAttempts" and "nextAllowedAt"
/// optional. The error is the reader's description (not shown to users).
std::expected<Record, std::string> record_from_json(std::string_view text);
/// The compact written form: members in order, no white space.
std::string record_to_json(const Record& record);
/// Schema 1, and salt and hash of 32 and 128 hexadecimal digits (either case).
bool is_valid_record(const Record& record);

/// The lock status as the desktop sees it.
struct LockState {
  bool configured = false;
  bool locked = false;
  bool require_on_startup = false;
  std::uint64_t remaining_delay_ms = 0;

  friend bool operator==(const LockState&, const LockState&) = default;
};

/// {"configured","locked","requireOnStartup","remainingDelayMs"} in this order.
boost::json::object lock_state_json(const LockState& state);

/// The current Unix time in milliseconds.
using TimeSource = std::function<std::int64_t()>;
/// The system clock: 0 before 1970, saturating at the largest 64-bit value.
std::int64_t system_clock_ms();

class PrivacyLock;

/// The record slot while its lock is held; the lock goes back when this is
/// destroyed. Only one holder at a time, waiters served in arrival order.
class RecordGuard {
 public:
  RecordGuard(RecordGuard&&) noexcept = default;
  RecordGuard& operator=(RecordGuard&&) noexcept = default;

  std::optional<Record>& slot() const noexcept { return *slot_; }

 private:
  friend class PrivacyLock;
  RecordGuard(common::async::Permit permit, std::optional<Record>& slot) noexcept
      : permit_(std::move(permit)), slot_(&slot) {}

  common::async::Permit permit_;
  std::optional<Record>* slot_;
};

/// The engine's one app-lock state, shared by every unit that checks the
/// lock. Lives until the engine ends; the blocking pool must outlive it.
class PrivacyLock {
 public:
  /// Sees every record (nullptr: the deletion) right after it is saved.
  using SaveObserver = std::function<void(const Record*)>;

  PrivacyLock(std::filesystem::path file, TimeSource clock, common::async::BlockingPool& blocking_pool,
              std::optional<Record> record, std::uint64_t epoch);
  PrivacyLock(const PrivacyLock&) = delete;
  PrivacyLock& operator=(const PrivacyLock&) = delete;

  /// The path of app-lock.json.
  const std::filesystem::path& file() const noexcept { return file_; }
  /// Reads the time source.
  std::int64_t now_ms() const { return clock_(); }
  /// Where password derivations run.
  common::async::BlockingPool& blocking_pool() const noexcept { return blocking_pool_; }

  /// The lock epoch now. Never waits.
  std::uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }
  /// Replaces the epoch with `desired` when it still equals `expected`;
  /// otherwise `expected` receives the current value.
  bool swap_epoch(std::uint64_t& expected, std::uint64_t desired) noexcept {
    return epoch_.compare_exchange_strong(expected, desired, std::memory_order_acq_rel,
                                          std::memory_order_acquire);
  }

  /// Waits for the record lock, in arrival order. Abandoning the wait leaves
  /// the queue.
  common::async::Task<RecordGuard> lock_record();

  /// Installs `observer` for every later save (tests act at that moment).
  void set_save_observer(SaveObserver observer) { save_observer_ = std::move(observer); }

 private:
  friend std::expected<void, std::string> save_app_lock(const PrivacyLock& lock, const Record* record);

  std::filesystem::path file_;
  TimeSource clock_;
  common::async::BlockingPool& blocking_pool_;
  common::async::Semaphore record_gate_{1};
  std::optional<Record> record_;
  std::atomic<std::uint64_t> epoch_;
  SaveObserver save_observer_;
};

/// Reads app-lock.json of `data_dir` (at most 64,000 bytes): without the file
/// the lock is not configured (epoch 0); with a valid record it is configured
/// (epoch 2), and locked as well (epoch 3) when the record says "locked" or
/// "requireOnStartup". A file that cannot be read, parsed or validated is
/// left as it is and gives its error text.
std::expected<std::shared_ptr<PrivacyLock>, std::string> load_app_lock(const std::filesystem::path& data_dir,
                                                                       TimeSource clock,
                                                                       common::async::BlockingPool& blocking_pool);
/// load_app_lock with the system clock.
std::expected<std::shared_ptr<PrivacyLock>, std::string> open_privacy_lock(const std::filesystem::path& data_dir,
                                                                           common::async::BlockingPool& blocking_pool);

/// Writes `record` to app-lock.json, or deletes the file for nullptr. Leaves
/// the epoch alone. The caller holds the record lock.
std::expected<void, std::string> save_app_lock(const PrivacyLock& lock, const Record* record);

/// Bit 0 of the epoch. Never waits.
bool is_app_locked(const PrivacyLock& lock) noexcept;
/// Fails with "Wrenhollow is locked. Unlock it to continue." while locked.
std::expected<void, std::string> ensure_unlocked(const PrivacyLock& lock);
/// Fails with "The app was locked during this operation. Unlock it and try
/// again." unless the epoch still equals `started` in all 64 bits.
std::expected<void, std::string> ensure_lock_epoch_unchanged(const PrivacyLock& lock, std::uint64_t started);

/// The status from the slot's content (the caller holds the record lock);
/// reads the time source once.
LockState lock_state_snapshot(const PrivacyLock& lock, const std::optional<Record>& record);

}  // namespace brackmoor::services
