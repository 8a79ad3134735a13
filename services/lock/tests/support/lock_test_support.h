// Shared pieces of the app-lock tests: a data folder, a clock the test moves,
// a run time for the transitions, and one record whose password is known
// (derived once per test program: each derivation costs about 100 ms).
#pragma once

#include "common/async/tests/support/async_test_support.h"
#include "common/os/tests/temp_dir.h"
#include "services/lock/app_lock.h"
#include "services/lock/lock_password.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::services::testing {

inline const std::string kPassword = "correct horse battery";
/// The salt of the known record: the bytes 0 to 15.
inline const std::string kSaltHex = "000102030405060708090a0b0c0d0e0f";

/// The record for kPassword, as a first configuration would write it.
const Record& known_record();

/// A lock file in a fresh folder, read with a clock the test sets.
class LockTest : public common::async::testing::AsyncTest {
 protected:
  /// The folder's app-lock.json.
  std::filesystem::path file() const;

  /// Writes `record` as app-lock.json.
  void write_record(const Record& record) const;

  /// The record app-lock.json holds now; none without the file.
  std::optional<Record> file_record() const;

  /// Loads the lock from the folder, with the test's clock and blocking pool.
  std::expected<std::shared_ptr<PrivacyLock>, std::string> try_load();

  /// try_load, failing the test when the lock does not load.
  std::shared_ptr<PrivacyLock> load();

  /// A lock loaded from `record`.
  std::shared_ptr<PrivacyLock> load_with(const Record& record);

  /// The lock's folder.
  common::os::testing::TempDir dir;
  /// The clock the lock reads, in milliseconds since the epoch.
  std::atomic<std::int64_t> now{1'700'000'000'000};
};

}  // namespace brackmoor::services::testing
