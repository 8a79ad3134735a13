// The app lock's password: never stored, only its scrypt hash with a random
// salt; checks that fail push the next allowed check back (1, 2, 4, 8, 16,
// then 30 seconds), and the delay is saved with the record so that it
// survives restarts.
#pragma once

#include "common/async/task.h"
#include "common/crypto/crypto.h"
#include "services/lock/app_lock.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::services {

inline constexpr std::string_view kIncorrectPasswordText = "Incorrect password.";
inline constexpr std::string_view kInvalidLockSaltText = "Invalid lock salt";
inline constexpr std::string_view kInvalidLockHashText = "Invalid lock hash";
inline constexpr std::string_view kVerificationStoppedText = "Password verification stopped";
inline constexpr std::string_view kInvalidDerivationSettingsText = "Invalid password derivation settings";
inline constexpr std::string_view kDerivationFailedText = "Password derivation failed";

/// The password hash's length in bytes.
inline constexpr std::size_t kLockHashBytes = 64;
/// The salt's length in bytes.
inline constexpr std::size_t kLockSaltBytes = 16;
/// Longest password, in UTF-16 code units; the shortest one that can be set is 8.
inline constexpr std::size_t kMaxLockPasswordUnits = 1024;
inline constexpr std::size_t kMinLockPasswordUnits = 8;
/// Failed attempts counted at the most.
inline constexpr std::uint32_t kMaxFailedAttempts = 20;

/// True for 8 to 1,024 UTF-16 code units.
bool is_valid_lock_password(std::string_view password);

/// The wait after the `failed_attempts`-th wrong password in a row:
/// 1,000 ms shifted left by failed_attempts − 1 (at most 5), at most 30,000 ms.
std::int64_t lock_backoff_ms(std::uint32_t failed_attempts);

/// "Try again in {} seconds." with `remaining_ms` in whole seconds rounded up.
std::string try_again_text(std::uint64_t remaining_ms);

/// scrypt (N 2^15, r 8, p 1, 64 bytes out) of `password` with `salt`; wipes
/// the password when done. Blocking.
std::expected<common::crypto::SecretBytes, std::string> derive_lock_hash_blocking(
    common::crypto::SecretBytes password, common::crypto::SecretBytes salt);

/// derive_lock_hash_blocking as one job on `pool`. A job that is lost (it
/// threw, or the wait was abandoned) gives "Password verification stopped".
common::async::Task<std::expected<common::crypto::SecretBytes, std::string>> derive_lock_hash(
    common::async::BlockingPool& pool, common::crypto::SecretBytes password, common::crypto::SecretBytes salt);

/// Checks `password` against `record` (the slot's record; the caller holds
/// the record lock). Refuses while the back-off runs, counting nothing. A
/// password over 1,024 UTF-16 units is checked as the empty one. A wrong
/// password counts a failed attempt, sets the next allowed time, saves the
/// record and gives "Incorrect password." (or the save's error); the record
/// in memory keeps the new counters either way. A right one changes nothing.
common::async::Task<std::expected<void, std::string>> verify_lock_password(PrivacyLock& lock, Record& record,
                                                                          std::string_view password);

}  // namespace brackmoor::services
