/*
 * Checks how the lock's record becomes JSON and is read back, how a record file sets the starting
 * epoch and the reported state, and which files are refused with which text. The loading tables
 * write raw text to the fixture's file, load it and then read the file again, so a load that
 * rewrites it fails. The salt and hash used here only need the right length and digits, because no
 * password is checked.
 */
#include "services/lock/app_lock.h"

#include "common/json/json.h"
#include "services/lock/lock_transitions.h"
#include "services/lock/tests/support/lock_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brackmoor::services {
namespace {

namespace fs = std::filesystem;
using common::os::testing::read_plain;
using common::os::testing::write_plain;
using testing::LockTest;

const std::string kSalt(32, 'a');
const std::string kHash(128, 'b');

// `tail` goes straight after the hash, so it must be empty or begin with a comma. With the
// remaining members given in saving order, the result is byte for byte what a save writes.
std::string record_text(std::string_view tail) {
  return R"({"schema":1,"salt":")" + kSalt + R"(","hash":")" + kHash + "\"" + std::string(tail) + "}";
}

TEST(LockRecord, WritesCompactMembersInOrderAndReadsThemBack) {
  Record record;
  record.salt = kSalt;
  record.hash = kHash;
  record.require_on_startup = true;
  record.failed_attempts = 3;
  // A negative time shows that the member is signed and is neither clamped nor dropped on the way
  // out or back.
  record.next_allowed_at = -5;
  const std::string text = record_to_json(record);
  EXPECT_EQ(text, record_text(R"(,"requireOnStartup":true,"locked":false,"failedAttempts":3,"nextAllowedAt":-5)"));
  EXPECT_EQ(record_from_json(text).value(), record);
}

using LockLoad = LockTest;

TEST_F(LockLoad, StartsFromTheRecordFile) {
  struct Case {
    const char* name;
    std::string file;  // contents; empty: no file
    std::uint64_t epoch;
    LockState state;
  };
  // Bit 1 of the epoch stands for a configured password and bit 0 for the engaged lock, so 2 is
  // unlocked and 3 is locked. The back-off cases need the fixture's clock at 1700000000000:
  // 1700000002500 leaves 2,500 ms, and a time 1 ms in the past gives 0 rather than a negative
  // delay.
  const std::vector<Case> cases = {
      {"no file", "", 0, {false, false, false, 0}},
      {"configured", record_text(R"(,"requireOnStartup":false,"locked":false)"), 2, {true, false, false, 0}},
      {"saved locked", record_text(R"(,"requireOnStartup":false,"locked":true)"), 3, {true, true, false, 0}},
      {"locked at every start", record_text(R"(,"requireOnStartup":true,"locked":false)"), 3, {true, true, true, 0}},
      {"optional members left out", record_text(R"(,"requireOnStartup":false)"), 2, {true, false, false, 0}},
      {"upper-case digits and an extra member",
       R"({"extra":[1],"schema":1,"salt":")" + std::string(32, 'A') + R"(","hash":")" + std::string(128, 'F') +
           R"(","requireOnStartup":false})",
       2, {true, false, false, 0}},
      {"back-off running", record_text(R"(,"requireOnStartup":false,"nextAllowedAt":1700000002500)"), 2,
       {true, false, false, 2500}},
      {"back-off over", record_text(R"(,"requireOnStartup":false,"nextAllowedAt":1699999999999)"), 2,
       {true, false, false, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory; without this, a case with no file would load what an earlier
    // case left behind.
    fs::remove(file());
    if (!c.file.empty()) write_plain(file(), c.file);
    auto lock = load();
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->epoch(), c.epoch);
    EXPECT_EQ(run(lock_state(*lock)), c.state);
    // Starting locked does not rewrite the file.
    if (!c.file.empty()) {
      EXPECT_EQ(read_plain(file()), c.file);
    }
  }
}

