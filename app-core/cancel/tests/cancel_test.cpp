/*
 * Pins down how cancellation scopes behave: which reason wins, how a cancel travels down to
 * children and never up or sideways, when dead children leave a parent's list, and what the guard
 * and the race do on top of that. The plain tests call the handle functions directly and need no
 * executor. Those on the fixture run a coroutine, start a second task beside it with start_here,
 * cancel a scope, and then collect the task's answer with finish.
 */
#include "app-core/cancel/cancel.h"

#include "common/async/notifier.h"
#include "common/async/tests/support/async_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

using common::CoreError;
using common::CoreErrorKind;
using common::Result;
using common::Status;
using common::async::Notifier;
using common::async::Task;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::is_ready;
using common::async::testing::start_here;

// Gives the coroutine tests the run() of AsyncTest; the plain tests use the suite name CancelScope
// and no fixture.
class CancelScopeTest : public common::async::testing::AsyncTest {};

TEST(CancelScope, TheFirstReasonWinsAndReachesTheChildren) {
  auto scope = new_cancel_scope();
  auto child = child_cancel_handle(scope);
  EXPECT_FALSE(is_cancelled(scope));
  EXPECT_EQ(cancel_reason(scope), std::nullopt);
  EXPECT_TRUE(ensure_not_cancelled(scope).has_value());

  cancel_with_reason(scope, kStoppedByYouReason);
  // Ignored, because the scope already holds a reason.
  cancel_with_reason(scope, kClosingReason);
  // The child took the parent's reason during the first cancel, so a cancel of its own comes too
  // late as well.
  cancel_with_reason(child, "too late");
  EXPECT_EQ(cancel_reason(scope), "Stopped by you.");
  EXPECT_EQ(cancel_reason(child), "Stopped by you.");
  EXPECT_EQ(ensure_not_cancelled(child), Status(std::unexpected(CoreError::cancelled("Stopped by you."))));
}

TEST(CancelScope, EnsureNotCancelledCarriesTheReasonOrTheFallback) {
  struct Case {
    const char* name;
    std::optional<std::string> reason;
    std::string expected_text;
  };
  // An empty reason and no reason are different states: the first displays as empty text, and only
  // the second falls back to "Cancelled."
  const Case cases[] = {
      {"a reason", "Subagent cancelled.", "Subagent cancelled."},
      {"an empty reason still cancels", "", ""},
      {"no reason at all", std::nullopt, "Cancelled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scope = new_cancel_scope();
    // Calls the token directly, since cancel_with_reason takes a string and cannot pass "no
    // reason".
    scope.cancel(c.reason);
    EXPECT_TRUE(is_cancelled(scope));
    EXPECT_EQ(cancel_reason(scope), c.reason);
    auto checked = ensure_not_cancelled(scope);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), CoreErrorKind::Cancelled);
    EXPECT_EQ(checked.error().display(), c.expected_text);
  }
}

TEST(CancelScope, AChildOfACancelledScopeIsBornCancelledAndNotListed) {
  auto parent = new_cancel_scope();
  // Held to the end of the test, so the count of 0 below comes from the cancel and not from a
  // child that died.
  auto kept = child_cancel_handle(parent);
  cancel_with_reason(parent, kLockedReason);
  EXPECT_EQ(parent.child_entries(), 0u) << "the cancel takes the whole list";

  auto late = child_cancel_handle(parent);
  EXPECT_EQ(cancel_reason(late), "Stopped because Wrenhollow was locked.");
  EXPECT_EQ(parent.child_entries(), 0u);
  // The reason passes on through a scope that was itself born cancelled, without any further
  // cancel call.
  auto grandchild = child_cancel_handle(late);
  EXPECT_EQ(cancel_reason(grandchild), "Stopped because Wrenhollow was locked.");
}

