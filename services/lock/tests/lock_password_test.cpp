/*
 * Checks password hashing against a known scrypt result, the rules for delays, countdown texts and
 * password length, and the check of a password against a stored record. The checking tests load a
 * record, take the record lock and hand the guarded record to verify_lock_password, moving the
 * fixture's clock instead of waiting. They compare the record with the file as well, because a
 * counted failure has to reach both.
 */
#include "services/lock/lock_password.h"

#include "services/lock/tests/support/lock_test_support.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace brackmoor::services {
namespace {

using common::crypto::SecretBytes;
using testing::known_record;
using testing::kPassword;
using testing::LockTest;

// Passes exactly size() bytes, without the terminating zero, which would change the hash.
SecretBytes bytes_of(std::string_view text) {
  return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(LockPasswordHash, IsScryptWithTheFixedSettings) {
  std::vector<std::uint8_t> salt(16);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  auto hash = derive_lock_hash_blocking(bytes_of(kPassword), SecretBytes(std::move(salt)));
  ASSERT_TRUE(hash.has_value()) << hash.error();
  // scrypt(N = 2^15, r = 8, p = 1, 64 bytes) as another implementation computes it.
  EXPECT_EQ(common::crypto::to_hex(hash->bytes()),
            "c72e940880b3f15bff3fa26a3a49140f80ce9a1c4dd2d5d27bab10014071ba94"
            "0e69017c5b87f1c53e2d2f784748418b61923aa2cf494de3caf64e37f21c96d6");
}

TEST(LockPasswordRules, BackOffAndCountdownFollowTheSchedule) {
  // The delay doubles from one second. The sixth failure would give 32,000 ms and is capped at
  // 30,000, as are the later ones.
  const std::vector<std::pair<std::uint32_t, std::int64_t>> delays = {
      {1, 1'000}, {2, 2'000}, {3, 4'000}, {4, 8'000}, {5, 16'000}, {6, 30'000}, {7, 30'000}, {20, 30'000}};
  for (const auto& [attempts, delay] : delays) EXPECT_EQ(lock_backoff_ms(attempts), delay) << attempts;

  // Milliseconds are rounded up, so 1,001 gives 2 seconds. The largest value guards against adding
  // 999 before dividing, which would wrap around and give 0.
  const std::vector<std::pair<std::uint64_t, std::string>> countdowns = {
      {1, "Try again in 1 seconds."},
      {1'000, "Try again in 1 seconds."},
      {1'001, "Try again in 2 seconds."},
      {29'999, "Try again in 30 seconds."},
      {std::numeric_limits<std::uint64_t>::max(), "Try again in 18446744073709552 seconds."},
  };
  for (const auto& [remaining, text] : countdowns) EXPECT_EQ(try_again_text(remaining), text) << remaining;
}

TEST(LockPasswordRules, LengthCountsUtf16Units) {
  const std::string emoji = "\U0001F600";  // two UTF-16 units
  // Both limits are inclusive. Three emoji and one letter take 13 bytes but only 7 units, so
  // counting bytes would wrongly accept them; 1,023 letters and an emoji are 1,024 characters but
  // 1,025 units.
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(7, 'a'), false},    {std::string(8, 'a'), true},
      {std::string(1024, 'a'), true},  {std::string(1025, 'a'), false},
      {emoji + emoji + emoji + emoji, true},  // 8 units
      {emoji + emoji + emoji + "a", false},   // 7 units
      {std::string(1023, 'a') + emoji, false},
  };
  for (const auto& [password, valid] : cases) EXPECT_EQ(is_valid_lock_password(password), valid) << password.size();
}

using VerifyLockPassword = LockTest;

TEST_F(VerifyLockPassword, WrongPasswordsCountAndPushTheNextCheckBack) {
  auto lock = load_with(known_record());
  ASSERT_TRUE(lock);
  // verify_lock_password runs under a record lock its caller already holds. `record` refers into
  // this guard, which must therefore outlive it.
  auto guard = run(lock->lock_record());
  Record& record = *guard.slot();
  const std::int64_t start = now;

  auto wrong = run(verify_lock_password(*lock, record, "wrong password"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "Incorrect password.");
  EXPECT_EQ(record.failed_attempts, 1u);
  EXPECT_EQ(record.next_allowed_at, start + 1'000);
  EXPECT_EQ(file_record(), record);

  // While the back-off runs nothing is checked or counted, the right password included.
  now = start + 1;
  auto early = run(verify_lock_password(*lock, record, kPassword));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), "Try again in 1 seconds.");
  EXPECT_EQ(record.failed_attempts, 1u);

  // At exactly the allowed time the check runs.
  now = start + 1'000;
  auto second = run(verify_lock_password(*lock, record, "wrong password"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(record.failed_attempts, 2u);
  // The second delay of 2,000 ms counts from the second failure, at start + 1,000, and not from
  // the end of some earlier delay.
  EXPECT_EQ(record.next_allowed_at, start + 3'000);
  EXPECT_EQ(file_record(), record);
}

TEST_F(VerifyLockPassword, TheCountStopsAtTwentyAndTheRightPasswordChangesNothing) {
  Record stored = known_record();
  // The next failure must bring 25 down to the cap of 20 instead of counting on to 26.
  stored.failed_attempts = 25;  // more than ever counted, as a file may say
  auto lock = load_with(stored);
  ASSERT_TRUE(lock);
  auto guard = run(lock->lock_record());
  Record& record = *guard.slot();

  auto wrong = run(verify_lock_password(*lock, record, "wrong password"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(record.failed_attempts, 20u);
  EXPECT_EQ(record.next_allowed_at, now + 30'000);

  now += 30'000;
  // A successful check resets neither the count nor the time; that is left to the transition that
  // saves afterwards.
  const Record before = record;
  EXPECT_TRUE(run(verify_lock_password(*lock, record, kPassword)).has_value());
  EXPECT_EQ(record, before);
  EXPECT_EQ(file_record(), before);
}

TEST_F(VerifyLockPassword, AnOverlongPasswordIsAlwaysWrong) {
  // Locked with the longest password; the same text one unit longer must not
  // match through any shortening.
  const std::string longest(1024, 'a');
  // These 16 bytes of 7 must agree with the hexadecimal salt stored below, or even the longest
  // password itself would not match.
  auto hash = derive_lock_hash_blocking(bytes_of(longest), SecretBytes(std::vector<std::uint8_t>(16, 7)));
  ASSERT_TRUE(hash.has_value());
  Record stored = known_record();
  stored.salt = "07070707070707070707070707070707";
  stored.hash = common::crypto::to_hex(hash->bytes());
  auto lock = load_with(stored);
  ASSERT_TRUE(lock);
  auto guard = run(lock->lock_record());

  auto result = run(verify_lock_password(*lock, *guard.slot(), longest + "a"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Incorrect password.");
  // The overlong text counts as a failed attempt, like any wrong password, rather than being
  // turned away for its length.
  EXPECT_EQ(guard.slot()->failed_attempts, 1u);
}

TEST_F(VerifyLockPassword, UndecodableSaltOrHashIsRefusedWithoutCounting) {
  auto lock = load_with(known_record());
  ASSERT_TRUE(lock);
  auto guard = run(lock->lock_record());

  // The damaged records are separate copies passed directly, since loading would refuse such a
  // file. The salt has the right length but no hexadecimal digits; the hash has an odd number of
  // digits, which cannot form whole bytes.
  Record bad_salt = known_record();
  bad_salt.salt = std::string(32, 'x');
  auto salt_result = run(verify_lock_password(*lock, bad_salt, kPassword));
  ASSERT_FALSE(salt_result.has_value());
  EXPECT_EQ(salt_result.error(), "Invalid lock salt");

  Record bad_hash = known_record();
  bad_hash.hash = std::string(127, 'a');
  auto hash_result = run(verify_lock_password(*lock, bad_hash, kPassword));
  ASSERT_FALSE(hash_result.has_value());
  EXPECT_EQ(hash_result.error(), "Invalid lock hash");

  EXPECT_EQ(bad_salt.failed_attempts, 0u);
  EXPECT_EQ(bad_hash.failed_attempts, 0u);
  EXPECT_EQ(file_record(), known_record());
}

}  // namespace
}  // namespace brackmoor::services
