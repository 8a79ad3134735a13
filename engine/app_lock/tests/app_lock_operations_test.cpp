/*
 * Checks the app lock operations on a PrivacyLock from the LockTest fixture, looking both at the
 * state or error they return and at what they ask of other services. Each test sets `lock` through
 * load() or load_with() before anything else, since the helpers dereference it. HookLog plays the
 * units and the host action chain and writes their calls into one list, so the order across both
 * can be compared. The tests move the fixture's `now` to pass time and use file_record() to see
 * what was saved.
 */
#include "engine/app_lock/app_lock_operations.h"

#include "common/json/json.h"
#include "services/lock/tests/support/lock_test_support.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::engine::app_lock_unit {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::CoreError;
using common::async::Task;
using services::testing::known_record;
using services::testing::kPassword;

// Records what the operations ask of the other services, in order: two
// units' hooks (the account-limits refresh and the pet windows) and
// the host action chain.
struct HookLog {
  std::vector<std::string> calls;

  // The lambdas capture `this`, so the HookLog must outlive the operations that run them. The
  // second unit sets no locking hook, which makes the lock operation meet an unset one.
  std::vector<core::LifecycleHooks> unit_hooks() {
    std::vector<core::LifecycleHooks> hooks(2);
    hooks[0].locking = [this] { calls.push_back("abort refresh"); };
    hooks[0].unlock = [this](bool) -> Task<void> {
      calls.push_back("ensure refresh");
      co_return;
    };
    // The flag is written into the log so that a wrong value passed by the unlock would show up as
    // "pets hidden".
    hooks[1].unlock = [this](bool unlocked) -> Task<void> {
      calls.push_back(unlocked ? "pets shown" : "pets hidden");
      co_return;
    };
    return hooks;
  }

  UnlockSteps hooks() {
    UnlockSteps steps;
    steps.hooks = unit_hooks();
    // Name and arguments form one entry, so an expected "core:unlock-services {}" also pins down
    // that the arguments are empty.
    steps.run_native_action = [this](std::string action, bj::object args) -> Task<void> {
      calls.push_back(action + " " + common::json::to_string(args));
      co_return;
    };
    return steps;
  }
};

// Turns success and failure into one string, so a table case can expect either with a single
// comparison.
std::string text(const common::Result<bj::object>& result) {
  if (!result) return "error: " + result.error().text();
  return common::json::to_string(*result);
}

class AppLockOperations : public services::testing::LockTest {
 protected:
  // Builds new steps for each call, all writing to the same log.
  common::Result<bj::object> unlock(const bj::value& password) { return run(unlock_app(*lock, log.hooks(), password)); }
  common::Result<bj::object> configure(std::string_view args) {
    return run(configure_app_lock(*lock, common::json::parse(args).value()));
  }

  std::shared_ptr<services::PrivacyLock> lock;
  HookLog log;
};

TEST_F(AppLockOperations, RefusalsAreServiceErrorsWithTheSystemsTexts) {
  lock = load();
  ASSERT_TRUE(lock);
  auto locked = run(lock_app_now(*lock, log.unit_hooks()));
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), CoreError::service("Set a lock password in Personalization first."));
  // The refresh is aborted before the refusal.
  EXPECT_EQ(log.calls, std::vector<std::string>{"abort refresh"});

  auto unlocked = unlock(bj::value(kPassword));
  ASSERT_FALSE(unlocked.has_value());
  EXPECT_EQ(unlocked.error(), CoreError::service("No app lock password is set."));

  auto configured = configure(R"({"password":"short"})");
  ASSERT_FALSE(configured.has_value());
  EXPECT_EQ(configured.error(), CoreError::service("Choose a lock password with 8\u20131024 characters."));
  // Still the single entry of the lock attempt: neither the refused unlock nor the refused
  // configure reached a hook.
  EXPECT_EQ(log.calls.size(), 1u);
}

