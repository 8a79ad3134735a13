/*
 * Runs locking, unlocking and configuring against a record file in the fixture's directory and
 * compares the returned state, the epoch and the saved record, which have to agree. Most tests run
 * one transition to its end before starting the next. The last two engage the lock in the middle
 * of another transition: one through the save observer, between the save and the compare-and-swap,
 * the other while the password derivation is held back on a single-thread pool. In both, the
 * engagement must win over the transition that began earlier.
 */
#include "services/lock/lock_transitions.h"

#include "common/async/blocking_pool.h"
#include "services/lock/tests/support/lock_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace brackmoor::services {
namespace {

namespace fs = std::filesystem;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;
using testing::known_record;
using testing::kPassword;
using testing::LockTest;

const std::string kLockedDuring(kLockedDuringOperationText);

// Without `current` this asks for a first password. "requireOnStartup" stays unset, so a password
// change made with it keeps the stored setting.
LockConfiguration with_password(std::string password, std::optional<std::string> current = std::nullopt) {
  LockConfiguration configuration;
  configuration.password = std::move(password);
  configuration.current_password = std::move(current);
  return configuration;
}

using LockTransitions = LockTest;

TEST_F(LockTransitions, WithoutAPasswordNothingLocksOrUnlocks) {
  auto lock = load();
  ASSERT_TRUE(lock);
  auto locked = run(lock_now(*lock));
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), "Set a lock password in Personalization first.");
  auto unlocked = run(lock_unlock(*lock, kPassword));
  ASSERT_FALSE(unlocked.has_value());
  EXPECT_EQ(unlocked.error(), "No app lock password is set.");
  // The refused engagement must not move the epoch: unlocking fails without a password, so a lock
  // engaged here could not be released.
  EXPECT_EQ(lock->epoch(), 0u);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LockTransitions, EachEngagementAdvancesTheCounter) {
  struct Step {
    const char* name;
    std::function<std::expected<LockState, std::string>()> run;
    std::uint64_t epoch;
  };
  Record stored = known_record();
  stored.require_on_startup = true;
  auto lock = load_with(stored);
  ASSERT_TRUE(lock);
  ASSERT_EQ(lock->epoch(), 3u);
  const auto lock_step = [&] { return run(lock_now(*lock)); };
  const auto unlock_step = [&] { return run(lock_unlock(*lock, kPassword)); };
  // Locking clears the low two bits and adds 7: 3 becomes 0 + 7 = 7, 7 becomes 4 + 7 = 11, and 10
  // becomes 8 + 7 = 15. Unlocking clears bit 0 only, so 11 becomes 10 and the counter above the
  // two bits is kept. Unlocking again changes nothing.
  const std::vector<Step> steps = {
      {"lock at start", lock_step, 7}, {"lock again", lock_step, 11},   {"unlock", unlock_step, 10},
      {"lock", lock_step, 15},         {"unlock", unlock_step, 14},     {"unlock while unlocked", unlock_step, 14},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto state = step.run();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(lock->epoch(), step.epoch);
    // The locked bit of the expected epoch decides what the returned state, the two query
    // functions and the file must all say.
    const bool locked = (step.epoch & kEpochLocked) != 0;
    EXPECT_EQ(state->locked, locked);
    EXPECT_EQ(is_app_locked(*lock), locked);
    EXPECT_EQ(ensure_unlocked(*lock).has_value(), !locked);
    EXPECT_EQ(file_record()->locked, locked);
    EXPECT_TRUE(state->require_on_startup);
  }
}

