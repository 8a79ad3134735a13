/*
 * Checks that a cancel reaches what hangs off a token: child tokens, callbacks, waiting coroutines
 * and operations run under it. Cancellation passes from parent to child and not back, and the
 * first cancel fixes the reason. The plain tests need no runtime and use threads and latches where
 * calls must overlap, while the fixture's tests run coroutines. A registration returned by
 * on_cancel keeps its callback in place only while it lives, so the tests hold it in a variable
 * for as long as the callback should count.
 */
#include "common/async/cancellation_token.h"

#include "common/async/notifier.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/tests/support/async_test_support.h"

#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::common::async {
namespace {

using testing::eventually;
using testing::finish;
using testing::start_here;

class CancellationTokenTest : public testing::AsyncTest {};

TEST(CancellationToken, TheFirstCancelWinsAndKeepsItsReason) {
  struct Case {
    const char* name;
    std::optional<std::string> first;
    std::optional<std::string> second;
  };
  const Case cases[] = {
      {"reason then reason", "shutdown", "user"},
      {"no reason then reason", std::nullopt, "user"},
      {"reason then no reason", "shutdown", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken token;
    EXPECT_FALSE(token.is_cancelled());
    EXPECT_EQ(token.reason(), std::nullopt);
    EXPECT_TRUE(token.cancel(c.first));
    EXPECT_FALSE(token.cancel(c.second));
    EXPECT_TRUE(token.is_cancelled());
    // In the second case the first cancel gives no reason, and the later "user" must not fill the
    // gap: having no reason is as final as having one.
    EXPECT_EQ(token.reason(), c.first);
  }
}

TEST(CancellationToken, CancellationFlowsDownToLiveDescendantsOnly) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto sibling = parent.child();

  EXPECT_TRUE(sibling.cancel("sibling only"));
  EXPECT_FALSE(parent.is_cancelled()) << "a child never cancels its parent";
  EXPECT_FALSE(child.is_cancelled());

  { auto dropped = parent.child(); }  // a dead child is simply skipped
  EXPECT_TRUE(parent.cancel("closing"));
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_EQ(child.reason(), "closing");
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_EQ(grandchild.reason(), "closing");
  EXPECT_EQ(sibling.reason(), "sibling only");

  auto late = parent.child();
  EXPECT_TRUE(late.is_cancelled()) << "a child of a cancelled parent is born cancelled";
  EXPECT_EQ(late.reason(), "closing");
  EXPECT_FALSE(late.cancel("again"));
}

TEST(CancellationToken, ManyShortLivedChildrenDoNotAccumulate) {
  CancellationToken parent;
  for (int i = 0; i < 10000; ++i) {
    auto child = parent.child();
  }
  // Made after the loop's last child has died, so the sweep done while making it can leave its own
  // entry as the only one.
  auto kept = parent.child();
  EXPECT_EQ(parent.child_entries(), 1u) << "making a child sweeps out the dead ones";
  parent.cancel();
  EXPECT_TRUE(kept.is_cancelled());
}

TEST(CancellationToken, AWeakTokenDoesNotKeepTheScopeAlive) {
  std::optional<CancellationToken> token = CancellationToken();
  auto weak = token->weak();
  auto locked = weak.lock();
  ASSERT_TRUE(locked.has_value());
  locked->cancel("through the weak one");
  EXPECT_EQ(token->reason(), "through the weak one");
  // A locked token is a full owner of the scope. Resetting `token` alone would leave the scope
  // alive through this one, and `weak` would not expire.
  locked.reset();
  token.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(weak.lock(), std::nullopt);
  EXPECT_TRUE(WeakCancellationToken().expired());
}

// A child made while its parent is being cancelled on another thread is
// either registered before the cancel takes the list or born cancelled; a
// linked child likewise for its second parent.
TEST(CancellationToken, ChildrenMadeDuringACancelAreNeverMissed) {
  for (int round = 0; round < 200; ++round) {
    CancellationToken first;
    CancellationToken second;
    // Holds the maker until this thread is ready too, so that the cancels start close to the
    // making of children. Where they fall among the 150 tokens of a round varies, hence the many
    // rounds.
    std::latch go(2);
    std::vector<CancellationToken> made;
    std::thread maker([&] {
      go.arrive_and_wait();
      for (int i = 0; i < 50; ++i) {
        made.push_back(first.child());
        // The first parent is a temporary that is never cancelled, so only `second` can cancel
        // this child and the grandchild made from it.
        made.push_back(CancellationToken().linked_child(second));
        made.push_back(made.back().child());
      }
    });
    go.arrive_and_wait();
    std::thread canceller([&] {
      first.cancel("first");
      second.cancel("second");
    });
    // `made` has no lock of its own; joining the maker is what makes it readable here.
    maker.join();
    canceller.join();
    for (std::size_t i = 0; i < made.size(); ++i) {
      ASSERT_TRUE(made[i].is_cancelled()) << "round " << round << ", scope " << i;
    }
  }
}

TEST(CancellationToken, OnCancelRunsOnceAndNotAfterUnregistering) {
  CancellationToken token;
  int kept_calls = 0;
  int dropped_calls = 0;
  auto kept = token.on_cancel([&] { ++kept_calls; });
  {
    auto dropped = token.on_cancel([&] { ++dropped_calls; });
  }
  auto reset_early = token.on_cancel([&] { ++dropped_calls; });
  reset_early.reset();

  token.cancel();
  // A repeated cancel must not run the callbacks again, which would bring kept_calls to 2.
  token.cancel();
  EXPECT_EQ(kept_calls, 1);
  EXPECT_EQ(dropped_calls, 0);

  int inline_calls = 0;
  auto late = token.on_cancel([&] { ++inline_calls; });
  EXPECT_EQ(inline_calls, 1) << "registering on a cancelled token runs at once";
}

TEST(CancellationToken, ACallbackMayUnregisterItselfOrALaterOne) {
  CancellationToken token;
  std::optional<CancelRegistration> self;
  std::optional<CancelRegistration> later;
  int later_calls = 0;
  // Registered first, this callback drops its own registration while it runs, so reset() must not
  // wait for a callback on its own thread or it would wait for ever. It also drops `later`, which
  // the same cancel has yet to reach.
  self = token.on_cancel([&] {
    self.reset();
    later.reset();
  });
  later = token.on_cancel([&] { ++later_calls; });
  token.cancel();
  EXPECT_EQ(later_calls, 0);
}

TEST(CancellationToken, UnregisteringWaitsForACallbackRunningElsewhere) {
  CancellationToken token;
  std::latch entered(1);
  std::latch proceed(1);
  std::atomic<bool> finished{false};
  auto registration = token.on_cancel([&] {
    entered.count_down();
    proceed.wait();
    finished = true;
  });

  std::thread canceller([&] { token.cancel(); });
  // From here on the callback is known to be running on the canceller's thread, held at `proceed`.
  entered.wait();
  std::atomic<bool> seen_finished{false};
  std::thread unregisterer([&] {
    registration.reset();
    seen_finished = finished.load();
  });
  // The callback is released whether or not reset() has begun. Either reset() finds it running and
  // waits, or it has already ended; both must leave `finished` true when reset() returns.
  proceed.count_down();
  unregisterer.join();
  canceller.join();
  EXPECT_TRUE(seen_finished.load()) << "reset() returned while the callback still ran";
}

TEST_F(CancellationTokenTest, WaitCompletesAfterCancelWhicheverComesFirst) {
  run([]() -> Task<void> {
    CancellationToken early;
    early.cancel();
    co_await early.wait();

    // Cancels from plain threads racing waits on other strands: none is missed.
    for (int i = 0; i < 200; ++i) {
      CancellationToken token;
      auto waiter = co_await start_here(token.wait());
      // The token is captured by value: the copy shares the same scope, so cancelling it wakes the
      // waiter on the original.
      std::thread canceller([token] { token.cancel(); });
      co_await finish(waiter);
      canceller.join();
    }
  }());
}

TEST_F(CancellationTokenTest, RunUntilCancelledReturnsTheResultOrAbandonsTheOperation) {
  run([]() -> Task<void> {
    CancellationToken token;
    auto quick = co_await run_until_cancelled(token, []() -> Task<int> { co_return 3; }());
    EXPECT_EQ(quick, 3);

    Notifier never;
    auto stuck = co_await start_here(run_until_cancelled(token, never.wait()));
    // Cancelling only once the wait sits in the notifier makes sure that a started operation is
    // abandoned, not one that never began.
    EXPECT_TRUE(co_await eventually([&] { return never.waiting() == 1; }));
    token.cancel("stop");
    EXPECT_FALSE(co_await finish(stuck));
    EXPECT_EQ(never.waiting(), 0u) << "the abandoned wait must leave the notifier";
  }());
}

}  // namespace
}  // namespace brackmoor::common::async