TEST_F(AppLockOperations, UnlockingRestartsWhatLockingStopped) {
  services::Record stored = known_record();
  stored.locked = true;
  lock = load_with(stored);
  ASSERT_TRUE(lock);
  EXPECT_EQ(common::json::to_string(run(app_lock_state(*lock))),
            R"({"configured":true,"locked":true,"requireOnStartup":false,"remainingDelayMs":0})");

  EXPECT_EQ(text(unlock(bj::value(kPassword))),
            R"({"configured":true,"locked":false,"requireOnStartup":false,"remainingDelayMs":0})");
  // The units' hooks come in list order and the host action last.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"ensure refresh", "pets shown", "core:unlock-services {}"}));

  // Emptied so that the next comparison sees only what locking calls.
  log.calls.clear();
  EXPECT_EQ(text(run(lock_app_now(*lock, log.unit_hooks()))),
            R"({"configured":true,"locked":true,"requireOnStartup":false,"remainingDelayMs":0})");
  EXPECT_EQ(log.calls, std::vector<std::string>{"abort refresh"});

  // Hooks that are not wired do nothing.
  EXPECT_TRUE(run(unlock_app(*lock, UnlockSteps{}, bj::value(kPassword))).has_value());
  EXPECT_FALSE(services::is_app_locked(*lock));
}

TEST_F(AppLockOperations, APasswordThatIsNoTextIsTheEmptyPassword) {
  lock = load_with(known_record());
  ASSERT_TRUE(lock);
  // Neither value is text, yet both get the answer for a wrong password rather than one about
  // their type.
  for (const bj::value& password : {bj::value(12345678), bj::value(nullptr)}) {
    SCOPED_TRACE(common::json::to_string(password));
    auto result = unlock(password);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CoreError::service("Incorrect password."));
    now += 60'000;  // past the back-off
  }
  // Each of the two tries was counted and saved, like any wrong password.
  EXPECT_EQ(file_record()->failed_attempts, 2u);
  // A refused unlock starts nothing.
  EXPECT_TRUE(log.calls.empty());
  // The last step of `now` also passed the second back-off, so no delay remains; failed tries
  // alone do not lock an unlocked app.
  EXPECT_EQ(text(run(app_lock_state(*lock))),
            R"({"configured":true,"locked":false,"requireOnStartup":false,"remainingDelayMs":0})");
}

TEST_F(AppLockOperations, ConfigureReadsOnlyMembersOfTheirKind) {
  lock = load();
  ASSERT_TRUE(lock);
  const std::string choose = "error: Choose a lock password with 8\u20131024 characters.";
  struct Case {
    const char* args;
    std::string result;
  };
  // No password is stored yet, and each case comes down to a missing or empty one: an array has no
  // members, and a number is not read as text.
  const std::vector<Case> before_password = {
      {R"([])", choose},
      {R"({"password":12345678})", choose},
      {R"({"password":"","requireOnStartup":true})", choose},
      {R"({"requireOnStartup":true})", choose},
  };
  for (const auto& c : before_password) EXPECT_EQ(text(configure(c.args)), c.result) << c.args;

  // "yes" is not a boolean, so requireOnStartup stays false although the password is accepted.
  EXPECT_EQ(text(configure(R"({"password":"correct horse battery","requireOnStartup":"yes"})")),
            R"({"configured":true,"locked":false,"requireOnStartup":false,"remainingDelayMs":0})");
  // Kept as a copy, because the next call rewrites the file.
  const services::Record first = *file_record();

  // An empty new password only changes "requireOnStartup"; "remove" counts
  // only as the boolean true.
  EXPECT_EQ(text(configure(R"({"password":"","remove":"true","currentPassword":"correct horse battery",)"
                           R"("requireOnStartup":true})")),
            R"({"configured":true,"locked":false,"requireOnStartup":true,"remainingDelayMs":0})");
  // Comparing whole records proves that the flag is the only saved field that changed, so the
  // password stayed and "remove":"true" was not obeyed.
  services::Record expected = first;
  expected.require_on_startup = true;
  EXPECT_EQ(file_record(), expected);

  // Removal wins over a new password: "ignored!" has 8 characters, enough to be accepted, yet the
  // lock ends up unconfigured and its file is gone.
  EXPECT_EQ(text(configure(R"({"remove":true,"currentPassword":"correct horse battery","password":"ignored!"})")),
            R"({"configured":false,"locked":false,"requireOnStartup":false,"remainingDelayMs":0})");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AppLockOperations, ConfigureIsRefusedWhileLocked) {
  services::Record stored = known_record();
  // The record is not marked as locked; this flag is what makes the lock start out locked once it
  // is loaded.
  stored.require_on_startup = true;
  lock = load_with(stored);
  ASSERT_TRUE(lock);
  auto result = configure(R"({"remove":true,"currentPassword":"correct horse battery"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CoreError::service("Wrenhollow is locked. Unlock it to continue."));
  // The refused removal must leave the saved record in place.
  EXPECT_TRUE(fs::exists(file()));
}

}  // namespace
}  // namespace brackmoor::engine::app_lock_unit