TEST_F(LockTransitions, AWrongPasswordKeepsTheLockAndARightOneClearsTheBackOff) {
  Record stored = known_record();
  stored.locked = true;
  auto lock = load_with(stored);
  ASSERT_TRUE(lock);

  auto wrong = run(lock_unlock(*lock, "not the password"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "Incorrect password.");
  EXPECT_TRUE(is_app_locked(*lock));
  EXPECT_EQ(run(lock_state(*lock)), (LockState{true, true, false, 1'000}));
  EXPECT_EQ(file_record()->failed_attempts, 1u);

  auto early = run(lock_unlock(*lock, kPassword));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), "Try again in 1 seconds.");

  // Moves the clock to exactly the allowed time, which is enough for the next check to run.
  now += 1'000;
  auto state = run(lock_unlock(*lock, kPassword));
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(*state, (LockState{true, false, false, 0}));
  // The known record is unlocked with both counters at 0, so equality shows that unlocking reset
  // the failure and its delay in the file too.
  Record expected = known_record();
  EXPECT_EQ(file_record(), expected);
}

TEST_F(LockTransitions, FirstPasswordMustHaveEightTo1024Units) {
  const std::string emoji = "\U0001F600";
  struct Case {
    const char* name;
    LockConfiguration configuration;
    bool accepted;
  };
  // "requireOnStartup" cannot be set on its own while no password exists; the request is refused
  // with the text for a bad password.
  LockConfiguration only_startup;
  only_startup.require_on_startup = true;
  std::vector<Case> cases;
  cases.push_back({"seven units", with_password(std::string(7, 'a')), false});
  cases.push_back({"no password", std::move(only_startup), false});
  cases.push_back({"1,025 units", with_password(std::string(1025, 'a')), false});
  // 1,024 emoji are 2,048 UTF-16 units. A limit that counted characters would let them through.
  cases.push_back({"1,024 characters outside the basic plane", with_password([&] {
                     std::string text;
                     for (int i = 0; i < 1024; ++i) text += emoji;
                     return text;
                   }()),
                   false});
  cases.push_back({"four emoji", with_password(emoji + emoji + emoji + emoji), true});
  cases.push_back({"1,024 units", with_password(std::string(1024, 'a')), true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted case leaves its record behind, and the next one has to start without a password.
    fs::remove(file());
    auto lock = load();
    ASSERT_TRUE(lock);
    auto result = run(lock_configure(*lock, std::move(c.configuration)));
    if (!c.accepted) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "Choose a lock password with 8\u20131024 characters.");
      EXPECT_EQ(lock->epoch(), 0u);
      EXPECT_FALSE(fs::exists(file()));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, (LockState{true, false, false, 0}));
    // Setting the first password sets bit 1 and leaves the counter alone, so the epoch goes from 0
    // to 2.
    EXPECT_EQ(lock->epoch(), 2u);
    auto saved = file_record();
    ASSERT_TRUE(saved);
    EXPECT_TRUE(is_valid_record(*saved));
    // New records use lower-case digits, although loading accepts upper-case ones as well.
    EXPECT_EQ(saved->salt.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(saved->hash.find_first_of("ABCDEF"), std::string::npos);
  }
}

// The steps build on one another: each starts from the record, password and clock the one before
// it left.
TEST_F(LockTransitions, ConfigureSetsChangesAndRemovesThePassword) {
  auto lock = load();
  ASSERT_TRUE(lock);
  ASSERT_TRUE(run(lock_configure(*lock, with_password(kPassword))).has_value());
  const Record first = *file_record();
  EXPECT_NE(first.salt, known_record().salt);  // a fresh random salt

  // A wrong current password counts like any other check.
  LockConfiguration startup_wrong;
  startup_wrong.current_password = "not the password";
  startup_wrong.require_on_startup = true;
  auto wrong = run(lock_configure(*lock, std::move(startup_wrong)));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "Incorrect password.");
  EXPECT_EQ(file_record()->failed_attempts, 1u);

  // Only "requireOnStartup": salt and hash stay, the back-off is cleared.
  now += 1'000;
  LockConfiguration startup;
  startup.current_password = kPassword;
  startup.require_on_startup = true;
  auto changed = run(lock_configure(*lock, std::move(startup)));
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_EQ(*changed, (LockState{true, false, true, 0}));
  // `first` was saved before the failed attempt, so equality also shows that the count and the
  // delay are back at 0.
  Record expected = first;
  expected.require_on_startup = true;
  EXPECT_EQ(file_record(), expected);

  // A new password keeps "requireOnStartup" and replaces salt and hash.
  auto renewed = run(lock_configure(*lock, with_password("another password", kPassword)));
  ASSERT_TRUE(renewed.has_value()) << renewed.error();
  EXPECT_TRUE(renewed->require_on_startup);
  EXPECT_NE(file_record()->hash, first.hash);
  // Changing the password or the setting does not advance the counter, so an operation that noted
  // the epoch before can still commit.
  EXPECT_EQ(lock->epoch(), 2u);

  // Remove needs the password in force, which is now the new one.
  LockConfiguration remove;
  remove.current_password = "another password";
  remove.remove = true;
  auto removed = run(lock_configure(*lock, std::move(remove)));
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, (LockState{false, false, false, 0}));
  // Removal clears the configured bit. The counter is still 0 because nothing has engaged the lock
  // in this test.
  EXPECT_EQ(lock->epoch(), 0u);
  EXPECT_FALSE(fs::exists(file()));
  auto after = run(lock_now(*lock));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "Set a lock password in Personalization first.");
}