TEST(CancelScope, CancellingNeverReachesTheParentOrSiblings) {
  auto parent = new_cancel_scope();
  auto first = child_cancel_handle(parent);
  auto second = child_cancel_handle(parent);
  // One level below the sibling, to show that the cancel does not get there by way of the parent
  // either.
  auto nephew = child_cancel_handle(second);
  cancel_with_reason(first, "first only");
  EXPECT_FALSE(is_cancelled(parent));
  EXPECT_FALSE(is_cancelled(second));
  EXPECT_FALSE(is_cancelled(nephew));
}

// The scopes are made in the order a, a1, b, a2, b1, with the two branches interleaved. Plain
// creation order would thus put b before a2, and a breadth-first walk would give a, b, a1, a2, b1.
// Only a depth-first walk yields the expected a, a1, a2, b, b1.
TEST(CancelScope, ChildrenAreCancelledInRegistrationOrderDepthFirst) {
  auto root = new_cancel_scope();
  auto a = child_cancel_handle(root);
  auto a1 = child_cancel_handle(a);
  auto b = child_cancel_handle(root);
  auto a2 = child_cancel_handle(a);
  auto b1 = child_cancel_handle(b);
  std::vector<std::string> order;
  std::vector<common::async::CancelRegistration> registrations;
  for (const auto& [name, scope] : {std::pair{"a", a}, {"a1", a1}, {"b", b}, {"a2", a2}, {"b1", b1}}) {
    registrations.push_back(scope.on_cancel([&order, name = std::string(name)] { order.push_back(name); }));
  }
  cancel_with_reason(root, kClosingReason);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a1", "a2", "b", "b1"}));
}

// Follows the length of the parent's list, which counts dead entries until a sweep removes them.
// Making kept_between sweeps the first dead child, so the list then holds two living entries, and
// the next short-lived child makes three.
TEST(CancelScope, DeadChildrenAreSweptWhenAChildIsMadeAndSkippedByACancel) {
  auto parent = new_cancel_scope();
  auto kept_before = child_cancel_handle(parent);
  { auto gone = child_cancel_handle(parent); }
  auto kept_between = child_cancel_handle(parent);
  { auto gone = child_cancel_handle(parent); }
  EXPECT_EQ(parent.child_entries(), 3u) << "the last dead entry waits for the next child";
  auto kept_after = child_cancel_handle(parent);
  // The sweep drops one dead entry, leaving two, and the new child brings the list back to three.
  EXPECT_EQ(parent.child_entries(), 3u);

  // Linking a scope to a second parent does not sweep that parent's list.
  { auto gone = child_cancel_handle(parent); }
  auto other = new_cancel_scope();
  auto linked = linked_cancel_handle(other, parent);
  // Three living children, one dead entry that was not swept, and the linked scope: five.
  EXPECT_EQ(parent.child_entries(), 5u);

  // The dead entry is still in the list at this point; the cancel has to step over it and reach
  // the four living scopes.
  cancel_with_reason(parent, "done");
  for (const auto* scope : {&kept_before, &kept_between, &kept_after, &linked}) {
    EXPECT_EQ(cancel_reason(*scope), "done");
  }
}

TEST(CancelScope, DroppingTheLastHandleOfAParentLeavesItsChildrenLive) {
  std::optional<CancelHandle> parent = new_cancel_scope();
  auto child = child_cancel_handle(*parent);
  auto grandchild = child_cancel_handle(child);
  WeakCancelHandle weak_parent = parent->weak();
  parent.reset();
  // Neither the child nor the grandchild keeps the parent alive; if one did, the weak handle would
  // not have expired.
  EXPECT_TRUE(weak_parent.expired());
  EXPECT_FALSE(is_cancelled(child));
  // The link from child to grandchild does not depend on the scope above them, so this cancel
  // still travels down.
  cancel_with_reason(child, "still reachable");
  EXPECT_EQ(cancel_reason(grandchild), "still reachable");
}

