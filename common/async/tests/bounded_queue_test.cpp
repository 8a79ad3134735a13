/*
 * Drives the two ends of a bounded queue through filling, blocking, closing, dropping and racing,
 * and checks where each item ends up. Coroutine tests run inside the fixture's run(). Where a test
 * needs a blocked push, it starts one with start_here and polls with eventually until the queue
 * counts it as waiting, so the steps that follow do not depend on timing. An end is dropped early
 * by moving it into a local of an inner block. Counted ties its values to a shared live count,
 * which tells a destroyed item from one still held somewhere.
 */
#include "common/async/bounded_queue.h"

#include "common/async/notifier.h"
#include "common/async/task_set.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/async/timeouts.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace brackmoor::common::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::finish;
using testing::is_ready;
using testing::start_here;

class BoundedQueueTest : public testing::AsyncTest {};

// An item that counts the values alive (moved-from shells do not count), to
// see exactly when items die.
class Counted {
 public:
  // The count rises only here. A move hands the claim on it to the new object, so a value counts
  // once however often it is moved on its way through the queue.
  Counted(int id, std::shared_ptr<std::atomic<int>> live) : id_(id), live_(std::move(live)) { ++*live_; }
  // Moving a shared_ptr leaves the source null, and the destructor takes null to mean an empty
  // shell. With the count at 1, a move followed by the death of the source leaves it at 1.
  Counted(Counted&& other) noexcept : id_(other.id_), live_(std::move(other.live_)) {}
  // A defaulted assignment would let go of the target's live_ without taking its old value off the
  // count, so assigning over an item is ruled out.
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (live_) --*live_;
  }

  int id() const { return id_; }

 private:
  int id_;
  std::shared_ptr<std::atomic<int>> live_;
};

TEST_F(BoundedQueueTest, TryPushFillsInOrderThenReportsFullAndLeavesTheValueAlone) {
  auto [sender, receiver] = make_bounded_queue<std::unique_ptr<int>>(2);
  EXPECT_EQ(sender.free_slots(), 2u);
  auto first = std::make_unique<int>(1);
  auto second = std::make_unique<int>(2);
  auto third = std::make_unique<int>(3);
  EXPECT_EQ(sender.try_push(std::move(first)), TryPushResult::Ok);
  EXPECT_EQ(sender.free_slots(), 1u);
  EXPECT_EQ(sender.try_push(std::move(second)), TryPushResult::Ok);
  EXPECT_EQ(sender.free_slots(), 0u);
  // std::move is only a cast, so `third` becomes null only if try_push really takes the value.
  // With both slots used it has to answer before touching it, which lets the caller retry with the
  // same object below.
  EXPECT_EQ(sender.try_push(std::move(third)), TryPushResult::Full);
  ASSERT_TRUE(third) << "a refused value must not be moved from";

  EXPECT_EQ(**receiver.try_pop(), 1);
  EXPECT_EQ(sender.try_push(std::move(third)), TryPushResult::Ok);
  EXPECT_EQ(**receiver.try_pop(), 2);
  EXPECT_EQ(**receiver.try_pop(), 3);
  EXPECT_FALSE(receiver.try_pop());
  // Empty is not finished: the sender is still alive and the queue open, so more items could come.
  EXPECT_FALSE(receiver.finished());

  receiver.close();
  auto fourth = std::make_unique<int>(4);
  EXPECT_EQ(sender.try_push(std::move(fourth)), TryPushResult::Closed);
  EXPECT_TRUE(fourth);
  EXPECT_FALSE(sender.receiver_alive());
  // Both slots are empty by now, yet a closed queue reports 0, so a caller that looks at
  // free_slots() before pushing sees no room.
  EXPECT_EQ(sender.free_slots(), 0u);
}

