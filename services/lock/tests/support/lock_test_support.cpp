/*
 * Writes record files for the lock tests, loads locks from them with a clock the test sets, and
 * reads the file back for comparison.
 */
#include "services/lock/tests/support/lock_test_support.h"

#include <span>
#include <utility>
#include <vector>

namespace brackmoor::services::testing {

const Record& known_record() {
  // Derived on first use and then shared, since scrypt is slow by design. The salt bytes 0 to 15
  // must agree with kSaltHex.
  static const Record record = [] {
    std::vector<std::uint8_t> salt(16);
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
    auto hash = derive_lock_hash_blocking(
        common::crypto::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(kPassword.data()), kPassword.size())),
        common::crypto::SecretBytes(std::move(salt)));
    Record r;
    r.salt = kSaltHex;
    r.hash = common::crypto::to_hex(hash.value().bytes());
    return r;
  }();
  return record;
}

std::filesystem::path LockTest::file() const { return dir / "app-lock.json"; }

void LockTest::write_record(const Record& record) const {
  common::os::testing::write_plain(file(), record_to_json(record));
}

std::optional<Record> LockTest::file_record() const {
  if (!std::filesystem::exists(file())) return std::nullopt;
  // No file gives an empty result, while a file that cannot be parsed makes value() throw.
  return record_from_json(common::os::testing::read_plain(file())).value();
}

std::expected<std::shared_ptr<PrivacyLock>, std::string> LockTest::try_load() {
  // The clock refers to the fixture, so the lock must not read the time after the fixture is gone.
  return load_app_lock(dir.path(), [this] { return now.load(); }, runtime.blocking_pool());
}

std::shared_ptr<PrivacyLock> LockTest::load() {
  auto lock = try_load();
  // A failed load does not stop the test here; callers get null and must check it.
  EXPECT_TRUE(lock.has_value()) << lock.error();
  return lock.value_or(nullptr);
}

std::shared_ptr<PrivacyLock> LockTest::load_with(const Record& record) {
  write_record(record);
  return load();
}

}  // namespace brackmoor::services::testing