// Covers cancels on either side of the moment of linking. After linking, time decides: the parent
// cancelled first gives the reason. When both are cancelled beforehand, argument order decides: in
// the last case second was cancelled earlier, yet the linked scope reads "first".
TEST(CancelScope, ALinkedScopeIsCancelledByEitherParentWithTheFirstReason) {
  enum class Step { CancelFirst, CancelSecond };
  struct Case {
    const char* name;
    std::vector<Step> before_link;
    std::vector<Step> after_link;
    const char* expected;
  };
  const Case cases[] = {
      {"first cancelled later", {}, {Step::CancelFirst, Step::CancelSecond}, "first"},
      {"second cancelled later", {}, {Step::CancelSecond, Step::CancelFirst}, "second"},
      {"second already cancelled", {Step::CancelSecond}, {Step::CancelFirst}, "second"},
      {"first already cancelled", {Step::CancelFirst}, {Step::CancelSecond}, "first"},
      {"both already cancelled", {Step::CancelSecond, Step::CancelFirst}, {}, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = new_cancel_scope();
    auto second = new_cancel_scope();
    auto apply = [&](Step step) {
      if (step == Step::CancelFirst) cancel_with_reason(first, "first");
      if (step == Step::CancelSecond) cancel_with_reason(second, "second");
    };
    for (Step step : c.before_link) apply(step);
    auto linked = linked_cancel_handle(first, second);
    // A child of the linked scope, to show that the reason goes on down whichever parent it came
    // from.
    auto below = child_cancel_handle(linked);
    // With either parent already cancelled, the linked scope is born cancelled; otherwise it
    // starts live.
    EXPECT_EQ(is_cancelled(linked), !c.before_link.empty());
    for (Step step : c.after_link) apply(step);
    EXPECT_EQ(cancel_reason(linked), c.expected);
    EXPECT_EQ(cancel_reason(below), c.expected);
  }

  // Cancelling the linked scope itself reaches neither parent.
  auto first = new_cancel_scope();
  auto second = new_cancel_scope();
  cancel_with_reason(linked_cancel_handle(first, second), "own");
  EXPECT_FALSE(is_cancelled(first));
  EXPECT_FALSE(is_cancelled(second));
}

TEST(CancelScope, ACancelOnDropGuardCancelsWhenDropped) {
  auto scope = new_cancel_scope();
  auto work = child_cancel_handle(scope);
  {
    CancelOnDrop guard(scope, kOcrRequestEndedReason);
    EXPECT_FALSE(is_cancelled(guard.scope()));
  }
  EXPECT_EQ(cancel_reason(scope), "OCR request ended.");
  EXPECT_EQ(cancel_reason(work), "OCR request ended.") << "work under the guard stops with it";

  auto earlier = new_cancel_scope();
  cancel_with_reason(earlier, kStoppedByYouReason);
  { CancelOnDrop guard(earlier, kProjectOperationAbandonedReason); }
  EXPECT_EQ(cancel_reason(earlier), "Stopped by you.") << "a guard never replaces a reason";

  auto moved = new_cancel_scope();
  std::optional<CancelOnDrop> holder;
  {
    CancelOnDrop guard(moved, kProjectOperationAbandonedReason);
    // The holder now carries the armed guard. The local one is destroyed at the end of this block
    // and must leave the scope alone.
    holder.emplace(std::move(guard));
  }
  EXPECT_FALSE(is_cancelled(moved)) << "the moved-from guard cancels nothing";
  // Destroys the guard that took over, and only this cancels the scope.
  holder.reset();
  EXPECT_EQ(cancel_reason(moved), "Project operation abandoned.");
}

TEST(CancelScope, TheCheckFunctionTurnsTrueOnceCancelled) {
  auto parent = new_cancel_scope();
  // The child handle is a temporary, so from here on the check alone keeps that scope alive. Had
  // the check not kept it, the parent's cancel would find no living child and the check would stay
  // false.
  auto check = cancel_check(child_cancel_handle(parent));
  EXPECT_FALSE(check());
  cancel_with_reason(parent, "stop");
  EXPECT_TRUE(check());
}

TEST_F(CancelScopeTest, WaitCancelledEndsAtOnceOrOnTheFirstCancelFromAbove) {
  run([]() -> Task<void> {
    auto done = new_cancel_scope();
    // An empty reason counts as a cancel, so the wait below returns at once instead of hanging.
    cancel_with_reason(done, "");
    co_await wait_cancelled(done);

    auto parent = new_cancel_scope();
    auto child = child_cancel_handle(parent);
    auto waiting = co_await start_here(wait_cancelled(child));
    auto other = child_cancel_handle(parent);
    cancel_with_reason(other, "a sibling");
    auto executor = co_await boost::asio::this_coro::executor;
    // Gives the waiting task ten turns on the executor. Without them it might look unfinished
    // merely because it had no chance to run.
    for (int i = 0; i < 10; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    EXPECT_FALSE(is_ready(waiting)) << "only this scope's cancel ends the wait";
    cancel_with_reason(parent, "from above");
    co_await finish(waiting);
  }());
}

// Work that parks on a notifier and records whether its frame was unwound.
Task<int> parked_work(Notifier notifier, std::shared_ptr<bool> unwound) {
  // The destructor runs both when the work finishes and when its frame is destroyed while
  // suspended. The flag is shared, so the test can read it after the frame is gone.
  struct Mark {
    std::shared_ptr<bool> flag;
    ~Mark() { *flag = true; }
  } mark{std::move(unwound)};
  co_await notifier.wait();
  // Not reached in this file: the test cancels the scope and never notifies.
  co_return 7;
}

TEST_F(CancelScopeTest, RunUntilCancelledAnswersTheWorkOrAbandonsItOnCancel) {
  run([]() -> Task<void> {
    auto scope = new_cancel_scope();
    auto plain = co_await run_until_cancelled(scope, []() -> Task<int> { co_return 3; }());
    // A plain int comes back wrapped in a Result, while a Result or Status below comes back as it
    // was.
    EXPECT_EQ(plain, Result<int>(3));
    auto failing = co_await run_until_cancelled(
        scope, []() -> Task<Result<int>> { co_return std::unexpected(CoreError::service("no")); }());
    EXPECT_EQ(failing, Result<int>(std::unexpected(CoreError::service("no"))))
        << "the work's own error passes through unwrapped";
    auto nothing = co_await run_until_cancelled(scope, []() -> Task<void> { co_return; }());
    EXPECT_TRUE(nothing.has_value());
    auto status = co_await run_until_cancelled(
        scope, []() -> Task<Status> { co_return std::unexpected(CoreError::invalid("bad")); }());
    EXPECT_EQ(status, Status(std::unexpected(CoreError::invalid("bad"))));

    Notifier notifier;
    auto unwound = std::make_shared<bool>(false);
    auto raced = co_await start_here(run_until_cancelled(scope, parked_work(notifier, unwound)));
    // The work has to be parked before the cancel. If it had not started yet, Mark would not exist
    // and the flag would prove nothing.
    CO_ASSERT_TRUE(co_await eventually([&] { return notifier.waiting() == 1; }));
    cancel_with_reason(scope, kStoppedByYouReason);
    EXPECT_EQ(co_await finish(raced), Result<int>(std::unexpected(CoreError::cancelled("Stopped by you."))));
    EXPECT_TRUE(*unwound) << "the abandoned work is unwound before the race answers";
    // The abandoned wait also took itself off the notifier, so the count of 1 awaited further down
    // can only mean the next task.
    EXPECT_EQ(notifier.waiting(), 0u);

    // Cancelled through a parent, and without a reason.
    auto parent = new_cancel_scope();
    auto child = child_cancel_handle(parent);
    auto silent = co_await start_here(run_until_cancelled(child, notifier.wait()));
    CO_ASSERT_TRUE(co_await eventually([&] { return notifier.waiting() == 1; }));
    // Cancels without a reason, so the child's race answers with the fallback text. The work
    // returns nothing, which makes the answer a Status.
    parent.cancel();
    EXPECT_EQ(co_await finish(silent), Status(std::unexpected(CoreError::cancelled("Cancelled."))));
  }());
}

}  // namespace
}  // namespace brackmoor::core
