// Shared pieces of the app-lock tests: a data folder, a clock the test moves,
// a run time for the transitions, and one record whose password is known
// (derived once per test program: each derivation costs about 100 ms).
#pragma once

#include "common/async/tests/async_test_support.h"
#include "common/os/tests/temp_dir.h"
#include "services/lock/app_lock.h"
#include "services/lock/lock_password.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::services::testing {

inline const std::string kPassword = "correct horse battery";
/// The salt of the known record: the bytes 0 to 15.
inline const std::string kSaltHex = "000102030405060708090a0b0c0d0e0f";

/// The record for kPassword, as a first configuration would write it.
inline const Record& known_record() {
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

class LockTest : public common::async::testing::AsyncTest {
 protected:
  std::filesystem::path file() const { return dir / "app-lock.json"; }

  void write_record(const Record& record) const { common::os::testing::write_plain(file(), record_to_json(record)); }

  /// The record app-lock.json holds now; none without the file.
  std::optional<Record> file_record() const {
    if (!std::filesystem::exists(file())) return std::nullopt;
    return record_from_json(common::os::testing::read_plain(file())).value();
  }

  std::expected<std::shared_ptr<PrivacyLock>, std::string> try_load() {
    return load_app_lock(dir.path(), [this] { return now.load(); }, runtime.blocking_pool());
  }

  std::shared_ptr<PrivacyLock> load() {
    auto lock = try_load();
    EXPECT_TRUE(lock.has_value()) << lock.error();
    return lock.value_or(nullptr);
  }

  /// A lock loaded from `record`.
  std::shared_ptr<PrivacyLock> load_with(const Record& record) {
    write_record(record);
    return load();
  }

  common::os::testing::TempDir dir;
  std::atomic<std::int64_t> now{1'700'000'000'000};
};

}  // namespace brackmoor::services::testing