TEST_F(LockLoad, RefusesDamagedFilesAndLeavesThemAsTheyAre) {
  const std::string unreadable(kAppLockUnreadableText);
  const std::string invalid(kAppLockInvalidText);
  std::string at_limit = record_text(R"(,"requireOnStartup":false)");
  // Trailing spaces are valid JSON, so the padding changes the size alone and the text still
  // parses at exactly the limit.
  at_limit.append(kAppLockFileLimit - at_limit.size(), ' ');
  struct Case {
    const char* name;
    std::string file;
    std::string error;  // empty: loads
  };
  // Broken JSON, a missing member or a wrong type gives the unreadable text; a well-formed record
  // with a bad value gives the invalid one. 4294967296 is 2^32, one more than 32 bits hold, and
  // the "129-digit hash" gets its extra digit from the 0 after kHash.
  const std::vector<Case> cases = {
      {"not JSON", "{\"schema\":1,", unreadable},
      {"not an object", "[]", unreadable},
      {"requireOnStartup missing", record_text(""), unreadable},
      {"wrong type", record_text(R"(,"requireOnStartup":"yes")"), unreadable},
      {"null for a member with a default", record_text(R"(,"requireOnStartup":false,"locked":null)"), unreadable},
      {"failedAttempts over 32 bits", record_text(R"(,"requireOnStartup":false,"failedAttempts":4294967296)"),
       unreadable},
      {"duplicate member", record_text(R"(,"requireOnStartup":false,"requireOnStartup":true)"), unreadable},
      {"schema 2", R"({"schema":2,"salt":")" + kSalt + R"(","hash":")" + kHash + R"(","requireOnStartup":false})",
       invalid},
      {"31-digit salt",
       R"({"schema":1,"salt":")" + kSalt.substr(1) + R"(","hash":")" + kHash + R"(","requireOnStartup":false})",
       invalid},
      {"salt not hexadecimal",
       R"({"schema":1,"salt":")" + std::string(32, 'g') + R"(","hash":")" + kHash + R"(","requireOnStartup":false})",
       invalid},
      {"129-digit hash",
       R"({"schema":1,"salt":")" + kSalt + R"(","hash":")" + kHash + R"(0","requireOnStartup":false})", invalid},
      {"exactly the size limit", at_limit, ""},
      {"one byte over the size limit", at_limit + " ", "Invalid private storage file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_plain(file(), c.file);
    auto lock = try_load();
    if (c.error.empty()) {
      EXPECT_TRUE(lock.has_value());
    } else {
      ASSERT_FALSE(lock.has_value());
      EXPECT_EQ(lock.error(), c.error);
    }
    // Also checked for the case that loads: the padding must still be there.
    EXPECT_EQ(read_plain(file()), c.file);
  }
}

TEST_F(LockLoad, RefusesARecordFileThatIsALink) {
  write_plain(dir / "elsewhere.json", record_text(R"(,"requireOnStartup":false)"));
  // The link leads to a record that would load by itself, so only the link can cause the refusal.
  fs::create_symlink(dir / "elsewhere.json", file());
  auto lock = try_load();
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), "Invalid private storage file.");
}

TEST_F(LockLoad, SavingWritesTheRecordAloneAndDeletingRemovesTheFile) {
  // Saving must drop "extra" and write the three members this text leaves out with their defaults.
  // "requireOnStartup" makes the lock start at epoch 3, the value still expected after both saves.
  write_plain(file(), R"({"extra":true,"schema":1,"salt":")" + kSalt + R"(","hash":")" + kHash +
                          R"(","requireOnStartup":true})");
  auto lock = load();
  ASSERT_TRUE(lock);
  {
    // The slot is the record inside the guard, so the guard has to live through both saves.
    // Passing a null record deletes the file.
    auto guard = run(lock->lock_record());
    ASSERT_TRUE(guard.slot());
    ASSERT_TRUE(save_app_lock(*lock, &*guard.slot()).has_value());
    EXPECT_EQ(read_plain(file()),
              record_text(R"(,"requireOnStartup":true,"locked":false,"failedAttempts":0,"nextAllowedAt":0)"));
    ASSERT_TRUE(save_app_lock(*lock, nullptr).has_value());
    EXPECT_FALSE(fs::exists(file()));
  }
  // Saving never touches the epoch.
  EXPECT_EQ(lock->epoch(), 3u);
}

TEST(LockStateJson, NamesItsMembersInOrder) {
  const LockState state{true, false, true, 2500};
  EXPECT_EQ(common::json::to_string(lock_state_json(state)),
            R"({"configured":true,"locked":false,"requireOnStartup":true,"remainingDelayMs":2500})");
}

TEST(SystemClock, GivesTheCurrentUnixTimeInMilliseconds) {
  // Read before the function under test, so its result cannot be smaller unless the clock is set
  // back. A value in seconds would fail the first check and one in microseconds the second.
  const auto expected = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const auto ms = system_clock_ms();
  EXPECT_GE(ms, expected);
  EXPECT_LT(ms - expected, 60'000);
}

}  // namespace
}  // namespace brackmoor::services