TEST_F(BoundedQueueTest, BlockedPushersEnterInArrivalOrderAsSlotsFree) {
  run([]() -> Task<void> {
    auto [sender, receiver] = make_bounded_queue<int>(1);
    EXPECT_TRUE(co_await sender.push(1));
    auto second = co_await start_here(sender.push(2));
    // The third push starts only once this one is counted as waiting, which settles that 2 arrived
    // before 3.
    EXPECT_TRUE(co_await eventually([&] { return sender.waiting_pushers() == 1; }));
    auto third = co_await start_here(sender.push(3));
    EXPECT_TRUE(co_await eventually([&] { return sender.waiting_pushers() == 2; }));
    EXPECT_EQ(sender.try_push(4), TryPushResult::Full);

    std::vector<int> popped;
    // Each pop frees the only slot for the oldest waiting push: taking 1 lets 2 in, and taking 2
    // lets 3 in. The refused 4 never shows up.
    for (int i = 0; i < 3; ++i) popped.push_back(*co_await receiver.pop());
    EXPECT_EQ(popped, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(co_await finish(second));
    EXPECT_TRUE(co_await finish(third));
  }());
}

TEST_F(BoundedQueueTest, DroppingTheReceiverDropsItemsAtOnceAndFailsPushers) {
  auto live = std::make_shared<std::atomic<int>>(0);
  run([&]() -> Task<void> {
    auto [sender, receiver] = make_bounded_queue<Counted>(2);
    EXPECT_TRUE(co_await sender.push(Counted(1, live)));
    EXPECT_TRUE(co_await sender.push(Counted(2, live)));
    auto blocked = co_await start_here(sender.push(Counted(3, live)));
    EXPECT_TRUE(co_await eventually([&] { return sender.waiting_pushers() == 1; }));
    // Two items sit in the slots and the third is kept by the blocked push, so all three are
    // alive.
    EXPECT_EQ(live->load(), 3);

    { auto gone = std::move(receiver); }
    // Read before this coroutine awaits anything, so dropping the receiver must itself destroy the
    // blocked push's value, not leave that to the push when it resumes.
    EXPECT_EQ(live->load(), 0) << "queued and waiting items must die with the receiver";
    EXPECT_FALSE(co_await finish(blocked));
    EXPECT_FALSE(sender.receiver_alive());
    EXPECT_FALSE(co_await sender.push(Counted(4, live)));
    EXPECT_EQ(sender.try_push(Counted(5, live)), TryPushResult::Closed);
  }());
  EXPECT_EQ(live->load(), 0);
}

TEST_F(BoundedQueueTest, TheQueueEndsAfterTheLastSenderOnceDrained) {
  run([]() -> Task<void> {
    auto [sender, receiver] = make_bounded_queue<int>(4);
    // The receiver is a parameter, not a capture: parameters live in the coroutine's frame, while
    // captures would die with the temporary lambda at the end of this statement, with the reader
    // still running.
    auto reader = co_await start_here([](QueueReceiver<int> receiver) -> Task<std::vector<int>> {
      std::vector<int> seen;
      while (auto item = co_await receiver.pop()) seen.push_back(*item);
      EXPECT_TRUE(receiver.finished());
      co_return seen;
    }(std::move(receiver)));

    auto copy = sender;
    EXPECT_TRUE(co_await sender.push(1));
    EXPECT_TRUE(co_await copy.push(2));
    { auto gone = std::move(sender); }
    EXPECT_TRUE(co_await copy.push(3));
    EXPECT_FALSE(is_ready(reader)) << "one sender is still alive";
    { auto gone = std::move(copy); }
    const std::vector<int> seen = co_await finish(reader);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  }());
}

TEST_F(BoundedQueueTest, CloseRefusesPushesButKeepsQueuedItems) {
  run([]() -> Task<void> {
    auto [sender, receiver] = make_bounded_queue<int>(1);
    EXPECT_TRUE(co_await sender.push(1));
    auto blocked = co_await start_here(sender.push(2));
    EXPECT_TRUE(co_await eventually([&] { return sender.waiting_pushers() == 1; }));

    receiver.close();
    // The waiting 2 is turned away for good. Popping 1 later frees the slot, but nothing enters a
    // closed queue, so that single pop finishes it.
    EXPECT_FALSE(co_await finish(blocked));
    EXPECT_FALSE(co_await sender.push(3));
    EXPECT_FALSE(receiver.finished());
    EXPECT_EQ(co_await receiver.pop(), 1);
    EXPECT_TRUE(receiver.finished());
    EXPECT_EQ(co_await receiver.pop(), std::nullopt);
  }());
}

TEST_F(BoundedQueueTest, AbandonedPushDropsItsValueAndFreesItsPlace) {
  auto live = std::make_shared<std::atomic<int>>(0);
  run([&]() -> Task<void> {
    auto [sender, receiver] = make_bounded_queue<Counted>(1);
    EXPECT_TRUE(co_await sender.push(Counted(1, live)));
    // The timeout wraps push's own bool in an optional. False here means that time ran out; a push
    // refused by the queue would give an optional holding false, which counts as true.
    EXPECT_FALSE(co_await with_timeout(sender.push(Counted(2, live)), 1ms));
    EXPECT_EQ(sender.waiting_pushers(), 0u);
    EXPECT_EQ(live->load(), 1);

    // This pop frees the slot, the moment at which a place left behind by the abandoned push would
    // be filled with 2.
    EXPECT_EQ(receiver.try_pop()->id(), 1);
    EXPECT_FALSE(receiver.try_pop()) << "the abandoned value must not arrive";
  }());
  EXPECT_EQ(live->load(), 0);
}

// The consumer pattern for waiting on a queue and something else at once.
TEST_F(BoundedQueueTest, WaitReadableIsSafeToRaceAndConsumesNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  run([]() -> Task<void> {
    auto [sender, receiver] = make_bounded_queue<int>(4);
    Notifier stop;

    stop.notify_one();
    // The || operator ends with the first branch to complete and cancels the other. index() names
    // the winner from the left: 0 for the queue, 1 for the notifier, whose stored permit is ready
    // while the queue is empty.
    auto first = co_await (receiver.wait_readable() || stop.wait());
    EXPECT_EQ(first.index(), 1u);

    auto waiting = co_await start_here([](QueueReceiver<int>& receiver, Notifier stop) -> Task<std::size_t> {
      auto result = co_await (receiver.wait_readable() || stop.wait());
      co_return result.index();
    }(receiver, stop));
    EXPECT_TRUE(co_await eventually([&] { return stop.waiting() == 1; }));
    EXPECT_EQ(sender.try_push(7), TryPushResult::Ok);
    EXPECT_EQ(co_await finish(waiting), 0u);
    // The losing wait has to leave the notifier, or it would stay in line for a later
    // notification.
    EXPECT_EQ(stop.waiting(), 0u);
    EXPECT_EQ(receiver.try_pop(), 7);

    { auto gone = std::move(sender); }
    co_await receiver.wait_readable();  // finished counts as readable
    EXPECT_TRUE(receiver.finished());
  }());
}

// Several producers on their own strands against one consumer: every item
// arrives once, and each producer's items keep their order.
TEST_F(BoundedQueueTest, StressManyProducersOneConsumer) {
  constexpr int kProducers = 6;
  constexpr int kItems = 2000;
  run([&]() -> Task<void> {
    auto [sender, receiver] = make_bounded_queue<std::pair<int, int>>(8);
    TaskSet<void> producers(runtime.executor());
    for (int p = 0; p < kProducers; ++p) {
      producers.spawn([](QueueSender<std::pair<int, int>> sender, int p) -> Task<void> {
        for (int i = 0; i < kItems; ++i) {
          // Every third item tries the non-blocking way first and falls back to push() when full.
          // The producer awaits that push before its next item, so mixing the two ways cannot
          // reorder its items.
          if (i % 3 == 0) {
            const TryPushResult result = sender.try_push(std::pair{p, i});
            if (result == TryPushResult::Ok) continue;
            EXPECT_EQ(result, TryPushResult::Full);
          }
          EXPECT_TRUE(co_await sender.push({p, i}));
        }
      }(sender, p));
    }
    { auto gone = std::move(sender); }

    std::vector<int> next(kProducers, 0);
    int total = 0;
    for (;;) {
      // Pop, then test finished(), then wait. Since wait_readable() takes nothing and also returns
      // once the queue is finished, the loop neither loses an item nor sleeps through the last
      // sender's exit.
      if (auto item = receiver.try_pop()) {
        auto [p, i] = *item;
        EXPECT_EQ(i, next[p]);
        next[p] = i + 1;
        ++total;
        continue;
      }
      if (receiver.finished()) break;
      co_await receiver.wait_readable();
    }
    co_await producers.join_all();
    EXPECT_EQ(next, std::vector<int>(kProducers, kItems));
    EXPECT_EQ(total, kProducers * kItems);
  }());
}

}  // namespace
}  // namespace brackmoor::common::async