TEST_F(LockTransitions, ConfigureIsRefusedWhileLocked) {
  Record stored = known_record();
  stored.locked = true;
  auto lock = load_with(stored);
  ASSERT_TRUE(lock);
  // The current password is the right one, so the refusal can come only from the lock. The
  // unchanged record below shows that no attempt was counted.
  auto result = run(lock_configure(*lock, with_password("another password", kPassword)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Wrenhollow is locked. Unlock it to continue.");
  EXPECT_EQ(file_record(), stored);
}

TEST_F(LockTransitions, LockingStaysInForceWhenTheRecordCannotBeSaved) {
  auto lock = load_with(known_record());
  ASSERT_TRUE(lock);
  fs::remove(file());
  // A directory in place of the record file makes the save fail. It is put there after loading, so
  // the lock itself starts normally.
  fs::create_directory(file());
  auto result = run(lock_now(*lock));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Invalid private storage file.");
  // The epoch is engaged before the save and is not taken back when that fails.
  EXPECT_TRUE(is_app_locked(*lock));
  EXPECT_TRUE(run(lock_state(*lock)).locked);
}

TEST_F(LockTransitions, AnOperationThatSpansAnEngagementCannotCommit) {
  auto lock = load_with(known_record());
  ASSERT_TRUE(lock);
  const std::uint64_t started = lock->epoch();
  ASSERT_TRUE(run(lock_now(*lock)).has_value());
  ASSERT_TRUE(run(lock_unlock(*lock, kPassword)).has_value());
  // Locking takes the epoch from 2 to 7 and unlocking to 6. The lock is open before and after, so
  // the locked bit alone would not reveal the engagement; the counter does.
  EXPECT_NE(lock->epoch(), started);
  auto check = ensure_lock_epoch_unchanged(*lock, started);
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error(), kLockedDuring);
  EXPECT_TRUE(ensure_lock_epoch_unchanged(*lock, lock->epoch()).has_value());
}

// The lock is engaged right after a transition saved its new record, before
// its compare-and-swap: the file must say locked again.
TEST_F(LockTransitions, AnEngagementAfterTheSaveRestoresTheLockedRecord) {
  struct Case {
    const char* name;
    // Builds the configuration anew for its one use; an empty function selects lock_unlock in the
    // loop.
    std::function<LockConfiguration()> configure;  // none: unlock
  };
  const std::vector<Case> cases = {
      {"unlock", nullptr},
      {"change requireOnStartup",
       [] {
         LockConfiguration c;
         c.current_password = kPassword;
         c.require_on_startup = true;
         return c;
       }},
      {"change password", [] { return with_password("another password", kPassword); }},
      {"remove",
       [] {
         LockConfiguration c;
         c.current_password = kPassword;
         c.remove = true;
         return c;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = load_with(known_record());
    ASSERT_TRUE(lock);
    std::atomic<bool> engaged{false};
    lock->set_save_observer([&](const Record*) {
      // Engages on the first save only. Engaging again when the previous record is put back would
      // take the epoch from 7 to 11 and fail the check below.
      if (!engaged.exchange(true)) {
        ASSERT_TRUE(engage_lock_epoch(*lock).has_value());
      }
    });
    auto result = c.configure ? run(lock_configure(*lock, c.configure())) : run(lock_unlock(*lock, kPassword));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kLockedDuring);
    // The engagement took the epoch from 2 to 7, so the transition's compare-and-swap from 2 fails
    // and must leave 7 in place.
    EXPECT_EQ(lock->epoch(), 7u);
    // The old salt and hash must be back, even after "change password" had saved new ones and
    // "remove" had deleted the file. Otherwise the engaged lock would no longer match the password
    // it was set with.
    Record expected = known_record();
    expected.locked = true;
    EXPECT_EQ(file_record(), expected);
    // The observer refers to `engaged`, which is destroyed before `lock`.
    lock->set_save_observer(nullptr);
    EXPECT_EQ(run(lock_state(*lock)), (LockState{true, true, false, 0}));
  }
}

// "lock-now" lands while "lock-unlock" waits for its password derivation.
TEST_F(LockTransitions, LockingDuringAnUnlockWinsBeforeAnythingIsWritten) {
  // The lock's only blocking thread waits for the gate, so the unlock's
  // derivation waits too until the test opens it.
  common::async::BlockingPool gated_pool(1);
  // Opening twice must be harmless, because setting a promise a second time throws. The destructor
  // opens the gate so that a failed assertion does not leave the pool's thread waiting, and as the
  // gate is declared after the pool, this happens before the pool is destroyed.
  struct Gate {
    std::promise<void> promise;
    bool opened = false;
    void open() {
      if (!opened) promise.set_value();
      opened = true;
    }
    ~Gate() { open(); }
  } gate;
  gated_pool.post([waiting = gate.promise.get_future()]() mutable { waiting.wait(); });

  Record stored = known_record();
  stored.locked = true;
  write_record(stored);
  std::atomic<bool> checking{false};
  auto loaded = load_app_lock(
      dir.path(),
      [&] {
        checking = true;  // the password check reads the clock first
        return now.load();
      },
      gated_pool);
  ASSERT_TRUE(loaded.has_value());
  PrivacyLock& lock = **loaded;
  std::vector<bool> saves;  // "locked" of each record saved
  lock.set_save_observer([&](const Record* record) { saves.push_back(record != nullptr && record->locked); });

  run([&]() -> common::async::Task<void> {
    auto unlocking = co_await start_here(lock_unlock(lock, kPassword));
    // Waits until the unlock has reached its password check and so holds the record lock. Locking
    // any earlier could let the unlock start from the new epoch and succeed.
    CO_ASSERT_TRUE(co_await eventually([&] { return checking.load(); }));
    const std::uint64_t before = lock.epoch();
    auto locking = co_await start_here(lock_now(lock));
    // Engaging does not wait for the record lock the unlock holds.
    CO_ASSERT_TRUE(co_await eventually([&] { return lock.epoch() != before; }));
    // The lock was already engaged at 3 and goes to 7. Without this advance the unlock would find
    // its epoch unchanged and open the lock despite the newer request.
    EXPECT_EQ(lock.epoch(), before + 4);
    // The derivation may finish only now, after the epoch has moved, which fixes the order the
    // test is about.
    gate.open();

    // The unlock is finished first because it holds the record lock that lock_now needs for its
    // save.
    auto unlocked = co_await finish(unlocking);
    CO_ASSERT_TRUE(!unlocked.has_value());
    EXPECT_EQ(unlocked.error(), kLockedDuring);
    auto locked = co_await finish(locking);
    CO_ASSERT_TRUE(locked.has_value());
    EXPECT_TRUE(locked->locked);
  }());

  EXPECT_TRUE(is_app_locked(lock));
  EXPECT_EQ(file_record(), stored);
  // Only the lock wrote the record: the unlock stopped before its save.
  EXPECT_EQ(saves, std::vector<bool>{true});
  // Does nothing if the coroutine opened the gate. If an assertion ended it early, the wait below
  // would otherwise not return.
  gate.open();
  // The pool's one thread takes jobs in order: once this one runs, the
  // unlock's derivation has ended too.
  std::promise<void> drained;
  gated_pool.post([&drained] { drained.set_value(); });
  drained.get_future().wait();
}

}  // namespace
}  // namespace brackmoor::services
