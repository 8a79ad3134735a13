/*
 * Turns the app lock's JSON record into the shared PrivacyLock and back. Loading reads the private
 * file, parses it, validates the result and derives the starting epoch; saving encodes a record,
 * writes or deletes the file and then tells the observer. Two kinds of state are kept apart: the
 * record, reached through the guard from lock_record, and the atomic epoch, which the lock checks
 * read without waiting. Saving touches neither of them, so the caller must bring the slot and the
 * epoch in line with the file.
 */
#include "services/lock/app_lock.h"

#include "common/json/json.h"
#include "common/json/record_reader.h"
#include "common/text/hex.h"
#include "services/storage/private_storage.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

namespace brackmoor::services {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace json = common::json;

namespace {

// Reader and writer share these names, so a rename here changes both at once and makes files
// written earlier unreadable or, for the optional members, silently reset to their defaults.
constexpr std::string_view kSchema = "schema";
constexpr std::string_view kSalt = "salt";
constexpr std::string_view kHash = "hash";
constexpr std::string_view kRequireOnStartup = "requireOnStartup";
constexpr std::string_view kLocked = "locked";
constexpr std::string_view kFailedAttempts = "failedAttempts";
constexpr std::string_view kNextAllowedAt = "nextAllowedAt";

// Two digits per byte: 32 for the 16-byte salt and 128 for the 64-byte hash. They must stay twice
// kLockSaltBytes and kLockHashBytes, or records written by lock_configure would fail validation at
// the next load.
constexpr std::size_t kSaltDigits = 32;
constexpr std::size_t kHashDigits = 128;

// Reads as 64 bits first, then checks the range, so a large number gives an error instead of being
// cut down by the cast: 4,294,967,295 passes, 4,294,967,296 does not.
json::RecordResult<std::uint32_t> read_u32(const bj::object& object, std::string_view key) {
  auto value = json::required_u64(object, key);
  if (!value) return std::unexpected(value.error());
  if (*value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(json::invalid_value(object.at(key), "u32"));
  }
  return static_cast<std::uint32_t>(*value);
}

// A member that may be left out but, when present, must have its type
// (null included: it is not a stand-in for a missing member here).
template <class T, class Reader>
json::RecordResult<T> read_defaulted(const bj::object& object, std::string_view key, T fallback,
                                     Reader reader) {
  if (!object.contains(key)) return fallback;
  return reader(object, key);
}

// The length is compared first, so text of the wrong size fails without its characters being
// looked at.
bool is_hex_digits(std::string_view text, std::size_t count) {
  return text.size() == count && std::ranges::all_of(text, [](char c) { return common::text::hex_value(c) >= 0; });
}

// The epoch's engagement count begins at zero on each load, so the result is 0, 2 or 3. A record
// saved as unlocked still starts locked when it asks for the lock on startup.
std::uint64_t start_epoch(const std::optional<Record>& record) {
  if (!record) return 0;
  return record->locked || record->require_on_startup ? kEpochConfigured | kEpochLocked : kEpochConfigured;
}

}  // namespace

// Collects all members before filling the record, so the first failure in reading order is
// returned and a half-filled record never is. It checks types and ranges only; the schema number
// and the digits are left to is_valid_record.
std::expected<Record, std::string> record_from_json(std::string_view text) {
  json::ParseOptions options;
  // With two "locked" members of different values, the outcome would depend on which one the
  // parser keeps; such text is refused instead.
  options.duplicates = json::DuplicateKeys::Reject;
  auto parsed = json::parse(text, options);
  if (!parsed) return std::unexpected(parsed.error().display());
  auto object = json::as_record(*parsed, "struct Record");
  if (!object) return std::unexpected(object.error().message);
  const bj::object& members = **object;

  Record record;
  auto schema = read_u32(members, kSchema);
  if (!schema) return std::unexpected(schema.error().message);
  auto salt = json::required_string(members, kSalt);
  if (!salt) return std::unexpected(salt.error().message);
  auto hash = json::required_string(members, kHash);
  if (!hash) return std::unexpected(hash.error().message);
  auto require_on_startup = json::required_bool(members, kRequireOnStartup);
  if (!require_on_startup) return std::unexpected(require_on_startup.error().message);
  // A record without these last three members reads as not locked, with no failed attempts and no
  // delay running.
  auto locked = read_defaulted(members, kLocked, false, json::required_bool);
  if (!locked) return std::unexpected(locked.error().message);
  auto failed_attempts = read_defaulted<std::uint32_t>(members, kFailedAttempts, 0, read_u32);
  if (!failed_attempts) return std::unexpected(failed_attempts.error().message);
  auto next_allowed_at = read_defaulted<std::int64_t>(members, kNextAllowedAt, 0, json::required_i64);
  if (!next_allowed_at) return std::unexpected(next_allowed_at.error().message);

  record.schema = *schema;
  record.salt = std::move(*salt);
  record.hash = std::move(*hash);
  record.require_on_startup = *require_on_startup;
  record.locked = *locked;
  record.failed_attempts = *failed_attempts;
  record.next_allowed_at = *next_allowed_at;
  return record;
}

// Boost.JSON objects keep insertion order, so the order of these calls is the order in the file.
std::string record_to_json(const Record& record) {
  bj::object object;
  object.emplace(kSchema, record.schema);
  object.emplace(kSalt, record.salt);
  object.emplace(kHash, record.hash);
  object.emplace(kRequireOnStartup, record.require_on_startup);
  object.emplace(kLocked, record.locked);
  object.emplace(kFailedAttempts, record.failed_attempts);
  object.emplace(kNextAllowedAt, record.next_allowed_at);
  return json::to_string(object);
}

// A record that passes can later be decoded by verify_lock_password into a 16-byte salt and a
// 64-byte hash.
bool is_valid_record(const Record& record) {
  return record.schema == 1 && is_hex_digits(record.salt, kSaltDigits) && is_hex_digits(record.hash, kHashDigits);
}

bj::object lock_state_json(const LockState& state) {
  bj::object object;
  object.emplace("configured", state.configured);
  object.emplace("locked", state.locked);
  object.emplace("requireOnStartup", state.require_on_startup);
  object.emplace("remainingDelayMs", state.remaining_delay_ms);
  return object;
}

std::int64_t system_clock_ms() {
  using namespace std::chrono;
  // The system clock counts 64-bit nanoseconds, so its milliseconds always fit.
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Takes record and epoch as given, without comparing them: the caller must pass an epoch that fits
// the record, as load_app_lock does through start_epoch.
PrivacyLock::PrivacyLock(fs::path file, TimeSource clock, common::async::BlockingPool& blocking_pool,
                         std::optional<Record> record, std::uint64_t epoch)
    : file_(std::move(file)),
      clock_(std::move(clock)),
      blocking_pool_(blocking_pool),
      record_(std::move(record)),
      epoch_(epoch) {}

// The semaphore has a single permit, and it moves into the guard, so the record stays exclusive
// for as long as the guard lives, across suspensions too. The guard points into this object and
// must not outlive it.
common::async::Task<RecordGuard> PrivacyLock::lock_record() {
  auto permit = co_await record_gate_.acquire();
  co_return RecordGuard(std::move(permit), record_);
}

std::expected<std::shared_ptr<PrivacyLock>, std::string> load_app_lock(const fs::path& data_dir, TimeSource clock,
                                                                       common::async::BlockingPool& blocking_pool) {
  fs::path file = data_dir / kAppLockFile;
  auto bytes = read_private_file(file, kAppLockFileLimit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  std::optional<Record> record;
  // Two layers: the outer result holds a read failure, while an empty inner optional means there
  // is no file, which is a normal start without a password.
  if (*bytes) {
    auto parsed = record_from_json(**bytes);
    // The parser's own description is dropped here; callers get a fixed text that asks them to
    // keep the file.
    if (!parsed) return std::unexpected(std::string(kAppLockUnreadableText));
    if (!is_valid_record(*parsed)) return std::unexpected(std::string(kAppLockInvalidText));
    record = std::move(*parsed);
  }
  const std::uint64_t epoch = start_epoch(record);
  return std::make_shared<PrivacyLock>(std::move(file), std::move(clock), blocking_pool, std::move(record), epoch);
}

std::expected<std::shared_ptr<PrivacyLock>, std::string> open_privacy_lock(const fs::path& data_dir,
                                                                           common::async::BlockingPool& blocking_pool) {
  return load_app_lock(data_dir, system_clock_ms, blocking_pool);
}

std::expected<void, std::string> save_app_lock(const PrivacyLock& lock, const Record* record) {
  std::optional<std::string> bytes;
  if (record != nullptr) {
    try {
      // Encoding comes before any file access, so a failure here leaves the stored record as it
      // was.
      bytes = record_to_json(*record);
    } catch (const std::exception&) {
      return std::unexpected(std::string(kAppLockEncodeText));
    }
  }
  // This is a view into `bytes`, which therefore has to live until the write is done. Left empty,
  // it asks for the deletion.
  std::optional<std::string_view> contents;
  if (bytes) contents = *bytes;
  if (auto written = write_private_file(lock.file(), contents); !written) return written;
  // Reached only after a successful write, and called while the caller still holds the record
  // lock, so an observer that waits for that lock would block the save it is watching.
  if (lock.save_observer_) lock.save_observer_(record);
  return {};
}

bool is_app_locked(const PrivacyLock& lock) noexcept { return (lock.epoch() & kEpochLocked) != 0; }

std::expected<void, std::string> ensure_unlocked(const PrivacyLock& lock) {
  if (is_app_locked(lock)) return std::unexpected(std::string(kAppLockedText));
  return {};
}

// The whole word is compared, not just the locked bit. With `started` at 2, an engagement gives 7
// and the following unlock 6: unlocked again, yet different from 2, so the operation is still
// refused.
std::expected<void, std::string> ensure_lock_epoch_unchanged(const PrivacyLock& lock, std::uint64_t started) {
  if (lock.epoch() != started) return std::unexpected(std::string(kLockedDuringOperationText));
  return {};
}

LockState lock_state_snapshot(const PrivacyLock& lock, const std::optional<Record>& record) {
  LockState state;
  // Taken from the epoch rather than the record, because lock_now engages the epoch before it gets
  // hold of the record; in between, the record may still say unlocked.
  state.locked = is_app_locked(lock);
  if (!record) return state;
  state.configured = true;
  state.require_on_startup = record->require_on_startup;
  // One reading serves both the comparison and the subtraction, so the clock cannot pass the limit
  // between them and wrap the difference. With next_allowed_at 5,000 and now 3,500 the delay is
  // 1,500 ms.
  const std::int64_t now = lock.now_ms();
  if (record->next_allowed_at > now) {
    // The difference of two signed 64-bit values always fits unsigned.
    state.remaining_delay_ms = static_cast<std::uint64_t>(record->next_allowed_at) - static_cast<std::uint64_t>(now);
  }
  return state;
}

}  // namespace brackmoor::services
